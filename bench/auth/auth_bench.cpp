// Requests per second through the service's middleware chain in process (no
// sockets), with and without the authorization filter, in the same run: the
// same route, the same request, N threads. With the filter a request costs a
// token check and one GET on the test Redis server. Needs the test servers:
// scripts/test-servers.sh start DIR redis, and DIR/env exported.
//
//   auth_bench [REQUESTS] [THREADS]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/env.h"
#include "bench/support/rate.h"
#include "service/app/app.h"
#include "service/middleware/auth.h"
#include "service/restful_api/restful_api.h"
#include "service/token/token.h"
#include "tests/auth/sign.h"

namespace h = svc::http;
namespace redis = svc::db::redis;

using bench::Env;

namespace {

// A server wired like the service's, with one route.
std::unique_ptr<h::Server> NewServer(const h::MiddlewareFunc* filter) {
  auto s = std::make_unique<h::Server>();
  s->Use(svc::app::CORS());
  s->Use(svc::app::Recover());
  if (filter) s->Use(*filter);
  s->SetErrorHandler(svc::restful_api::HTTPErrorHandler);
  auto& g = s->NewGroup("/gateway/mqttclient");
  for (const char* path : {"/status", "/status.json"}) {
    g.GET(path, [](h::Context& c) { return c.JSON(200, "{\"ok\":true}"); });
  }
  return s;
}

// Runs requests GETs of path split over threads; returns requests per second.
double Run(h::Server& s, const std::string& path, const std::string& auth, int requests, int threads) {
  return bench::Rate(requests, threads, "requests not answered 200", [&] {
    h::Request r;
    r.method = "GET";
    r.target = r.path = path;
    if (!auth.empty()) r.headers.emplace("Authorization", auth);
    h::Context c(std::move(r));
    s.Dispatch(c);
    return c.response().status == 200;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  redis::Options o;
  o.addr = "127.0.0.1:" + Env("TW_REDIS_PORT");
  o.password = Env("TW_REDIS_PASS");
  o.pool_size = threads;
  auto store = std::make_shared<redis::SingleServer>(o);
  const std::string key = "bench-key-0123456";
  const std::string user = "authbench-" + std::to_string(::getpid());
  if (auto e = store->Set(user, R"({"isSuper":false,"isShare":false,"permissions":["other.view","mqttclient.view"]})")) {
    std::fprintf(stderr, "SET failed: %s\n", e.text().c_str());
    return 1;
  }
  const std::string bearer = "Bearer " + authtest::HS256(R"({"id":")" + user + R"(","exp":99999999999})", key);
  const h::MiddlewareFunc filter = svc::middleware::NewAuthFilter({key, store});
  auto plain = NewServer(nullptr);
  auto guarded = NewServer(&filter);

  std::printf("%d GETs of /gateway/mqttclient/status in process, %d threads\n", requests, threads);
  for (int round = 1; round <= 2; ++round) {
    std::printf("round %d\n", round);
    std::printf("  without the filter:                 %10.0f requests/s\n",
                Run(*plain, "/gateway/mqttclient/status", bearer, requests, threads));
    std::printf("  filter, public path (.json ending): %10.0f requests/s\n",
                Run(*guarded, "/gateway/mqttclient/status.json", "", requests, threads));
    std::printf("  filter, token check + Redis GET:    %10.0f requests/s\n",
                Run(*guarded, "/gateway/mqttclient/status", bearer, requests, threads));
    std::printf("  Redis GET alone (same client):      %10.0f GETs/s\n",
                bench::Rate(requests, threads, "GETs", [&] { return store->Get(user).ok(); }));
  }
  {
    const std::string token = bearer.substr(7);
    const int n = requests / 4;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (!svc::token::Parse(token, key)) std::exit(1);
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    std::printf("token check alone, one thread:        %8.2f us per token\n", us);
  }
  store->Del(user);
  return 0;
}
