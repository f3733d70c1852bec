// RabbitMQ: the connection, the message service over AMQP and the
// management API, against the test RabbitMQ.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "service/mq/rabbit/rabbit.h"
#include "service/mq/srv/srv.h"
#include "tests/mq/close_race.h"
#include "tests/mq/probe.h"
#include "tests/mqtt/broker_env.h"

namespace {

using namespace std::chrono_literals;
using twtest::Env;
using twtest::Inbox;
using twtest::Unique;
using twtest::WaitFor;
namespace mq = svc::mq;
namespace rabbit = svc::mq::rabbit;

// Checks the RabbitMQ client from connection to delivery against a live broker, with the
// management API as a second view of what the broker holds. A typical test opens a connection with
// settings that carry a unique key prefix, subscribes handlers by node, publishes through a
// service object and waits until the messages land in an Inbox. Connection, queue name, key prefix
// and data action are globals, so the fixture puts them back after each of its tests. An
// svc::Error converts to true on failure, so ASSERT_FALSE around a call demands success.
rabbit::Settings RabbitSettings() {
  rabbit::Settings s;
  s.enable = true;
  s.host = "127.0.0.1";
  s.port = std::stoi(Env("TW_RABBIT_PORT"));
  s.username = Env("TW_RABBIT_USER");
  s.password = Env("TW_RABBIT_PASS");
  s.vhost = Env("TW_RABBIT_VHOST");
  // Own prefix per test: tests share the broker and the exchange "data".
  s.routingKey = Unique("tw.") + ".";
  return s;
}

// Makes a new client on each call and leaves rabbit::ApiClient alone, the global that the settings
// test inspects.
std::shared_ptr<rabbit::ManagementClient> Api() {
  auto c = rabbit::ManagementClient::New("http://127.0.0.1:" + Env("TW_RABBIT_API_PORT"), Env("TW_RABBIT_USER"),
                                         Env("TW_RABBIT_PASS"));
  EXPECT_TRUE(c.ok());
  return c.value();
}

// Queues of the vhost that are bound to the exchange "data" with this key.
std::vector<std::string> QueuesBoundTo(const std::string& key) {
  std::vector<std::string> out;
  auto b = Api()->ListBindings(Env("TW_RABBIT_VHOST"));
  EXPECT_TRUE(b.ok()) << b.error().text();
  if (!b.ok()) return out;
  for (auto& e : *b) {
    // RabbitMQ also lists the implicit bindings of the default exchange, whose source is empty;
    // comparing the source with "data" drops them.
    if (e.value("source", "") == "data" && e.value("routing_key", "") == key) out.push_back(e.value("destination", ""));
  }
  return out;
}

// Gives -1 both when the lookup fails and when the reply has no consumer count yet. Management
// statistics lag behind the broker, so poll this instead of reading it once.
int Consumers(const std::string& queue) {
  auto q = Api()->GetQueue(Env("TW_RABBIT_VHOST"), queue);
  return q.ok() ? q->value("consumers", -1) : -1;
}

class Rabbit : public ::testing::Test {
 protected:
  void SetUp() override { mq::srv::DataAction = "rabbit"; }
  // The connection goes first, then the globals return to the values that
  // DisabledMakesNoConnection expects to find, such as the "data." prefix.
  void TearDown() override {
    rabbit::Close();
    rabbit::Queue.clear();
    rabbit::RoutingKey = "data.";
    mq::srv::DataAction = "mqtt";
  }
  static mq::srv::rabbitService Publisher() { return mq::srv::rabbitService("", "data"); }
};

TEST(AmqpUrl, UserPasswordAndVhostArePercentEncoded) {
  EXPECT_EQ(rabbit::AmqpUrl("guest", "guest", "h", 5672, ""), "amqp://guest:guest@h:5672/");
  // Each of @ / : % would be read as URL syntax if left bare: "p@ss/w:rd%" has to become
  // "p%40ss%2Fw%3Ard%25", and the slash inside the vhost becomes %2F so that it does not split the
  // path.
  EXPECT_EQ(rabbit::AmqpUrl("u@x", "p@ss/w:rd%", "h", 5673, "tw/vhost"),
            "amqp://u%40x:p%40ss%2Fw%3Ard%25@h:5673/tw%2Fvhost");
}

TEST_F(Rabbit, DisabledMakesNoConnection) {
  auto s = RabbitSettings();
  s.enable = false;
  rabbit::Init(s);
  EXPECT_EQ(rabbit::Channel, nullptr);
  // The settings carry a unique prefix, so still seeing "data." shows that Init left the globals
  // alone when disabled.
  EXPECT_EQ(rabbit::RoutingKey, "data.");
  EXPECT_TRUE(rabbit::Queue.empty());
  rabbit::Close();
  // Without a channel, subscribing and publishing must return an error, not crash on the null
  // pointer.
  EXPECT_TRUE(mq::srv::DefaultRealtimeUidDataHandler("dev01", [](auto&, auto&) {}));
  EXPECT_TRUE(Publisher().Publish("data.dev01", "x"));
}

TEST_F(Rabbit, ConnectsWithSpecialCharactersAndToTheDefaultVhost) {
  for (const std::string& vhost : std::vector<std::string>{Env("TW_RABBIT_VHOST"), ""}) {
    auto s = RabbitSettings();
    s.vhost = vhost;
    ASSERT_FALSE(rabbit::Open(s)) << "vhost '" << vhost << "'";
    ASSERT_NE(rabbit::Channel, nullptr);
    auto q = rabbit::Channel->QueueDeclare(Unique("tw-probe-"), false, true, true);
    ASSERT_TRUE(q.ok()) << q.error().text();
    // Finding the new queue through the management API proves which vhost the connection landed
    // in. That API knows the default vhost by the name "/".
    auto info = Api()->GetQueue(vhost.empty() ? "/" : vhost, *q);
    EXPECT_TRUE(info.ok()) << "queue not in vhost '" << vhost << "'";
    rabbit::Close();
  }
}

// Per-node queues: each uid gets an auto-deleting queue "queue" + 10
// characters of its own; delivery, order per node, publish, cancel by tag.
TEST_F(Rabbit, PerNodeQueues) {
  ASSERT_FALSE(rabbit::Open(RabbitSettings()));
  const std::string a = Unique("a"), b = Unique("b");
  Inbox in_a, in_b;
  ASSERT_FALSE(mq::srv::DefaultRealtimeUidDataHandler(a, [&](auto& t, auto& p) { in_a.Add(t, p); }));
  ASSERT_FALSE(mq::srv::DefaultRealtimeUidDataHandler(b, [&](auto& t, auto& p) { in_b.Add(t, p); }));
  // Read once, without polling: the queue has to be declared and bound by the time the subscribing
  // call returns.
  auto qa = QueuesBoundTo(rabbit::RoutingKey + a), qb = QueuesBoundTo(rabbit::RoutingKey + b);
  ASSERT_EQ(qa.size(), 1u);
  ASSERT_EQ(qb.size(), 1u);
  EXPECT_NE(qa[0], qb[0]);
  const std::regex name("queue[0-9a-zA-Z]{10}");
  EXPECT_TRUE(std::regex_match(qa[0], name)) << qa[0];
  EXPECT_TRUE(std::regex_match(qb[0], name)) << qb[0];
  auto info = Api()->GetQueue(Env("TW_RABBIT_VHOST"), qa[0]);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->value("auto_delete", false));
  EXPECT_TRUE(info->value("durable", false));

