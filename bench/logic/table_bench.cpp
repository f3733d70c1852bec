// The concurrent table of the caches (shards under writer-first locks)
// against the same shards under std::shared_mutex and oneTBB's
// concurrent_hash_map:
// lookups per second from reader threads over 10,000 keys, alone and while
// one writer stores all 10,000 keys over and over (a refresh that never
// stops), and the time one writer takes to store 10,000 keys.
//
//   table_bench [SECONDS_PER_RUN] [READERS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <tbb/concurrent_hash_map.h>

#include "service/logic/table.h"

namespace {

using Value = std::shared_ptr<const std::string>;

// oneTBB's table behind the same two calls.
class TbbTable {
 public:
  std::optional<Value> Load(const std::string& key) const {
    Map::const_accessor a;
    if (!map_.find(a, key)) return std::nullopt;
    return a->second;
  }
  void Store(const std::string& key, Value v) {
    Map::accessor a;
    map_.insert(a, key);
    a->second = std::move(v);
  }

 private:
  using Map = tbb::concurrent_hash_map<std::string, Value>;
  Map map_;
};

constexpr int kKeys = 10000;

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) {
    // Identifiers shaped like the platform's: 24 hexadecimal digits.
    char buf[32];
    std::snprintf(buf, sizeof buf, "65%010x%012x", i * 7919, i);
    keys.emplace_back(buf);
  }
  return keys;
}

template <class T>
void Fill(T& t, const std::vector<std::string>& keys, const std::vector<Value>& vals) {
  for (size_t i = 0; i < keys.size(); ++i) t.Store(keys[i], vals[i]);
}

struct Figures {
  double lookups_per_s = 0;
  double refreshes_per_s = 0;
};

template <class T>
Figures Run(const std::vector<std::string>& keys, const std::vector<Value>& vals, int readers, bool writer,
            double seconds) {
  T table;
  Fill(table, keys, vals);
  std::atomic<bool> stop{false};
  std::atomic<long> lookups{0}, misses{0}, refreshes{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < readers; ++r) {
    ts.emplace_back([&, r] {
      std::minstd_rand rng(r + 1);
      long n = 0, miss = 0;
      size_t bytes = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 256; ++i) {
          auto v = table.Load(keys[rng() % keys.size()]);
          if (!v) ++miss; else bytes += (*v)->size();
        }
        n += 256;
      }
      lookups += n;
      misses += miss + (bytes == 0 ? 1 : 0);
    });
  }
  if (writer) {
    ts.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        Fill(table, keys, vals);
        ++refreshes;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  if (misses) std::fprintf(stderr, "unexpected misses: %ld\n", misses.load());
  return {static_cast<double>(lookups) / seconds, static_cast<double>(refreshes) / seconds};
}

template <class T>
double StoreAllMs(const std::vector<std::string>& keys, const std::vector<Value>& vals) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    T table;
    auto start = std::chrono::steady_clock::now();
    Fill(table, keys, vals);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

template <class T>
void Row(const char* name, const std::vector<std::string>& keys, const std::vector<Value>& vals, int readers,
         double seconds) {
  Figures idle = Run<T>(keys, vals, readers, false, seconds);
  Figures busy = Run<T>(keys, vals, readers, true, seconds);
  std::printf("%-22s %16.0f %16.0f %16.1f %12.2f\n", name, idle.lookups_per_s, busy.lookups_per_s,
              busy.refreshes_per_s, StoreAllMs<T>(keys, vals));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  int readers = argc > 2 ? std::atoi(argv[2]) : 8;
  auto keys = Keys();
  std::vector<Value> vals;
  for (int i = 0; i < kKeys; ++i) vals.push_back(std::make_shared<const std::string>(std::string(200, 'x')));

  std::printf("%-22s %16s %16s %16s %12s\n", "table", "lookups/s", "lookups/s", "refreshes/s", "store 10k");
  std::printf("%-22s %16s %16s %16s %12s\n", "", "(no writer)", "(1 writer)", "(of 10k keys)", "(ms)");
  std::printf("readers: %d, %.1f s per run, %u hardware threads\n", readers, seconds,
              std::thread::hardware_concurrency());
  Row<svc::logic::Table<Value>>("sharded, writer first", keys, vals, readers, seconds);
  Row<svc::logic::Table<Value, std::shared_mutex>>("sharded, shared_mutex", keys, vals, readers, seconds);
  Row<TbbTable>("tbb concurrent_hash_map", keys, vals, readers, seconds);
  return 0;
}
