// The built tarnwick against the test mosquitto (platform bus and outside
// brokers) and a stand-in of the platform's gateway service: what producers
// publish on the bus arrives at the outside consumers as the records say.
#include <signal.h>

#include "tests/forward/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace tw::test::forward;
using tw::test::Http;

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
  // Wait until both nodes are subscribed on the bus.
  auto probe = [&](const std::string& uid, const std::string& topic) {
    return ProbeUntilLive(out, topic, [&](const std::string& p) { producer.Publish(tw.bus + uid, p); }, 15s);
  };
  ASSERT_TRUE(probe(u1, "data/" + u1)) << tw.Log();
  ASSERT_TRUE(probe(u2, iv)) << tw.Log();
  auto real = [&](const std::string& topic, size_t n) { return WithoutProbes(out, topic, n); };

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
  EXPECT_TRUE(WaitForOneWith(out, iv, R"({"tagId":"a","uid":")" + u2 + R"(","time":10,"value":2})")) << tw.Log();
}

TEST_F(Forward, ReloadPicksUpChangedRecordsAndRetriesFailedCycles) {
  std::string u = "u-" + Unique(), a = "a/" + Unique(), b = "b/" + Unique();
  auto record = [&](const std::string& id, const std::string& topic, const std::string& uid) {
    return Record(id, R"({"url":")" + BusUrl() + R"(","clientid":"cid-)" + Unique() + R"(","topic":")" + topic +
                          R"(","messageType":"realData","node":[{"id":"n","uid":")" + uid + R"("}]})");
  };
  auto rec = [&](const std::string& topic, const std::string& uid) { return "[" + record("r", topic, uid) + "]"; };
  Platform platform;
  // A node without uid (or with a wildcard) refuses its record only: the
  // cycle counts as failed and is retried, the good record is served.
  platform.Set("[" + record("r", a, u) + "," + record("bad", a, "") + "," + record("wild", a, "#") + "]");
  Consumer out;
  out.Subscribe(a);
  out.Subscribe(b);
  Tarnwick tw(platform);
  ASSERT_TRUE(tw.WaitLog("启动错误:节点 n uid为空")) << tw.Log();
  ASSERT_TRUE(tw.WaitLog("网关 wild 节点 n uid无效: #")) << tw.Log();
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
  // (The reload came while the loop waited to retry the failed cycle: the
  // next cycle runs at once, without the "重启" of a cancelled good cycle.)
  ASSERT_TRUE(tw::test::WaitFor(
      [&] {
        producer.Publish(tw.bus + u, R"({"fields":{"k":1}})");
        return !out.Wait(b, 1, 200ms).empty();
      },
      20s))
      << tw.Log();
  // The changed record's old client is closed once its queue is out; the
  // node stays subscribed (the new record wants it too).
  EXPECT_TRUE(tw.WaitLog("关闭mqtt client")) << tw.Log();
  EXPECT_EQ(tw.Count("取消订阅, " + u), 0u) << tw.Log();
  size_t before = out.Wait(a, 0, 0ms).size();
  producer.Publish(tw.bus + u, R"({"fields":{"k":2}})");
  EXPECT_EQ(out.Wait(b, 2, 10s).back(), R"({"modelId":"","nodeId":"","fields":{"k":2},"uid":")" + u +
                                            R"(","time":0,"inputMap":null})");
  EXPECT_EQ(out.Wait(a, 0, 0ms).size(), before);  // the old record is gone
  // A stop with a live cycle ends the process cleanly.
  tw.proc->Signal(SIGTERM);
  EXPECT_EQ(tw.proc->Wait(), 0) << tw.Log();
}

// On a mosquitto of the test's own that logs every subscription ("<client>
// <qos> <filter>"), a node listed by two records is subscribed once by the
// platform client, and both records receive its data.
TEST_F(Forward, NodeSharedByTwoRecordsIsSubscribedOnceOnTheBus) {
  tw::test::TempDir d;
  const int port = tw::test::FreePort();
  d.Write("broker.conf", "user root\nlistener " + std::to_string(port) +
                             " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest file " + d.path() +
                             "/broker.log\nlog_type subscribe\n");
  tw::test::Process broker({"/bin/sh", "-c", "exec mosquitto -c broker.conf"}, d.path());
  ASSERT_TRUE(tw::test::WaitFor([&] { return Accepts(port); }, 10s)) << broker.Stderr();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);

  const std::string s = "s-" + Unique(), t = "t-" + Unique(), o1 = "o1/" + Unique(), o2 = "o2/" + Unique();
  auto record = [&](const std::string& id, const std::string& topic, const std::string& nodes) {
    return Record(id, R"({"url":)" + Quote(url) + R"(,"topic":")" + topic + R"(","messageType":"realData","node":)" +
                          nodes + "}");
  };
  Platform platform;
  // t comes after s in the cycle's subscriptions: once t is live, every
  // subscription of the cycle has been made.
  platform.Set("[" + record("r1", o1, R"([{"id":"a","uid":")" + s + R"("}])") + "," +
               record("r2", o2, R"([{"id":"b","uid":")" + s + R"("},{"id":"c","uid":")" + t + R"("}])") + "]");
  Consumer out(url);
  out.Subscribe(o1);
  out.Subscribe(o2);
  TarnwickOptions o;
  o.mqtt_port = std::to_string(port);
  Tarnwick tw(platform, o);
  Consumer producer(url);
  ASSERT_TRUE(ProbeUntilLive(out, o1, [&](const std::string& p) { producer.Publish(tw.bus + s, p); })) << tw.Log();
  ASSERT_TRUE(ProbeUntilLive(out, o2, [&](const std::string& p) { producer.Publish(tw.bus + t, p); })) << tw.Log();

  std::string log = tw::test::ReadFile(d.path() + "/broker.log");
  auto subscriptions = [&](const std::string& uid) {
    const std::string line = tw.client_id + " 0 " + tw.bus + uid;
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(subscriptions(s), 1u) << log;
  EXPECT_EQ(subscriptions(t), 1u) << log;

  producer.Publish(tw.bus + s, R"({"fields":{"k":1}})");
  const std::string want = R"({"modelId":"","nodeId":"","fields":{"k":1},"uid":")" + s + R"(","time":0,"inputMap":null})";
  EXPECT_EQ(WithoutProbes(out, o1, 1), std::vector<std::string>{want}) << tw.Log();
  EXPECT_EQ(WithoutProbes(out, o2, 1), std::vector<std::string>{want}) << tw.Log();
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
  // Sorted: the consumer's handlers run on a pool and may finish out of order.
  auto got = out.Wait(t, 3);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{fixed, fixed, "testUid"})) << tw.Log();
  EXPECT_EQ(tw.Count("向服务器发送测试数据"), 3u);
}

}  // namespace
