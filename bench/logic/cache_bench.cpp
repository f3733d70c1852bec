// The platform data caches with a snapshot of 10,000 nodes (100 models, 10
// data points each) in the test Redis: the time to load the snapshot, and
// lookups per second from reader threads, alone and while refreshes of the
// same snapshot run back to back.
// Needs the test servers: scripts/test-servers.sh start DIR redis, and
// DIR/env exported.
//
//   cache_bench [SECONDS_PER_RUN] [READERS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/env.h"
#include "service/db/redis/redis.h"
#include "service/logic/cache.h"

namespace {

using bench::Env;

namespace logic = svc::logic;
namespace redis = svc::db::redis;
using nlohmann::json;

constexpr int kNodes = 10000;
constexpr int kModels = 100;
constexpr int kTags = 10;

std::string NodeId(int i) { return "node-" + std::to_string(i); }
std::string Uid(int i) { return "uid-" + std::to_string(i); }
std::string ModelId(int i) { return "model-" + std::to_string(i % kModels); }
std::string TagId(int i) { return "tag-" + std::to_string(i % kTags); }

json Tags(const std::string& prefix) {
  json tags = json::array();
  for (int t = 0; t < kTags; ++t) {
    tags.push_back({{"id", TagId(t)}, {"name", prefix + " " + std::to_string(t)}, {"dataType", "number"},
                    {"unit", "kPa"}, {"rules", {{"high", 10}, {"low", 1}}}});
  }
  return tags;
}

std::string Snapshot() {
  json models = json::array(), nodes = json::array();
  for (int m = 0; m < kModels; ++m) {
    models.push_back({{"id", ModelId(m)}, {"name", "model"}, {"device", {{"tags", Tags("model")}}}});
  }
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back({{"id", NodeId(i)}, {"uid", Uid(i)}, {"name", "node " + std::to_string(i)},
                     {"model", ModelId(i)}, {"department", {"dept-1"}}, {"device", {{"tags", Tags("node")}}}});
  }
  return json{{"model", models}, {"node", nodes}}.dump();
}

struct Counts {
  std::atomic<long> by_uid{0}, by_model{0}, tag{0}, errors{0};
};

void Read(Counts& c, std::atomic<bool>& stop, int seed) {
  std::minstd_rand rng(seed);
  long uid = 0, model = 0, tag = 0, errors = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int k = 0; k < 64; ++k) {
      int i = static_cast<int>(rng() % kNodes);
      switch (k % 4) {
        case 0:
          if (!logic::NodeLogic.FindLocalCacheUid(Uid(i)).ok()) ++errors;
          ++uid;
          break;
        case 1:
          if (!logic::NodeLogic.FindLocalCacheByModelID(ModelId(i)).ok()) ++errors;
          ++model;
          break;
        default:
          if (!logic::TagLogic.FindLocalCache(ModelId(i), NodeId(i), Uid(i), TagId(i)).ok()) ++errors;
          ++tag;
      }
    }
  }
  c.by_uid += uid;
  c.by_model += model;
  c.tag += tag;
  c.errors += errors;
}

void Run(const char* name, int readers, double seconds, bool refresh) {
  Counts c;
  std::atomic<bool> stop{false};
  std::atomic<long> refreshes{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < readers; ++r) ts.emplace_back([&, r] { Read(c, stop, r + 1); });
  if (refresh) {
    ts.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (auto e = logic::cache()) {
          std::fprintf(stderr, "load failed: %s\n", e.text().c_str());
          std::exit(1);
        }
        ++refreshes;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double total = static_cast<double>(c.by_uid + c.by_model + c.tag);
  std::printf("%-26s %12.0f %12.0f %12.0f %12.0f %10.2f %8ld\n", name, total / seconds, c.by_uid / seconds,
              c.by_model / seconds, c.tag / seconds, refreshes / seconds, c.errors.load());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int readers = argc > 2 ? std::atoi(argv[2]) : 8;
  redis::Options o;
  o.addr = redis::JoinHostPort("127.0.0.1", std::stoi(Env("TW_REDIS_PORT")));
  o.password = Env("TW_REDIS_PASS");
  o.db = 12;
  redis::Client = std::make_shared<redis::SingleServer>(o);
  std::string snapshot = Snapshot();
  if (auto e = redis::Client->Set("config_cache", snapshot)) {
    std::fprintf(stderr, "SET failed: %s\n", e.text().c_str());
    return 1;
  }

  std::vector<double> ms;
  for (int i = 0; i < 7; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (auto e = logic::cache()) {
      std::fprintf(stderr, "load failed: %s\n", e.text().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("snapshot: %d nodes, %d models, %d data points each, %.1f MB of JSON\n", kNodes, kModels, kTags,
              static_cast<double>(snapshot.size()) / 1e6);
  std::printf("load (GET, two decodes, stores): best %.1f ms, median %.1f ms of %zu\n\n", ms.front(),
              ms[ms.size() / 2], ms.size());

  std::printf("%d reader threads, %.1f s per run, %u hardware threads; lookups per second\n", readers, seconds,
              std::thread::hardware_concurrency());
  std::printf("%-26s %12s %12s %12s %12s %10s %8s\n", "", "all", "node by uid", "model group", "data point",
              "loads/s", "errors");
  Run("no refresh", readers, seconds, false);
  Run("refreshes back to back", readers, seconds, true);
  (void)redis::Client->Del("config_cache");
  redis::Client.reset();
  return 0;
}
