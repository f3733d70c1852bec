// Opens one platform bus connection the way the service does at start-up
// and then waits, so tests can watch the fatal paths (exit status and
// line) from outside:
//   bus_probe mqtt HOST PORT CONNECT_TIMEOUT_MS
//   bus_probe rabbit HOST PORT USER PASSWORD VHOST
//   bus_probe api ACTION HOST PORT
// Prints "ready" on standard output once the connection is open.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "service/mq/mqtt/mqtt.h"
#include "service/mq/rabbit/rabbit.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "mqtt" && argc == 5) {
    svc::mq::mqtt::Settings s;
    s.enable = true;
    s.host = argv[2];
    s.port = std::atoi(argv[3]);
    s.topic = "data/";
    s.clientId = "bus-probe-" + std::to_string(::getpid());
    s.connect_timeout = std::chrono::milliseconds(std::atoi(argv[4]));
    svc::mq::mqtt::Init(s);
  } else if (mode == "rabbit" && argc == 7) {
    svc::mq::rabbit::Settings s;
    s.enable = true;
    s.host = argv[2];
    s.port = std::atoi(argv[3]);
    s.username = argv[4];
    s.password = argv[5];
    s.vhost = argv[6];
    s.routingKey = "data.";
    svc::mq::rabbit::Init(s);
  } else if (mode == "api" && argc == 5) {
    svc::mq::rabbit::ApiSettings s;
    s.enable = true;
    s.action = argv[2];
    s.host = argv[3];
    s.port = std::atoi(argv[4]);
    svc::mq::rabbit::InitApi(s);
  } else {
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Wait until the test ends us (or a lost connection does).
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