  // The explicit length of 10 matters, since a string built from the bare literal would end at its
  // leading zero byte. The payload must arrive byte for byte although it is not JSON.
  const std::string garbage("\x00\x01not json", 10);
  ASSERT_FALSE(Publisher().Publish(rabbit::RoutingKey + a, garbage));
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(Publisher().Publish(rabbit::RoutingKey + b, std::to_string(i)));
  ASSERT_TRUE(WaitFor([&] { return in_a.size() == 1 && in_b.size() == 50; }));
  EXPECT_EQ(in_a.got[0], std::make_pair(rabbit::RoutingKey + a, garbage));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(in_b.got[i].second, std::to_string(i)) << "per-node order";

  // Cancel by tag: the consumer goes, and with it the auto-deleting queue.
  ASSERT_FALSE(mq::srv::rabbitService(qa[0], "data").UnSub(rabbit::RoutingKey + a));
  // Polled, because the broker removes the queue on its own after the cancel; the lookup starts to
  // fail once it is gone.
  EXPECT_TRUE(WaitFor([&] { return !Api()->GetQueue(Env("TW_RABBIT_VHOST"), qa[0]).ok(); }));
  // The same cancel, this time given the bare uid instead of the full routing key.
  ASSERT_FALSE(mq::srv::rabbitService(qb[0], "data").UnSubUid(b));
  EXPECT_TRUE(WaitFor([&] { return !Api()->GetQueue(Env("TW_RABBIT_VHOST"), qb[0]).ok(); }));
}

