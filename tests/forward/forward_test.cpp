// The built tarnwick against the test mosquitto (platform bus and outside
// brokers) and a stand-in of the platform's gateway service: what producers
// publish on the bus arrives at the outside consumers as the records say.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "service/mqtt/client.h"
#include "tests/api/stand_in.h"
#include "tests/support/support.h"

namespace {

using namespace std::chrono_literals;
using svc::api::testing::Journal;
using svc::api::testing::Reply;
using svc::api::testing::StandIn;
using tw::test::Http;
using tw::test::Process;
using tw::test::TempDir;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Unique() {
  static int n = 0;
  return std::to_string(getpid()) + "-" + std::to_string(++n) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

std::string BusUrl() { return "tcp://127.0.0.1:" + Env("TW_MQTT_PORT"); }

// A client on the test broker that keeps everything arriving on its filters.
class Consumer {
 public:
  explicit Consumer(const std::string& url = BusUrl()) {
    svc::mqtt::Options o;
    o.url = url;
    o.client_id = "consumer-" + Unique();
    o.auto_reconnect = false;
    auto c = svc::mqtt::NewClient(o);
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (!c) return;
    client_ = std::move(*c);
    svc::Error e = client_->Connect();
    EXPECT_FALSE(e) << e.text();
  }
  void Subscribe(const std::string& filter) {
    // The handler shares the state: messages the client layer has already
    // handed to its workers still run after the consumer is gone.
    svc::Error e = client_->Subscribe(filter, 1, [s = s_](const std::string& topic, const std::string& payload) {
      {
        std::lock_guard<std::mutex> lk(s->mu);
        s->got.emplace_back(topic, payload);
      }
      s->cv.notify_all();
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
    std::unique_lock<std::mutex> lk(s_->mu);
    std::vector<std::string> out;
    s_->cv.wait_for(lk, d, [&] {
      out.clear();
      for (auto& [t, p] : s_->got) {
        if (t == topic) out.push_back(p);
      }
      return out.size() >= n;
    });
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> got;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
  std::unique_ptr<svc::mqtt::Client> client_;
};

// The platform's gateway service: answers the list of "mqttClient" records
// the test sets.
class Platform {
 public:
  Platform()
      : standIn_("gateway", journal_, [this](const svc::api::testing::Recorded& r) {
          Reply rep;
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
  Journal journal_;
  std::mutex mu_;
  std::string records_ = "[]";
  StandIn standIn_;
};

struct Tarnwick {
  // The platform bus's topic prefix: apart from the outside "data/" topics,
  // though both live on the one test broker.
  std::string bus = "bus-" + Unique() + "/";
  TempDir dir;
  int port = tw::test::FreePort();
  std::unique_ptr<Process> proc;
  explicit Tarnwick(const Platform& platform, const std::string& level = "info") {
    dir.Write("etc/config.ini", "[log]\nlevel = " + level +
                                    "\n[service]\nenable = true\nhost = 127.0.0.1\nport = " + std::to_string(port) +
                                    "\n[mqtt]\nenable = true\nhost = 127.0.0.1\nport = " + Env("TW_MQTT_PORT") +
                                    "\nclientId = tw-" + Unique() + "\ntopic = " + bus + "\n[traefik]\nenable = false\n[api]\ngateway = 127.0.0.1:" +
                                    std::to_string(platform.port()) + "\n");
    proc = std::make_unique<Process>(std::vector<std::string>{tw::test::BuiltProgram("bin/tarnwick")}, dir.path(),
                                     std::map<std::string, std::string>{{"SSL_CERT_FILE", Env("TW_TEST_CA")}});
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

std::string Record(const std::string& id, const std::string& settings) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","type":"mqttClient","settings":)" + settings + "}";
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// An MQTT broker that accepts every connection and then never answers
// again: publishes of QoS 1 and 2 are never acknowledged.
class SilentBroker {
 public:
  SilentBroker() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        {
          std::lock_guard<std::mutex> lk(mu_);
          conns_.push_back(c);
        }
        char buf[512];
        if (read(c, buf, sizeof buf) > 0) {
          const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
          (void)!write(c, connack, sizeof connack);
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

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TW_MQTT_PORT").empty()) GTEST_SKIP() << "test servers not running";
  }
};

TEST_F(Forward, RealDataIntervalSharedNodesAndBadInput) {
  std::string u1 = "u1-" + Unique(), u2 = "u2-" + Unique(), tx = "t/x/" + Unique(), iv = "iv/" + Unique();
  Platform platform;
  std::string node1 = R"([{"id":"n1","uid":")" + u1 + R"("}])";
  platform.Set("[" +
               Record("plain", R"({"url":"127.0.0.1:)" + Env("TW_MQTT_PORT") + R"(","messageType":"realData","node":)" +
                                   node1 + "}") +
               "," +
               Record("down", R"({"url":"127.0.0.1:)" + std::to_string(tw::test::FreePort()) +
                                  R"(","timeout":2,"messageType":"realData","node":)" + node1 + "}") +
               "," +
               Record("tmpl", R"({"url":":)" + Env("TW_MQTT_PORT") + R"(","qos":1,"topic":")" + tx +
                                  R"(","messageType":"realData","template":"{{.Uid}}:{{.Fields.t.x}}","node":)" + node1 +
                                  "}") +
               "," +
               Record("broken", R"({"url":"nosuch://x:1","messageType":"realData","node":)" + node1 + "}") + "," +
               Record("iv", R"({"url":"ws://127.0.0.1:)" + Env("TW_MQTT_WS_PORT") + R"(","qos":2,"topic":")" + iv +
                                R"(","interval":1,"node":[{"id":"n2","uid":")" + u2 + R"("}]})") +
               "]");
  Consumer out;
  out.Subscribe("data/" + u1);
  out.Subscribe(tx);
  out.Subscribe(iv);
  Tarnwick tw(platform);
  ASSERT_TRUE(tw.WaitLog("broken 初始化MQTT客户端失败")) << tw.Log();
  ASSERT_TRUE(tw.WaitLog("down 初始化MQTT客户端失败")) << tw.Log();
  // Idle interval record: empty batches.
  ASSERT_EQ(out.Wait(iv, 1).at(0), "[]") << tw.Log();

  Consumer producer;
  // Wait until both nodes are subscribed on the bus: probe them until a
  // probe comes through.
  auto probe = [&](const std::string& uid, const std::string& topic) {
    return tw::test::WaitFor(
        [&] {
          producer.Publish(tw.bus + uid, R"({"fields":{"probe":0}})");
          for (auto& m : out.Wait(topic, 1, 200ms)) {
            if (m.find("probe") != std::string::npos) return true;
          }
          return false;
        },
        15s);
  };
  ASSERT_TRUE(probe(u1, "data/" + u1)) << tw.Log();
  ASSERT_TRUE(probe(u2, iv)) << tw.Log();
  // The messages of a topic other than the probes.
  auto real = [&](const std::string& topic, size_t n) {
    std::vector<std::string> got;
    tw::test::WaitFor(
        [&] {
          got.clear();
          for (auto& m : out.Wait(topic, 0, 0ms)) {
            if (m.find("probe") == std::string::npos) got.push_back(m);
          }
          return got.size() >= n;
        },
        15s);
    return got;
  };

  producer.Publish(tw.bus + u1, "not json");
  producer.Publish(tw.bus + u1, R"({"uid":"other","time":5,"fields":{"t":{"x":"<a>"}}})");
  producer.Publish(tw.bus + u1, R"({"fields":{"t":1}})");  // fails the template
  producer.Publish(tw.bus + u2, R"({"time":9,"fields":{"a":1}})");
  producer.Publish(tw.bus + u2, R"({"time":10,"fields":{"a":2}})");

  auto plain = real("data/" + u1, 2);
  ASSERT_EQ(plain.size(), 2u) << tw.Log();
  std::sort(plain.begin(), plain.end());
  EXPECT_EQ(plain[0], R"({"modelId":"","nodeId":"","fields":{"t":1},"uid":")" + u1 + R"(","time":0,"inputMap":null})");
  EXPECT_EQ(plain[1], R"({"modelId":"","nodeId":"","fields":{"t":{"x":"\u003ca\u003e"}},"uid":")" + u1 +
                          R"(","time":5,"inputMap":null})");
  auto templated = real(tx, 1);
  EXPECT_NE(std::find(templated.begin(), templated.end(), u1 + ":&lt;a&gt;"), templated.end()) << tw.Log();
  EXPECT_TRUE(tw.WaitLog("网关 tmpl 启动错误: ")) << tw.Log();
  EXPECT_TRUE(tw.WaitLog("接收采集数据格式转换错误:")) << tw.Log();
  // Both readings of tag a land in one batch or in two (a late probe may
  // share it); the last one sent carries value 2.
  EXPECT_TRUE(tw::test::WaitFor(
      [&] {
        for (auto& b : out.Wait(iv, 1, 0ms)) {
          if (b.find(R"({"tagId":"a","uid":")" + u2 + R"(","time":10,"value":2})") != std::string::npos) return true;
        }
        return false;
      },
      15s))
      << tw.Log();
}

TEST_F(Forward, ReloadPicksUpChangedRecordsAndRetriesFailedCycles) {
  std::string u = "u-" + Unique(), a = "a/" + Unique(), b = "b/" + Unique();
  auto record = [&](const std::string& id, const std::string& topic, const std::string& uid) {
    return Record(id, R"({"url":")" + BusUrl() + R"(","clientid":"cid-)" + Unique() + R"(","topic":")" + topic +
                          R"(","messageType":"realData","node":[{"id":"n","uid":")" + uid + R"("}]})");
  };
  auto rec = [&](const std::string& topic, const std::string& uid) { return "[" + record("r", topic, uid) + "]"; };
  Platform platform;
  // A node without uid fails the cycle after the record ahead of it was set
  // up.
  platform.Set("[" + record("r", a, u) + "," + record("bad", a, "") + "]");
  Consumer out;
  out.Subscribe(a);
  out.Subscribe(b);
  Tarnwick tw(platform);
  ASSERT_TRUE(tw.WaitLog("启动错误:节点 n uid为空")) << tw.Log();
  // The failed cycle is torn down (its client closed) before the retry.
  ASSERT_TRUE(tw.WaitLog("关闭mqtt client")) << tw.Log();
  platform.Set(rec(a, u));
  Consumer producer;
  ASSERT_TRUE(tw::test::WaitFor(
      [&] {
        producer.Publish(tw.bus + u, "{}");
        return !out.Wait(a, 1, 200ms).empty();
      },
      20s))
      << tw.Log();

  platform.Set(rec(b, u));
  auto r = Http("PUT", tw.Url("/reload"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"重启成功\"}\n");
  ASSERT_TRUE(tw.WaitLog("重启")) << tw.Log();
  ASSERT_TRUE(tw::test::WaitFor(
      [&] {
        producer.Publish(tw.bus + u, R"({"fields":{"k":1}})");
        return !out.Wait(b, 1, 200ms).empty();
      },
      20s))
      << tw.Log();
  EXPECT_TRUE(tw.WaitLog("取消订阅, " + u)) << tw.Log();
  size_t before = out.Wait(a, 0, 0ms).size();
  producer.Publish(tw.bus + u, R"({"fields":{"k":2}})");
  EXPECT_EQ(out.Wait(b, 2, 10s).back(), R"({"modelId":"","nodeId":"","fields":{"k":2},"uid":")" + u +
                                            R"(","time":0,"inputMap":null})");
  EXPECT_EQ(out.Wait(a, 0, 0ms).size(), before);  // the old record is gone
  // A stop with a live cycle ends the process cleanly.
  tw.proc->Signal(SIGTERM);
  EXPECT_EQ(tw.proc->Wait(), 0) << tw.Log();
}

