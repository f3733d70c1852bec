// The pieces the end-to-end tests share: the built tarnwick as a child
// process, a stand-in of the platform's gateway service that lists the
// test's records, MQTT consumers and producers on the test brokers, and
// small brokers of the test's own that misbehave on purpose.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/mqtt/client.h"
#include "tests/api/stand_in.h"
#include "tests/support/support.h"

namespace tw::test::forward {

using namespace std::chrono_literals;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A name no other test of this or another running copy of the suite uses.
inline std::string Unique() {
  static std::atomic<int> n{0};
  return std::to_string(getpid()) + "-" + std::to_string(++n) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

inline std::string BusUrl() { return "tcp://127.0.0.1:" + Env("TW_MQTT_PORT"); }

// A connected MQTT client on the broker at url (nullptr, with a test
// failure, when it cannot connect).
inline std::unique_ptr<svc::mqtt::Client> ConnectedClient(const std::string& url, const std::string& name) {
  svc::mqtt::Options o;
  o.url = url;
  o.client_id = name + "-" + Unique();
  o.auto_reconnect = false;
  auto c = svc::mqtt::NewClient(o);
  EXPECT_TRUE(c.ok()) << c.error().text();
  if (!c) return nullptr;
  svc::Error e = (*c)->Connect();
  EXPECT_FALSE(e) << e.text();
  return std::move(*c);
}

// A client on an MQTT broker that keeps everything arriving on its filters.
// What arrives lives in a box the message handlers share: the client's
// worker pool may still run a handler after the consumer is gone.
class Consumer {
 public:
  explicit Consumer(const std::string& url = BusUrl()) : client_(ConnectedClient(url, "consumer")) {}
  void Subscribe(const std::string& filter) {
    svc::Error e =
        client_->Subscribe(filter, 1, [box = box_](const std::string& topic, const std::string& payload) {
          std::lock_guard<std::mutex> lk(box->mu);
          box->got.emplace_back(topic, payload);
          box->cv.notify_all();
        });
    ASSERT_FALSE(e) << e.text();
  }
  void Publish(const std::string& topic, const std::string& payload) {
    svc::Error e = client_->Publish(topic, payload, 1, false);
    ASSERT_FALSE(e) << e.text();
  }
  // The messages that arrived on topic, once there are at least n (or what
  // arrived before the deadline).
  std::vector<std::string> Wait(const std::string& topic, size_t n, std::chrono::milliseconds d = 15s) {
    std::unique_lock<std::mutex> lk(box_->mu);
    std::vector<std::string> out;
    box_->cv.wait_for(lk, d, [&] {
      out.clear();
      for (auto& [t, p] : box_->got) {
        if (t == topic) out.push_back(p);
      }
      return out.size() >= n;
    });
    return out;
  }

 private:
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> got;
  };
  std::shared_ptr<Box> box_ = std::make_shared<Box>();
  std::unique_ptr<svc::mqtt::Client> client_;
};

// Publishes probe payloads (data messages with the one field "probe") with
// publish until one of them shows up on topic at out: the node behind it is
// subscribed on the bus and its record served. Each call's probes carry a
// value of their own, so probes of an earlier cycle never count.
inline bool ProbeUntilLive(Consumer& out, const std::string& topic,
                           const std::function<void(const std::string& payload)>& publish,
                           std::chrono::milliseconds d = 20s) {
  const std::string token = "p" + Unique();
  const std::string payload = R"({"fields":{"probe":")" + token + R"("}})";
  return tw::test::WaitFor(
      [&] {
        publish(payload);
        for (auto& m : out.Wait(topic, 1, 200ms)) {
          if (m.find(token) != std::string::npos) return true;
        }
        return false;
      },
      d);
}

// The messages on topic other than probes, once there are at least n (or
// what arrived before the deadline).
inline std::vector<std::string> WithoutProbes(Consumer& out, const std::string& topic, size_t n,
                                              std::chrono::milliseconds d = 15s) {
  std::vector<std::string> got;
  tw::test::WaitFor(
      [&] {
        got.clear();
        for (auto& m : out.Wait(topic, 0, 0ms)) {
          if (m.find("probe") == std::string::npos) got.push_back(m);
        }
        return got.size() >= n;
      },
      d);
  return got;
}

// Waits until a message on topic contains text (an interval batch holding
// a reading, say).
inline bool WaitForOneWith(Consumer& out, const std::string& topic, const std::string& text,
                           std::chrono::milliseconds d = 15s) {
  return tw::test::WaitFor(
      [&] {
        for (auto& m : out.Wait(topic, 1, 0ms)) {
          if (m.find(text) != std::string::npos) return true;
        }
        return false;
      },
      d);
}

// The platform's gateway service: answers the list of "mqttClient" records
// the test sets.
class Platform {
 public:
  Platform()
      : standIn_("gateway", journal_, [this](const svc::api::testing::Recorded& r) {
          svc::api::testing::Reply rep;
          if (r.target != "/gateway/gateway/type/mqttClient") {
            rep.status = 404;
            return rep;
          }
          std::lock_guard<std::mutex> lk(mu_);
          rep.body = records_;
          return rep;
        }) {}
  void Set(std::string records) {
    std::lock_guard<std::mutex> lk(mu_);
    records_ = std::move(records);
  }
  int port() const { return standIn_.port(); }

