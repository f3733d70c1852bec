// Redis GET round trips per second through our clients (single server and
// cluster) beside redis-benchmark against the same servers in the same run.
// Needs the test servers: scripts/test-servers.sh start DIR redis rediscluster
// and DIR/env exported.
//
//   redis_bench [REQUESTS] [THREADS]
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/env.h"
#include "bench/support/rate.h"
#include "service/db/redis/redis.h"

namespace redis = svc::db::redis;

using bench::Env;

namespace {

// Every thread does requests/threads GETs of a key that holds a 3-byte value
// (the size redis-benchmark uses); returns GETs per second.
double Run(redis::Commands& c, const std::string& key, int requests, int threads) {
  if (auto e = c.Set(key, "xxx")) {
    std::fprintf(stderr, "SET failed: %s\n", e.text().c_str());
    std::exit(1);
  }
  return bench::Rate(requests, threads, "GETs", [&] { return c.Get(key).ok(); });
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// redis-benchmark's GET figure (requests per second) for one server.
std::string Reference(const std::string& port, int requests, int threads) {
  // The test password holds no single quote.
  std::string cmd = "redis-benchmark -a '" + Env("TW_REDIS_PASS") + "' -h 127.0.0.1 -p " + port +
                    " -t get -n " + std::to_string(requests) + " -c " + std::to_string(threads) + " -q 2>/dev/null";
  std::string out = Shell(cmd);
  size_t cr = out.rfind('\r');
  return cr == std::string::npos ? out : out.substr(cr + 1);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 100000;
  int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  std::string port = Env("TW_REDIS_PORT");
  std::istringstream cl(Env("TW_REDIS_CLUSTER_PORTS"));
  std::vector<std::string> nodes;
  for (std::string p; cl >> p;) nodes.push_back("127.0.0.1:" + p);

  redis::Options o;
  o.addr = "127.0.0.1:" + port;
  o.password = Env("TW_REDIS_PASS");
  o.pool_size = threads;
  redis::SingleServer single(o);

  redis::ClusterOptions co;
  co.seed = nodes.at(0);
  co.nodes = {nodes.at(0)};
  co.password = Env("TW_REDIS_PASS");
  redis::Cluster cluster(co);
  // A key outside slot 0, so the cluster client must have learned its owner.
  std::string key = "bench:key:" + std::to_string(std::rand());

  std::printf("Redis GET round trips, %d requests, %d threads/connections, 3-byte value\n", requests, threads);
  double s = Run(single, key, requests, threads);
  std::printf("  our client, single server:   %10.0f GET/s\n", s);
  double c = Run(cluster, key, requests, threads);
  std::printf("  our client, cluster:         %10.0f GET/s (key in slot %d on %s)\n", c, redis::Cluster::Slot(key),
              cluster.NodeOf(redis::Cluster::Slot(key)).c_str());
  std::printf("  redis-benchmark, single:     %s\n", Reference(port, requests, threads).c_str());
  std::string owner = cluster.NodeOf(redis::Cluster::Slot(key));
  std::printf("  redis-benchmark, key's node: %s\n",
              Reference(owner.substr(owner.rfind(':') + 1), requests, threads).c_str());
  single.Del(key);
  return 0;
}