// A shared queue: two bindings and two consumers on one queue; every
// delivery reaches the handler of its own node, never the other's.
TEST_F(Rabbit, SharedQueueAttributesDeliveriesByRoutingKey) {
  auto s = RabbitSettings();
  s.queue = Unique("tw-shared-");
  ASSERT_FALSE(rabbit::Open(s));
  EXPECT_EQ(rabbit::Queue, s.queue);
  const std::string a = Unique("a"), b = Unique("b");
  const std::string ka = rabbit::RoutingKey + a, kb = rabbit::RoutingKey + b;
  Inbox in_a, in_b;
  ASSERT_FALSE(mq::srv::DefaultRealtimeUidDataHandler(a, [&](auto& t, auto& p) { in_a.Add(t, p); }));
  ASSERT_FALSE(mq::srv::DefaultRealtimeUidDataHandler(b, [&](auto& t, auto& p) { in_b.Add(t, p); }));
  // Comparing whole lists also proves that no second queue was bound to the key.
  EXPECT_EQ(QueuesBoundTo(ka), std::vector<std::string>{s.queue});
  EXPECT_EQ(QueuesBoundTo(kb), std::vector<std::string>{s.queue});
  EXPECT_TRUE(WaitFor([&] { return Consumers(s.queue) == 2; })) << Consumers(s.queue);

  // The two keys alternate because the broker shares a queue's messages among its consumers
  // without looking at the routing key. Either consumer can thus receive the other node's message,
  // and the client has to route it by key.
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(Publisher().Publish(ka, "a" + std::to_string(i)));
    ASSERT_FALSE(Publisher().Publish(kb, "b" + std::to_string(i)));
  }
  ASSERT_TRUE(WaitFor([&] { return in_a.size() == 40 && in_b.size() == 40; }))
      << in_a.size() << " " << in_b.size();
  // Comparing by index checks order as well as ownership: entry 7 of a's inbox must be "a7" under
  // key ka.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(in_a.got[i], std::make_pair(ka, "a" + std::to_string(i)));
    EXPECT_EQ(in_b.got[i], std::make_pair(kb, "b" + std::to_string(i)));
  }

  // Node a unsubscribed: its binding stays, so its data still enters the
  // queue; it must not reach b's handler.
  ASSERT_FALSE(mq::srv::rabbitService(s.queue, "data").UnSubUid(a));
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(Publisher().Publish(ka, "late"));
  ASSERT_FALSE(Publisher().Publish(kb, "b-end"));
  // "b-end" entered the same queue after the ten "late" messages, so once it has arrived they have
  // been dealt with and the checks below are not premature.
  ASSERT_TRUE(WaitFor([&] { return in_b.Has("b-end"); }));
  EXPECT_FALSE(in_b.Has("late"));
  EXPECT_EQ(in_a.size(), 40u);
}

