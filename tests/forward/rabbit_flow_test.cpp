// The built tarnwick with RabbitMQ as the platform bus: a producer publishes
// data messages on the exchange "data", the outside consumers sit on the
// test mosquitto, and the broker's management API shows what tarnwick
// declared, bound and consumed.
#include "service/mq/rabbit/api.h"
#include "service/mq/rabbit/connection.h"
#include "tests/forward/harness.h"

namespace {

using namespace std::chrono_literals;
using namespace tw::test::forward;
using svc::mq::rabbit::ManagementClient;
using tw::test::Http;
using tw::test::WaitFor;

// Settings of a tarnwick on the test RabbitMQ; routingKey is the test's own
// prefix, so that tests sharing the broker never see each other's data.
TarnwickOptions OnRabbit(const std::string& routingKey, const std::string& queue) {
  TarnwickOptions o;
  o.bus = "[data]\naction = rabbit\n[mqtt]\nenable = false\n[rabbit]\nenable = true\nhost = 127.0.0.1\nport = " +
          Env("TW_RABBIT_PORT") + "\nvhost = " + Env("TW_RABBIT_VHOST") + "\nroutingKey = " + routingKey +
          "\nqueue = " + queue + "\n";
  // Credentials with characters a settings file might read otherwise.
  o.env = {{"RABBIT.USERNAME", Env("TW_RABBIT_USER")}, {"RABBIT.PASSWORD", Env("TW_RABBIT_PASS")}};
  return o;
}

// A platform producer of real-time data: its own connection, publishing on
// the exchange "data".
class Producer {
 public:
  Producer() {
    svc::mq::rabbit::ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = std::stoi(Env("TW_RABBIT_PORT"));
    o.username = Env("TW_RABBIT_USER");
    o.password = Env("TW_RABBIT_PASS");
    o.vhost = Env("TW_RABBIT_VHOST");
    auto c = svc::mq::rabbit::Connection::Open(o);
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (!c) return;
    conn_ = *c;
    svc::Error e = conn_->OpenChannel();
    EXPECT_FALSE(e) << e.text();
    e = conn_->ExchangeDeclare("data", "topic", true, false, false);
    EXPECT_FALSE(e) << e.text();
  }
  ~Producer() {
    if (conn_) (void)conn_->CloseConnection();
  }
  void Publish(const std::string& key, const std::string& body) {
    ASSERT_TRUE(conn_);
    svc::Error e = conn_->Publish("data", key, body, "text/plain", 1);
    ASSERT_FALSE(e) << e.text();
  }

 private:
  std::shared_ptr<svc::mq::rabbit::Connection> conn_;
};

// What the broker shows of the test's vhost.
class Broker {
 public:
  Broker() {
    auto c = ManagementClient::New("http://127.0.0.1:" + Env("TW_RABBIT_API_PORT"), Env("TW_RABBIT_USER"),
                                   Env("TW_RABBIT_PASS"));
    EXPECT_TRUE(c.ok());
    if (c) api_ = *c;
  }
  // Queues bound to the exchange "data" with this key (from the broker's
  // routing tables: exact at every moment).
  std::vector<std::string> QueuesBoundTo(const std::string& key) {
    std::vector<std::string> out;
    auto b = api_->ListBindings(vhost_);
    EXPECT_TRUE(b.ok()) << b.error().text();
    if (!b) return out;
    for (auto& e : *b) {
      if (e.value("source", "") == "data" && e.value("routing_key", "") == key) out.push_back(e.value("destination", ""));
    }
    return out;
  }
  // Consumers whose tag is tag, as the management statistics list them.
  int ConsumersTagged(const std::string& tag) {
    auto list = api_->Get("consumers/" + ManagementClient::Segment(vhost_));
    EXPECT_TRUE(list.ok()) << list.error().text();
    if (!list) return -1;
    int n = 0;
    for (auto& c : *list) n += c.value("consumer_tag", "") == tag;
    return n;
  }
  // True only when the broker answers that the queue does not exist (a
  // failed query proves nothing).
  bool QueueGone(const std::string& name) {
    auto q = api_->GetQueue(vhost_, name);
    return !q.ok() && q.error().text().find("status 404") != std::string::npos;
  }
  int Consumers(const std::string& queue) {
    auto q = api_->GetQueue(vhost_, queue);
    return q ? q->value("consumers", -1) : -1;
  }
  // Closes the connection that holds the consumer tagged tag, as an
  // operator or a broker restart would; false when there is none.
  bool CloseConnectionOf(const std::string& tag) {
    auto list = api_->Get("consumers/" + ManagementClient::Segment(vhost_));
    if (!list) return false;
    for (auto& c : *list) {
      if (c.value("consumer_tag", "") != tag) continue;
      // A consumer whose channel is going away lists its details as [].
      if (!c.contains("channel_details") || !c["channel_details"].is_object()) continue;
      const std::string name = c["channel_details"].value("connection_name", "");
      return !name.empty() && !api_->CloseConnection(name);
    }
    return false;
  }

