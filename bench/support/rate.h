// Calls per second of one operation spread over a few threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace bench {

// Every one of threads threads calls one() requests/threads times; one
// returns false for a failed call. Returns calls per second over the whole
// run; prints the number of failed calls, if any, with the given noun.
template <class F>
double Rate(int requests, int threads, const char* noun, F&& one) {
  std::atomic<int> failed{0};
  const int each = requests / threads;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        if (!one()) ++failed;
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%d %s failed\n", failed.load(), noun);
  return each * threads / secs;
}

}  // namespace bench