 private:
  svc::api::testing::Journal journal_;
  std::mutex mu_;
  std::string records_ = "[]";
  svc::api::testing::StandIn standIn_;
};

struct TarnwickOptions {
  std::string level = "info";
  // The platform bus: the [mqtt] and [data] sections of the settings file.
  // Empty: MQTT on the test mosquitto (or on mqtt_port) with the topic
  // prefix Tarnwick::bus.
  std::string bus;
  std::string mqtt_port = Env("TW_MQTT_PORT");
  // Added to the process's environment (settings such as RABBIT.PASSWORD).
  std::map<std::string, std::string> env;
};

struct Tarnwick {
  // The platform bus's topic prefix: apart from the outside "data/" topics,
  // though both live on one test broker.
  std::string bus = "bus-" + Unique() + "/";
  // The platform MQTT client's identifier.
  std::string client_id = "tw-" + Unique();
  TempDir dir;
  int port = tw::test::FreePort();
  std::unique_ptr<Process> proc;

  explicit Tarnwick(const Platform& platform, TarnwickOptions o = {}) {
    std::string busIni = o.bus.empty() ? "[mqtt]\nenable = true\nhost = 127.0.0.1\nport = " + o.mqtt_port +
                                             "\nclientId = " + client_id + "\ntopic = " + bus + "\n"
                                       : o.bus;
    dir.Write("etc/config.ini", "[log]\nlevel = " + o.level + "\n[service]\nenable = true\nhost = 127.0.0.1\nport = " +
                                    std::to_string(port) + "\n" + busIni +
                                    "[traefik]\nenable = false\n[api]\ngateway = 127.0.0.1:" +
                                    std::to_string(platform.port()) + "\n");
    o.env.emplace("SSL_CERT_FILE", Env("TW_TEST_CA"));
    proc = std::make_unique<Process>(std::vector<std::string>{tw::test::BuiltProgram("bin/tarnwick")}, dir.path(),
                                     o.env);
  }

  std::string Url(const std::string& p) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/gateway/mqttclient" + p;
  }
  std::string Log() const { return proc->Stdout() + proc->Stderr(); }
  bool WaitLog(const std::string& text, std::chrono::milliseconds d = 20s) {
    return tw::test::WaitFor([&] { return Log().find(text) != std::string::npos; }, d);
  }
  size_t Count(const std::string& text) const {
    std::string l = Log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
};

inline std::string Record(const std::string& id, const std::string& settings) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","type":"mqttClient","settings":)" + settings + "}";
}

inline std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// True when something accepts TCP connections on the loopback port.
inline bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A TCP server on loopback that accepts every connection and then never
// answers again, except (with connack) one CONNACK after the first bytes:
// then publishes of QoS 1 and 2 are never acknowledged; without it the MQTT
// connect itself never completes.
class SilentBroker {
 public:
  explicit SilentBroker(bool connack = true) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, connack] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        {
          std::lock_guard<std::mutex> lk(mu_);
          conns_.push_back(c);
          if (!first_accept_) first_accept_ = std::chrono::steady_clock::now();
        }
        char buf[512];
        if (connack && read(c, buf, sizeof buf) > 0) {
          const unsigned char ack[] = {0x20, 0x02, 0x00, 0x00};
          (void)!write(c, ack, sizeof ack);
        }
      }
    });
  }
  ~SilentBroker() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int c : conns_) close(c);
  }
  int port() const { return port_; }
  // When the first connection was accepted, if one was.
  std::optional<std::chrono::steady_clock::time_point> FirstAccept() {
    std::lock_guard<std::mutex> lk(mu_);
    return first_accept_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::optional<std::chrono::steady_clock::time_point> first_accept_;
  std::thread thread_;
};

class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TW_MQTT_PORT").empty()) GTEST_SKIP() << "test servers not running";
  }
};

}  // namespace tw::test::forward