 private:
  std::string vhost_ = Env("TW_RABBIT_VHOST");
  std::shared_ptr<ManagementClient> api_;
};

std::string Nodes(const std::vector<std::string>& uids) {
  std::string out = "[";
  for (size_t i = 0; i < uids.size(); ++i) {
    out += (i ? "," : "") + std::string(R"({"id":"n)") + std::to_string(i) + R"(","uid":")" + uids[i] + R"("})";
  }
  return out + "]";
}

// A realData record on the test mosquitto.
std::string RealData(const std::string& id, const std::string& topic, const std::vector<std::string>& uids,
                     const std::string& tmpl = "") {
  return Record(id, R"({"url":)" + Quote(BusUrl()) + R"(,"messageType":"realData","topic":)" + Quote(topic) +
                        R"(,"template":)" + Quote(tmpl) + R"(,"node":)" + Nodes(uids) + "}");
}

std::string Message(const std::string& uid, int64_t time, const std::string& fields) {
  return R"({"uid":")" + uid + R"(","time":)" + std::to_string(time) + R"(,"fields":)" + fields + "}";
}

std::string Plain(const std::string& uid, int64_t time, const std::string& fields) {
  return R"({"modelId":"","nodeId":"","fields":)" + fields + R"(,"uid":")" + uid + R"(","time":)" +
         std::to_string(time) + R"(,"inputMap":null})";
}

class RabbitFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TW_RABBIT_PORT").empty() || Env("TW_MQTT_PORT").empty()) GTEST_SKIP() << "test servers not running";
  }
  std::string prefix = "twf." + Unique() + ".";
};

// A queue per node: realData with and without template and topic, a node
// shared by two records (subscribed once), interval batches, a bad payload,
// and a reload that swaps a record's node.
TEST_F(RabbitFlow, QueuePerNode) {
  const std::string s = "s-" + Unique(), t = "t-" + Unique(), s2 = "v-" + Unique();
  const std::string tx = "rx/" + Unique(), iv = "riv/" + Unique();
  Platform platform;
  // s is listed by "plain" and "tmpl", t by "tmpl" and "iv"; t comes after
  // s in the cycle's subscriptions.
  platform.Set("[" + RealData("plain", "", {s}) + "," +
               RealData("tmpl", tx, {s, t}, "{{.Uid}}:{{range $k, $v := .Fields}}{{$k}}={{$v}}{{end}}") + "," +
               Record("iv", R"({"url":)" + Quote(BusUrl()) + R"(,"qos":1,"topic":")" + iv +
                                R"(","interval":1,"node":)" + Nodes({t}) + "}") +
               "]");
  Consumer out;
  for (const auto& topic : {"data/" + s, "data/" + s2, tx, iv}) out.Subscribe(topic);
  Tarnwick tw(platform, OnRabbit(prefix, ""));
  Producer bus;
  ASSERT_TRUE(ProbeUntilLive(out, "data/" + s, [&](const std::string& p) { bus.Publish(prefix + s, p); })) << tw.Log();
  ASSERT_TRUE(ProbeUntilLive(out, iv, [&](const std::string& p) { bus.Publish(prefix + t, p); })) << tw.Log();

  // Each shared node is subscribed once: one queue bound to its key, one
  // consumer tagged with it (t's consumer, the last one, is listed by then).
  Broker broker;
  auto sq = broker.QueuesBoundTo(prefix + s);
  ASSERT_EQ(sq.size(), 1u);
  EXPECT_EQ(broker.QueuesBoundTo(prefix + t).size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return broker.ConsumersTagged(prefix + t) >= 1; }, 20s));
  EXPECT_EQ(broker.ConsumersTagged(prefix + s), 1);
  EXPECT_EQ(broker.ConsumersTagged(prefix + t), 1);
  EXPECT_TRUE(WaitFor([&] { return broker.Consumers(sq[0]) == 1; }, 20s)) << broker.Consumers(sq[0]);

  // A bad payload is dropped with a warning; the node's next message (after
  // it in the node's queue) is delivered. The uid comes from the routing
  // key, not from the payload.
  bus.Publish(prefix + s, "not json");
  bus.Publish(prefix + s, Message("liar", 5, R"({"v":1})"));
  bus.Publish(prefix + t, Message(s, 9, R"({"v":2})"));
  EXPECT_EQ(WithoutProbes(out, "data/" + s, 1), std::vector<std::string>{Plain(s, 5, R"({"v":1})")}) << tw.Log();
  auto templated = WithoutProbes(out, tx, 2);
  std::sort(templated.begin(), templated.end());
  EXPECT_EQ(templated, (std::vector<std::string>{s + ":v=1", t + ":v=2"})) << tw.Log();
  EXPECT_TRUE(WaitForOneWith(out, iv, R"({"tagId":"v","uid":")" + t + R"(","time":9,"value":2})")) << tw.Log();
  EXPECT_TRUE(tw.WaitLog("level=warning msg=\"接收采集数据格式转换错误:")) << tw.Log();

  // The record "plain" now wants s2 instead of s; the others are gone.
  platform.Set("[" + RealData("plain", "", {s2}) + "]");
  ASSERT_EQ(Http("PUT", tw.Url("/reload")).status, 200);
  ASSERT_TRUE(ProbeUntilLive(out, "data/" + s2, [&](const std::string& p) { bus.Publish(prefix + s2, p); })) << tw.Log();
  EXPECT_TRUE(tw.WaitLog("取消订阅, " + s)) << tw.Log();
  EXPECT_TRUE(tw.WaitLog("取消订阅, " + t)) << tw.Log();
  // The old nodes' consumers are cancelled and their queues deleted with
  // them: their data has nowhere to go.
  EXPECT_TRUE(WaitFor([&] { return broker.QueueGone(sq[0]); }, 20s)) << sq[0];
  EXPECT_TRUE(broker.QueuesBoundTo(prefix + s).empty());
  EXPECT_TRUE(broker.QueuesBoundTo(prefix + t).empty());
  EXPECT_TRUE(WaitFor([&] { return broker.ConsumersTagged(prefix + s) == 0; }, 20s));
  bus.Publish(prefix + s2, Message("", 7, R"({"w":3})"));
  EXPECT_EQ(WithoutProbes(out, "data/" + s2, 1), std::vector<std::string>{Plain(s2, 7, R"({"w":3})")}) << tw.Log();
}