// Manual acknowledgement: a consumer holds at most the prefetch window of
// deliveries; the rest waits in the broker until holds are released, in any
// order (a hold kept for long does not stop the ones after it).
TEST_F(Rabbit, PrefetchWindowKeepsTheBacklogInTheBroker) {
  auto s = RabbitSettings();
  s.prefetch = 3;
  ASSERT_FALSE(rabbit::Open(s));
  const std::string a = Unique("a");
  const std::string key = rabbit::RoutingKey + a;
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<const void>>> held;
  ASSERT_FALSE(mq::srv::DefaultRealtimeUidDataHandler(a, [&](auto&, auto& p) {
    std::lock_guard lk(mu);
    // The hold has to be fetched inside the handler, while its delivery is the current one.
    // Storing it keeps the delivery unacknowledged after the handler returns.
    held.emplace_back(p, mq::srv::CurrentDeliveryHold());
  }));
  auto count = [&] {
    std::lock_guard lk(mu);
    return held.size();
  };
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(Publisher().Publish(key, std::to_string(i)));
  ASSERT_TRUE(WaitFor([&] { return count() == 3; }));
  // Reaching 3 does not show that delivery stops there, so this leaves time for a fourth message
  // to turn up.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(count(), 3u) << "the broker sent beyond the window";
  {
    std::lock_guard lk(mu);
    for (auto& [p, h] : held) EXPECT_TRUE(h) << "a delivery without a hold";
  }
  // Keep "0" for good; let the others go as they come.
  std::shared_ptr<const void> first;
  // The first pass sees 0, 1 and 2 and releases 1 and 2, which frees two of the three slots for
  // the next messages, and so on up to 9. The lock is taken anew in each pass because the handler
  // needs it to append.
  for (size_t seen = 0; seen < 10;) {
    ASSERT_TRUE(WaitFor([&] { return count() > seen; })) << "stuck after " << seen;
    std::lock_guard lk(mu);
    for (; seen < held.size(); ++seen) {
      EXPECT_EQ(held[seen].first, std::to_string(seen)) << "order";
      // This second reference is what keeps "0" unacknowledged when the entry in the list is reset
      // on the next line.
      if (seen == 0) first = held[seen].second;
      held[seen].second.reset();
    }
  }
  // Acknowledges the oldest delivery last. Had an earlier acknowledgement covered it too, this one
  // would name an unknown delivery and the broker would close the channel, so "end" would never
  // arrive as the eleventh message.
  first.reset();
  ASSERT_FALSE(Publisher().Publish(key, "end"));
  ASSERT_TRUE(WaitFor([&] { return count() == 11; })) << "the channel broke on an acknowledgement";
  EXPECT_FALSE(rabbit::CurrentChannel()->IsClosed());
}

