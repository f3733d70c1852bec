// Messages per second one platform bus connection receives and hands to
// its handlers, and the CPU this process spends on it.
//
// 100 node uids are subscribed through DefaultRealtimeUidDataHandler; a
// producer in a child process (so its CPU is not counted) publishes
// 250-byte payloads round-robin over the uids as fast as it can. The clock
// runs from the first message handed to a handler to the last.
//
//   mq_bench [mqtt|rabbit|all] [messages]
// Needs the variables of scripts/test-servers.sh (TW_MQTT_PORT, TW_RABBIT_*).
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <mosquitto.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves declaring environ to the program. StartProducer passes it on, so the child finds
// the TW_ variables its producer reads through Env.
extern char** environ;

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/cpu.h"
#include "service/mq/mqtt/mqtt.h"
#include "service/mq/rabbit/rabbit.h"
#include "service/mq/srv/srv.h"
#include "service/tools/tools.h"

namespace {

using Clock = std::chrono::steady_clock;
// Parent and child both build their uid lists from this count, so the producer's addresses match
// the subscriptions.
constexpr int kUids = 100;
constexpr size_t kPayload = 250;

// An empty value counts as unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: start scripts/test-servers.sh and export its env\n", name);
    std::exit(2);
  }
  return v;
}

std::string Payload() {
  // The JSON is shorter than kPayload, and trailing spaces are legal JSON whitespace, so the
  // padded text still parses. A text longer than kPayload would be cut by resize.
  std::string p = R"({"modelId":"m1","nodeId":"n1","uid":"u","time":1700000000000,"fields":{"t1":21.5,"t2":"on"}})";
  p.resize(kPayload, ' ');
  return p;
}

// The producers run in a child process with plain blocking clients, so
// their CPU is not counted.
void ProduceMqtt(const std::string& prefix, const std::vector<std::string>& uids, int n) {
  mosquitto_lib_init();
  // With a null id and a clean session the library makes up a client id, so the producer does not
  // clash with the subscriber's.
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (mosquitto_connect(m, "127.0.0.1", std::stoi(Env("TW_MQTT_PORT")), 60) != MOSQ_ERR_SUCCESS) std::_Exit(3);
  std::string payload = Payload();
  for (int i = 0; i < n; ++i) {
    // Round-robin: with 100 uids, messages 0, 100 and 200 go to uid 0.
    std::string topic = prefix + uids[static_cast<size_t>(i % kUids)];
    // QoS 0, not retained. Only MOSQ_ERR_NOMEM repeats the call; any other result moves on to the
    // next message.
    while (mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                             false) == MOSQ_ERR_NOMEM) {
    }
    // No network thread runs here, so the loop needs a turn now and then; the zero timeout keeps
    // it from waiting.
    if (i % 64 == 0) mosquitto_loop(m, 0, 1);
  }
  while (mosquitto_want_write(m)) mosquitto_loop(m, 10, 1);
  mosquitto_disconnect(m);
  // One more turn lets the disconnect packet out before the process ends.
  mosquitto_loop(m, 10, 1);
  // Ending here matters: main does not return after calling a producer and would otherwise go on
  // to its benchmark code.
  std::_Exit(0);
}

void ProduceRabbit(const std::string& prefix, const std::vector<std::string>& uids, int n) {
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(c);
  if (amqp_socket_open(s, "127.0.0.1", std::stoi(Env("TW_RABBIT_PORT"))) != AMQP_STATUS_OK) std::_Exit(3);
  // The zeros ask for no channel limit and no heartbeat. The Env temporaries live until the full
  // call ends, so their c_str pointers stay valid during it.
  amqp_rpc_reply_t r = amqp_login(c, Env("TW_RABBIT_VHOST").c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                  AMQP_SASL_METHOD_PLAIN, Env("TW_RABBIT_USER").c_str(),
                                  Env("TW_RABBIT_PASS").c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) std::_Exit(4);
  amqp_channel_open(c, 1);
  std::string payload = Payload();
  amqp_basic_properties_t props{};
  // The library sends only the properties flagged here; a field set without its flag is left out.
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  for (int i = 0; i < n; ++i) {
    std::string key = prefix + uids[static_cast<size_t>(i % kUids)];
    amqp_basic_publish(c, 1, amqp_cstring_bytes("data"), amqp_cstring_bytes(key.c_str()), 0, 0, &props,
                       amqp_bytes_t{payload.size(), payload.data()});
  }
  // Both closes wait for the broker's reply, so the frames written before them are not cut off by
  // the exit.
  amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  std::_Exit(0);
}

struct Figures {
  int received = 0;
  double seconds = 0;
  // Covers a longer span than seconds: from before the subscriptions to the end of the wait.
  double cpu = 0;
};

// The list depends only on run, so the child can rebuild it from one argument. Run "abc" gives
// "benchabc0" to "benchabc99".
std::vector<std::string> Uids(const std::string& run) {
  std::vector<std::string> uids;
  for (int i = 0; i < kUids; ++i) uids.push_back("bench" + run + std::to_string(i));
  return uids;
}

