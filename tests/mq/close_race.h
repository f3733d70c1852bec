// Tasks that keep using the message service while the bus connection is
// closed under them, as the forwarding tasks do when the service stops.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "service/tools/error.h"
#include "tests/mqtt/broker_env.h"

namespace twtest {

// Runs call in a loop on three threads, runs close once each has made a
// call, and returns, per thread, the outcome of its first call started
// after close returned. Under the sanitizers a call that reads the
// connection while close frees it is reported.
inline std::vector<svc::Error> CallsAcrossClose(const std::function<svc::Error()>& call,
                                                const std::function<void()>& close) {
  constexpr int kThreads = 3;
  std::atomic<int> started{0};
  std::atomic<bool> closed{false};
  std::vector<svc::Error> after(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (bool first = true;; first = false) {
        bool was_closed = closed.load();
        svc::Error e = call();
        if (first) ++started;
        if (was_closed) {
          after[i] = e;
          return;
        }
      }
    });
  }
  WaitFor([&] { return started.load() == kThreads; });
  close();
  closed = true;
  for (auto& t : threads) t.join();
  return after;
}

}  // namespace twtest