TEST_F(Forward, DebugEndpointAnswers) {
  Platform platform;
  Tarnwick tw(platform);
  ASSERT_TRUE(tw::test::WaitFor([&] { return Http("PUT", tw.Url("/reload")).status == 200; }, 10s)) << tw.Log();
  std::string t = "dbg/" + Unique();
  Consumer out;
  out.Subscribe(t);

  struct Case {
    std::string body;
    int status;
    std::string answer;  // exact, or a prefix when it ends in "*"
  };
  const std::string tls = "ssl://127.0.0.1:" + Env("TW_MQTT_TLS_PORT");
  std::vector<Case> cases = {
      {"", 400, R"({"json":"解析传入的参数失败:*)"},
      {R"({"settings":{"qos":"1"}})", 400, R"({"json":"解析传入的参数失败:*)"},
      {R"({"name":"g","settings":{}})", 400, R"({"_other":"url为空"})"},
      {R"({"name":"g","settings":{"url":"x","template":"{{.Nope"}})", 400, R"({"_other":"网关 g 启动错误: *)"},
      {R"({"name":"g","settings":{"url":":1","timeout":2}})", 400, R"({"_other":"网关 g 初始化MQTT客户端失败: *)"},
      {R"({"name":"g","settings":{"url":"unix:///nonexistent/sock"}})", 400,
       R"({"_other":"网关 g 初始化MQTT客户端失败: *)"},
      {R"({"name":"g","settings":{"url":)" + Quote(BusUrl()) + R"(,"clientid":"c1","topic":")" + t + R"("}})", 200,
       R"({"message":"向服务器发送数据成功"})"},
      {R"({"name":"g","settings":{"url":)" + Quote(tls) + R"(,"qos":1,"topic":")" + t +
           R"(","template":"{{range .}}{{.Uid}}{{end}}"}})",
       200, R"({"message":"向服务器发送数据成功"})"},
      {R"({"name":"g","settings":{"url":)" + Quote("unix://" + Env("TW_MQTT_SOCK")) + R"(,"qos":2,"topic":")" + t +
           R"("}})",
       200, R"({"message":"向服务器发送数据成功"})"},
  };
  for (const auto& c : cases) {
    auto r = Http("POST", tw.Url("/debug"), c.body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.answer.back() == '*') {
      EXPECT_EQ(r.body.rfind(c.answer.substr(0, c.answer.size() - 1), 0), 0u) << c.body << " -> " << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer + "\n") << c.body;
    }
  }
  // A broker that never acknowledges: the wait ends after the record's
  // time-out and the publish is reported as failed.
  {
    SilentBroker silent;
    auto r = Http("POST", tw.Url("/debug"),
                  R"({"name":"g","settings":{"url":":)" + std::to_string(silent.port()) +
                      R"(","qos":1,"timeout":1,"topic":"t"}})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind(R"({"_other":"向服务器发送数据错误:)", 0), 0u) << r.body;
  }
  const std::string fixed = R"([{"tagId":"","uid":"testUid","time":0,"value":1}])";
  EXPECT_EQ(out.Wait(t, 3), (std::vector<std::string>{fixed, "testUid", fixed})) << tw.Log();
  EXPECT_EQ(tw.Count("向服务器发送测试数据"), 3u);
}

}  // namespace