// One shared queue: every node adds a binding and a consumer to it, and
// each delivery reaches the records of the node its routing key names,
// whichever consumer the broker handed it to.
TEST_F(RabbitFlow, SharedQueueAttributesByRoutingKey) {
  const std::string s = "s-" + Unique(), t = "t-" + Unique(), s2 = "v-" + Unique();
  const std::string ta = "ra/" + Unique(), tb = "rb/" + Unique();
  const std::string queue = "twq-" + Unique();
  Platform platform;
  platform.Set("[" + RealData("a", ta, {s}) + "," + RealData("b", tb, {s, t}) + "]");
  Consumer out;
  out.Subscribe(ta);
  out.Subscribe(tb);
  Tarnwick tw(platform, OnRabbit(prefix, queue));
  Producer bus;
  ASSERT_TRUE(ProbeUntilLive(out, ta, [&](const std::string& p) { bus.Publish(prefix + s, p); })) << tw.Log();
  ASSERT_TRUE(ProbeUntilLive(out, tb, [&](const std::string& p) { bus.Publish(prefix + t, p); })) << tw.Log();
  Broker broker;
  EXPECT_EQ(broker.QueuesBoundTo(prefix + s), std::vector<std::string>{queue});
  EXPECT_EQ(broker.QueuesBoundTo(prefix + t), std::vector<std::string>{queue});
  EXPECT_TRUE(WaitFor([&] { return broker.Consumers(queue) == 2; }, 20s)) << broker.Consumers(queue);

  // Interleaved data of both nodes, each payload naming the other node.
  std::vector<std::string> wantA, wantB;
  for (int i = 0; i < 10; ++i) {
    std::string fs = R"({"n":"s)" + std::to_string(i) + R"("})", ft = R"({"n":"t)" + std::to_string(i) + R"("})";
    bus.Publish(prefix + s, Message(t, 100 + i, fs));
    bus.Publish(prefix + t, Message(s, 200 + i, ft));
    wantA.push_back(Plain(s, 100 + i, fs));
    wantB.push_back(Plain(s, 100 + i, fs));
    wantB.push_back(Plain(t, 200 + i, ft));
  }
  // Compared as sets: the test's consumer may see messages in any order.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(WithoutProbes(out, ta, 10)), sorted(wantA)) << tw.Log();
  EXPECT_EQ(sorted(WithoutProbes(out, tb, 20)), sorted(wantB)) << tw.Log();

  // Record "a" now wants s2, "b" only t: s's consumer goes, and whatever
  // of s's data still enters the shared queue must reach nobody.
  platform.Set("[" + RealData("a", ta, {s2}) + "," + RealData("b", tb, {t}) + "]");
  ASSERT_EQ(Http("PUT", tw.Url("/reload")).status, 200);
  ASSERT_TRUE(ProbeUntilLive(out, ta, [&](const std::string& p) { bus.Publish(prefix + s2, p); })) << tw.Log();
  EXPECT_TRUE(tw.WaitLog("取消订阅, " + s)) << tw.Log();
  EXPECT_TRUE(WaitFor([&] { return broker.ConsumersTagged(prefix + s) == 0; }, 20s));
  EXPECT_EQ(broker.QueuesBoundTo(prefix + s2), std::vector<std::string>{queue});
  for (int i = 0; i < 5; ++i) bus.Publish(prefix + s, Message(s, 1, R"({"late":1})"));
  bus.Publish(prefix + t, Message(t, 2, R"({"end":1})"));
  bus.Publish(prefix + s2, Message(s2, 3, R"({"end":1})"));
  EXPECT_EQ(WithoutProbes(out, tb, 21).back(), Plain(t, 2, R"({"end":1})")) << tw.Log();
  EXPECT_EQ(WithoutProbes(out, ta, 11).back(), Plain(s2, 3, R"({"end":1})")) << tw.Log();
  for (const auto& topic : {ta, tb}) {
    for (const auto& m : out.Wait(topic, 0, 0ms)) EXPECT_EQ(m.find("late"), std::string::npos) << m;
  }
}

}  // namespace