// The broker closes the connection under the running client: the streams
// end, later subscriptions fail with an error, nothing crashes.
TEST_F(Rabbit, ClosedConnectionEndsStreamsAndLaterCallsFail) {
  // Opened by hand instead of through rabbit::Open, to give the connection a unique name by which
  // the broker's list can be searched.
  rabbit::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = std::stoi(Env("TW_RABBIT_PORT"));
  o.username = Env("TW_RABBIT_USER");
  o.password = Env("TW_RABBIT_PASS");
  o.vhost = Env("TW_RABBIT_VHOST");
  o.connection_name = Unique("tw-conn-");
  auto conn = rabbit::Connection::Open(o);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_FALSE((*conn)->OpenChannel());
  // Installing the connection as the global channel makes the service calls below, and the Close
  // in TearDown, act on it.
  rabbit::Channel = *conn;
  rabbit::RoutingKey = Unique("tw.") + ".";

  std::atomic<bool> ended{false};
  auto q = rabbit::Channel->QueueDeclare(mq::srv::NewQueueName(), true, true, false);
  ASSERT_TRUE(q.ok());
  ASSERT_FALSE(rabbit::Channel->ExchangeDeclare("data", "topic", true, false, false));
  ASSERT_FALSE(rabbit::Channel->QueueBind(*q, "data", rabbit::RoutingKey + "x"));
  rabbit::ConsumeOptions co;
  co.on_end = [&] { ended = true; };
  ASSERT_FALSE(rabbit::Channel->Consume(*q, rabbit::RoutingKey + "x", co, [](const rabbit::Delivery&) {}));

  // Find our connection by its name and have the broker close it.
  std::string name;
  // A new connection can take a while to show up in the management list, hence the polling. The
  // name we chose is only a client property; closing needs the broker's own name for the
  // connection, which is picked up here.
  ASSERT_TRUE(WaitFor([&] {
    auto list = Api()->ListConnections();
    if (!list.ok()) return false;
    for (auto& c : *list) {
      if (c["client_properties"].value("connection_name", "") == o.connection_name) name = c.value("name", "");
    }
    return !name.empty();
  }));
  ASSERT_FALSE(Api()->CloseConnection(name));
  ASSERT_TRUE(WaitFor([&] { return ended.load(); })) << "delivery stream did not end";
  EXPECT_TRUE(rabbit::Channel->IsClosed());
  // With the channel closed but still set, a new subscription must report an error.
  svc::Error err = mq::srv::DefaultRealtimeUidDataHandler("dev01", [](auto&, auto&) {});
  EXPECT_TRUE(err);
  EXPECT_TRUE(Publisher().Publish(rabbit::RoutingKey + "x", "x"));
  rabbit::Close();  // already closed: nothing to do, no crash
}

// As over MQTT: the engine's unsubscriptions may still run while the
// service stops.
TEST_F(Rabbit, CloseWhileTasksUseTheService) {
  ASSERT_FALSE(rabbit::Open(RabbitSettings()));
  auto after = twtest::CallsAcrossClose([] { return Publisher().UnSubUid("dev01"); }, [] { rabbit::Close(); });
  // Every result collected here must be an error, as there is no connection left to unsubscribe
  // on.
  for (const auto& e : after) EXPECT_TRUE(e);
  EXPECT_EQ(rabbit::Channel, nullptr);
}

TEST_F(Rabbit, BrokerErrorClosesTheSharedChannel) {
  ASSERT_FALSE(rabbit::Open(RabbitSettings()));
  // "data" exists as a topic exchange; redeclaring it as direct is refused.
  svc::Error err = rabbit::Channel->ExchangeDeclare("data", "direct", true, false, false);
  ASSERT_TRUE(err);
  // 406 is AMQP's PRECONDITION_FAILED. It is a channel-level error, so the broker closes the whole
  // channel, and the subscription below fails although it has nothing to do with the exchange
  // declaration.
  EXPECT_NE(err.text().find("406"), std::string::npos) << err.text();
  EXPECT_TRUE(mq::srv::DefaultRealtimeUidDataHandler("dev01", [](auto&, auto&) {}));
}

