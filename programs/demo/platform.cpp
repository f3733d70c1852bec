// A small stand-in of the platform's gateway service for the local demo:
// answers GET /gateway/gateway/type/mqttClient with the records of a JSON
// file (read at every request, so editing the file and calling reload
// changes what tarnwick forwards).
//   tarnwick-demo-platform PORT RECORDS.json
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "service/http/http.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarnwick-demo-platform PORT RECORDS.json\n");
    return 2;
  }
  std::string file = argv[2];
  svc::http::Server server;
  server.GET("/gateway/gateway/type/mqttClient", [file](svc::http::Context& c) {
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    if (!f) return c.String(500, "cannot read " + file);
    return c.Blob(200, "application/json; charset=UTF-8", ss.str());
  });
  if (auto err = server.Listen(std::string("127.0.0.1:") + argv[1])) {
    std::fprintf(stderr, "demo platform: %s\n", err.text().c_str());
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread t([&] { server.Serve(); });
  int sig;
  sigwait(&set, &sig);
  server.Close();
  t.join();
  return 0;
}