// A backlog built while tarnwick is stopped waits in RabbitMQ, not in the
// process: after it continues, a backlog many times the record's queue
// bound comes through whole, with nothing dropped. (The test's consumer
// handles messages on a pool, so their order is not checked here.)
TEST_F(RabbitFlow, BacklogWaitsInTheBrokerAndComesThroughWhole) {
  const std::string s = "s-" + Unique(), topic = "rb/" + Unique();
  Platform platform;
  platform.Set("[" + RealData("plain", topic, {s}) + "]");
  Consumer out;
  out.Subscribe(topic);
  auto o = OnRabbit(prefix, "");
  o.bus += "[forward]\nqueueMessages = 200\n";
  Tarnwick tw(platform, o);
  Producer bus;
  ASSERT_TRUE(ProbeUntilLive(out, topic, [&](const std::string& p) { bus.Publish(prefix + s, p); })) << tw.Log();

  tw.proc->Signal(SIGSTOP);
  const int n = 5000;
  std::vector<std::string> want;
  for (int i = 1; i <= n; ++i) {
    bus.Publish(prefix + s, Message("", i, R"({"v":1})"));
    want.push_back(Plain(s, i, R"({"v":1})"));
  }
  tw.proc->Signal(SIGCONT);
  auto got = WithoutProbes(out, topic, n, 60s);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want) << got.size() << " of " << n << " arrived\n" << tw.Log();
  EXPECT_EQ(tw.Log().find("丢弃消息"), std::string::npos) << tw.Log();
}

// /health answers 503 with the reason once the platform bus connection is
// gone (the broker closed it), where it answered 200 before.
TEST_F(RabbitFlow, HealthSaysWhenTheBusConnectionIsGone) {
  const std::string s = "h-" + Unique();
  Platform platform;
  platform.Set("[" + RealData("plain", "", {s}) + "]");
  Consumer out;
  out.Subscribe("data/" + s);
  Tarnwick tw(platform, OnRabbit(prefix, ""));
  Producer bus;
  ASSERT_TRUE(ProbeUntilLive(out, "data/" + s, [&](const std::string& p) { bus.Publish(prefix + s, p); })) << tw.Log();
  ASSERT_TRUE(WaitFor([&] { return Http("GET", tw.Url("/health")).status == 200; }, 10s)) << tw.Log();

  Broker broker;
  ASSERT_TRUE(WaitFor([&] { return broker.CloseConnectionOf(prefix + s); }, 20s));
  tw::test::HttpResult h;
  EXPECT_TRUE(WaitFor([&] { return (h = Http("GET", tw.Url("/health"))).status == 503; }, 10s)) << h.body << tw.Log();
  EXPECT_NE(h.body.find("the platform bus (rabbit) is not connected"), std::string::npos) << h.body;
}