// A failed start ends the process, so each case runs in a child and is judged by exit status 1 and
// its log line. The cases are a port where nothing listens, a wrong password and a host name that
// contains a space.
TEST(RabbitFatal, StartFailuresEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"rabbit", "127.0.0.1", std::to_string(twtest::FreePort()), "u", "p", ""}, "Rabbit客户端创建错误: "},
      {{"rabbit", "127.0.0.1", Env("TW_RABBIT_PORT"), Env("TW_RABBIT_USER"), "wrong", ""}, "Rabbit客户端创建错误: "},
      {{"api", "rabbit", "bad host", "15672"}, "Rabbit Api 客户端创建错误: "},
  };
  for (const auto& c : cases) {
    twtest::Probe p(c.args);
    EXPECT_EQ(p.WaitExit(30s), 1) << p.Output();
    EXPECT_NE(p.Output().find(c.line), std::string::npos) << p.Output();
    if (c.args[0] == "rabbit" && c.args[5].size() >= 5) {
      EXPECT_EQ(p.Output().find(c.args[5]), std::string::npos) << "password in the log";
    }
  }
  // A good start: the probe stays up.
  twtest::Probe ok({"rabbit", "127.0.0.1", Env("TW_RABBIT_PORT"), Env("TW_RABBIT_USER"), Env("TW_RABBIT_PASS"),
                    Env("TW_RABBIT_VHOST")});
  // Ready means that the word is in the log and the child is still alive; the destructor then
  // kills it.
  EXPECT_TRUE(ok.WaitReady()) << ok.Output();
}

TEST(ManagementApi, SettingsPickTheBrokerOfDataAction) {
  svc::config::Store store;
  store.SetUseEnv(false);
  store.SetFileValues({{"data.mqApiEnable", "true"},
                       {"mqtt.host", "mq-host"},
                       {"mqtt.apiPort", "18083"},
                       {"mqtt.username", "mu"},
                       {"mqtt.password", "mp"},
                       {"rabbit.host", "rb-host"},
                       {"rabbit.username", "ru"}});
  struct Case {
    const char* action;
    const char* endpoint;
    const char* user;
  } cases[] = {{"mqtt", "http://mq-host:18083", "mu"}, {"rabbit", "http://rb-host:15672", "ru"}, {"other", "http://:0", ""}};
  // The action selects whose host, port and user are read: "mqtt" gives mq-host with the
  // configured 18083, while "rabbit" has no port among these values and gets 15672. An unknown
  // action still yields a client, with an empty host and port 0.
  for (const auto& c : cases) {
    store.SetDefault("data.action", c.action);
    rabbit::InitApi(rabbit::ReadApiSettings(store));
    ASSERT_NE(rabbit::ApiClient, nullptr) << c.action;
    EXPECT_EQ(rabbit::ApiClient->Endpoint(), c.endpoint);
    EXPECT_EQ(rabbit::ApiClient->Username(), c.user);
    // Cleared so that the null check in the next round cannot pass on the client of this one.
    rabbit::ApiClient.reset();
  }
  store.SetDefault("data.mqApiEnable", "false");
  // The file values still hold "true" for this switch, so they are emptied to let the default
  // "false" count.
  store.SetFileValues({});
  rabbit::InitApi(rabbit::ReadApiSettings(store));
  EXPECT_EQ(rabbit::ApiClient, nullptr);
}

TEST(ManagementApi, CallsAgainstTheBroker) {
  auto api = Api();
  const std::string vhost = Env("TW_RABBIT_VHOST");
  auto ov = api->Overview();
  ASSERT_TRUE(ov.ok()) << ov.error().text();
  EXPECT_TRUE(ov->contains("rabbitmq_version"));
  for (auto r : {api->ListQueues(), api->ListQueues(vhost), api->ListExchanges(vhost), api->ListBindings(vhost),
                 api->ListConnections()}) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->is_array());
  }
  bool found = false;
  auto exchanges = api->ListExchanges(vhost);
  // RabbitMQ creates amq.topic in each vhost by itself, so it can be expected without any setup.
  for (auto& e : *exchanges) found |= e.value("name", "") == "amq.topic";
  EXPECT_TRUE(found);
  // Creating a client does not check the password; the refusal shows up at the first request, as
  // HTTP status 401 in the error text.
  auto wrong = rabbit::ManagementClient::New(api->Endpoint(), Env("TW_RABBIT_USER"), "wrong");
  ASSERT_TRUE(wrong.ok());
  auto denied = (*wrong)->Overview();
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().text().find("401"), std::string::npos) << denied.error().text();
}

}  // namespace