// Subscribes the uids, starts the producer (this program again), and
// measures.
pid_t StartProducer(const char* bus, const std::string& prefix, const std::string& run, int n) {
  std::fflush(nullptr);
  std::string mode = std::string("produce-") + bus, count = std::to_string(n), run_id = run;
  // The order must match main's producer branch: mode, prefix, run, count, with argc 5.
  char* child_argv[] = {const_cast<char*>("mq_bench"), mode.data(), const_cast<char*>(prefix.c_str()), run_id.data(),
                        count.data(), nullptr};
  pid_t child = -1;
  // /proc/self/exe starts this same binary whatever path or directory it was launched from.
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  return child;
}

Figures Measure(const char* bus, const std::string& prefix, int n) {
  const std::string run = svc::tools::GetRandomString(6);
  std::vector<std::string> uids = Uids(run);
  std::atomic<int> got{0};
  std::atomic<int64_t> first_ns{0}, last_ns{0};
  std::atomic<size_t> bytes{0};
  double cpu0 = bench::OwnCpuSeconds();
  for (auto& uid : uids) {
    svc::Error err = svc::mq::srv::DefaultRealtimeUidDataHandler(uid, [&](const std::string&, const std::string& p) {
      // Raw clock ticks; the division by 1e9 below relies on steady_clock counting nanoseconds.
      int64_t now = Clock::now().time_since_epoch().count();
      // A failed compare_exchange overwrites its expected value, so zero is made anew for each
      // message. Only the first message finds first_ns at 0 and sets it.
      int64_t zero = 0;
      first_ns.compare_exchange_strong(zero, now);
      bytes += p.size();
      last_ns = now;
      // Counted after the time is stored, so when the waiting loop reads n, last_ns is already
      // filled in.
      ++got;
    });
    if (err) {
      std::fprintf(stderr, "subscribe %s: %s\n", uid.c_str(), err.text().c_str());
      std::exit(1);
    }
  }
  // Started after the subscriptions, as messages published earlier would have no subscriber.
  pid_t child = StartProducer(bus, prefix, run, n);
  // Wait until all arrived or nothing came for 3 s.
  int seen = -1;
  // The first pass always differs from seen = -1 and restarts this clock, so the producer has
  // about 3 s to deliver its first message.
  auto idle_since = Clock::now();
  while (got.load() < n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = got.load();
    if (now != seen) {
      seen = now;
      idle_since = Clock::now();
    } else if (Clock::now() - idle_since > std::chrono::seconds(3)) {
      break;
    }
  }
  // Read before waitpid, so work done while waiting for the producer's exit is not counted.
  double cpu1 = bench::OwnCpuSeconds();
  int st = 0;
  if (child > 0) waitpid(child, &st, 0);
  Figures f;
  f.received = got.load();
  // Zero when no message or just one arrived; Print then shows a rate of 0 instead of dividing.
  f.seconds = static_cast<double>(last_ns.load() - first_ns.load()) / 1e9;
  f.cpu = cpu1 - cpu0;
  return f;
}

void Print(const char* bus, int n, const Figures& f) {
  // CPU sums the threads, so it can pass 100%: 0.6 s of CPU over 0.5 s is 120%.
  std::printf("%-6s %d uids, %zu-byte payloads: %d/%d messages in %.3f s = %.0f msg/s; CPU %.2f s (%.0f%% of one core)\n",
              bus, kUids, kPayload, f.received, n, f.seconds, f.seconds > 0 ? f.received / f.seconds : 0.0, f.cpu,
              f.seconds > 0 ? 100.0 * f.cpu / f.seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "all";
  // Checked before argv[2] is read as a message count, since in producer mode it holds the prefix.
  if (which == "produce-mqtt" && argc == 5) ProduceMqtt(argv[2], Uids(argv[3]), std::atoi(argv[4]));
  if (which == "produce-rabbit" && argc == 5) ProduceRabbit(argv[2], Uids(argv[3]), std::atoi(argv[4]));
  int n = argc > 2 ? std::atoi(argv[2]) : 200000;
  if (which == "mqtt" || which == "all") {
    svc::mq::mqtt::Settings s;
    s.enable = true;
    s.host = "127.0.0.1";
    s.port = std::stoi(Env("TW_MQTT_PORT"));
    // Also given to Measure as the producer's prefix, so both sides build their topics from one
    // string.
    s.topic = "bench/";
    // A broker drops the older connection when a client id is used twice; the random part lets
    // runs overlap.
    s.clientId = "tw-bench-" + svc::tools::GetRandomString(8);
    svc::mq::mqtt::Init(s);
    svc::mq::srv::DataAction = "mqtt";
    Print("mqtt", n, Measure("mqtt", s.topic, n));
    svc::mq::mqtt::Close();
  }
  if (which == "rabbit" || which == "all") {
    svc::mq::rabbit::Settings s;
    s.enable = true;
    s.host = "127.0.0.1";
    s.port = std::stoi(Env("TW_RABBIT_PORT"));
    s.username = Env("TW_RABBIT_USER");
    s.password = Env("TW_RABBIT_PASS");
    s.vhost = Env("TW_RABBIT_VHOST");
    s.routingKey = "bench.";
    svc::mq::rabbit::Init(s);
    svc::mq::srv::DataAction = "rabbit";
    Print("rabbit", n, Measure("rabbit", s.routingKey, n));
    svc::mq::rabbit::Close();
  }
  return 0;
}
