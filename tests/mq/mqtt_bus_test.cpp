// The platform MQTT connection and the message service over MQTT, against
// the test mosquitto.
#include <gtest/gtest.h>

#include "service/mq/mqtt/mqtt.h"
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

mq::mqtt::Settings PlatformSettings(const std::string& topic) {
  mq::mqtt::Settings s;
  s.enable = true;
  s.host = "127.0.0.1";
  s.port = std::stoi(Env("TW_MQTT_PORT"));
  s.topic = topic;
  s.clientId = Unique("tw-platform-");
  s.connect_timeout = 5s;
  return s;
}

// A second client playing the platform's data producer.
std::unique_ptr<svc::mqtt::Client> Producer() {
  svc::mqtt::Options o;
  o.url = "tcp://127.0.0.1:" + Env("TW_MQTT_PORT");
  o.client_id = Unique("tw-producer-");
  auto c = svc::mqtt::NewClient(o);
  EXPECT_TRUE(c.ok());
  EXPECT_FALSE((*c)->Connect());
  return std::move(c.value());
}

class PlatformMqtt : public ::testing::Test {
 protected:
  void TearDown() override {
    mq::mqtt::Close();
    mq::mqtt::Topic = "data/";
    mq::srv::DataAction = "mqtt";
  }
};

TEST_F(PlatformMqtt, DisabledMakesNoConnectionAndKeepsTheDefaultTopic) {
  auto s = PlatformSettings("telemetry");
  s.enable = false;
  mq::mqtt::Init(s);
  EXPECT_EQ(mq::mqtt::Client, nullptr);
  EXPECT_EQ(mq::mqtt::Topic, "data/");
  mq::mqtt::Close();  // nothing to disconnect
  // The selected bus is not connected: an error, not a crash.
  svc::Error err = mq::srv::DefaultRealtimeUidDataHandler("dev01", [](auto&, auto&) {});
  EXPECT_TRUE(err);
  EXPECT_TRUE(mq::srv::mqttService().Publish("data/dev01", "x"));
  EXPECT_TRUE(mq::srv::mqttService().UnSubUid("dev01"));
}

TEST_F(PlatformMqtt, BrokerAddressAndSettings) {
  svc::config::Store store;
  store.SetUseEnv(false);
  store.SetFileValues({{"mqtt.host", "broker.local"}});
  auto s = mq::mqtt::ReadSettings(store);
  EXPECT_EQ(mq::mqtt::BrokerAddress(s), "tcp://broker.local:1883");
  EXPECT_EQ(s.topic, "data/");
  EXPECT_FALSE(s.enable);
  // A fresh identifier per start (per store), in the canonical UUID form.
  auto other = mq::mqtt::ReadSettings(svc::config::Store());
  EXPECT_EQ(s.clientId.size(), 36u);
  EXPECT_NE(s.clientId, other.clientId);
}

// Subscribe per uid under the default and a custom prefix, receive garbage
// bytes unchanged with the topic they came on, publish through the
// service, unsubscribe.
TEST_F(PlatformMqtt, ConsumePublishUnsubscribePerUid) {
  for (const std::string& prefix : std::vector<std::string>{"data/", "telemetry"}) {
    SCOPED_TRACE(prefix);
    mq::mqtt::Init(PlatformSettings(prefix));
    ASSERT_NE(mq::mqtt::Client, nullptr);
    EXPECT_EQ(mq::mqtt::Topic, prefix);
    auto producer = Producer();
    const std::string uid = Unique("dev"), marker_uid = Unique("mark");
    Inbox in, marks;
    ASSERT_FALSE(mq::srv::DefaultRealtimeUidDataHandler(uid, [&](auto& t, auto& p) { in.Add(t, p); }));
    ASSERT_FALSE(mq::srv::DefaultRealtimeUidDataHandler(marker_uid, [&](auto& t, auto& p) { marks.Add(t, p); }));
    const std::string garbage("\xfe\x00{\"uid\":", 8);
    ASSERT_FALSE(producer->Publish(prefix + uid, garbage, 0, false));
    ASSERT_FALSE(mq::srv::mqttService().Publish(prefix + uid, "{\"nodeId\":\"n\"}"));
    ASSERT_TRUE(WaitFor([&] { return in.size() == 2; }));
    EXPECT_TRUE(in.Has(garbage));
    EXPECT_EQ(in.got[0].first, prefix + uid);

    ASSERT_FALSE(mq::srv::mqttService().UnSubUid(uid));
    ASSERT_FALSE(producer->Publish(prefix + uid, "late", 0, false));
    ASSERT_FALSE(producer->Publish(prefix + marker_uid, "mark", 0, false));
    ASSERT_TRUE(WaitFor([&] { return marks.size() == 1; }));
    EXPECT_EQ(in.size(), 2u) << "a message arrived after UnSubUid";
    mq::mqtt::Close();
    EXPECT_EQ(mq::mqtt::Client, nullptr);
  }
}

// The service stops while the engine still unsubscribes nodes: calls
// made during the close fail or succeed, calls after it fail, and none
// uses the connection Close frees.
TEST_F(PlatformMqtt, CloseWhileTasksUseTheService) {
  mq::mqtt::Init(PlatformSettings("data/"));
  ASSERT_NE(mq::mqtt::Client, nullptr);
  auto after = twtest::CallsAcrossClose([] { return mq::srv::mqttService().UnSubUid("dev01"); }, [] { mq::mqtt::Close(); });
  for (const auto& e : after) EXPECT_TRUE(e);
  EXPECT_EQ(mq::mqtt::Client, nullptr);
}

TEST_F(PlatformMqtt, CredentialsWithSpecialCharacters) {
  auto s = PlatformSettings("data/");
  s.port = std::stoi(Env("TW_MQTT_AUTH_PORT"));
  s.username = Env("TW_MQTT_USER");
  s.password = Env("TW_MQTT_PASS");
  mq::mqtt::Init(s);
  ASSERT_NE(mq::mqtt::Client, nullptr);
  EXPECT_TRUE(mq::mqtt::Client->IsConnected());
}

TEST(PlatformMqttFatal, UnreachableBrokerEndsTheProcessWithinTheTimeout) {
  twtest::Probe p({"mqtt", "127.0.0.1", std::to_string(twtest::FreePort()), "2000"});
  EXPECT_EQ(p.WaitExit(10s), 1) << p.Output();
  EXPECT_NE(p.Output().find("MQTT 客户端创建错误: "), std::string::npos) << p.Output();
  EXPECT_EQ(p.Output().find("ready"), std::string::npos);
}

TEST(PlatformMqttFatal, LostConnectionEndsTheProcess) {
  twtest::PrivateBroker broker;
  ASSERT_TRUE(broker.Start());
  twtest::Probe p({"mqtt", "127.0.0.1", std::to_string(broker.port()), "2000"});
  ASSERT_TRUE(p.WaitReady()) << p.Output();
  broker.Stop();
  EXPECT_EQ(p.WaitExit(10s), 1) << p.Output();
  EXPECT_NE(p.Output().find("MQTT Lost Handler错误: "), std::string::npos) << p.Output();
}

TEST(DataAction, OnlyTheExactValueRabbitSelectsRabbitMQ) {
  // Neither bus is open, so the error names the bus that was chosen.
  struct Case {
    const char* action;
    bool rabbit;
  } cases[] = {{"rabbit", true}, {"Rabbit", false}, {"RABBIT", false}, {"mqtt", false}, {"", false},
               {"amqp", false}};
  for (const auto& c : cases) {
    mq::srv::DataAction = c.action;
    svc::Error err = mq::srv::DefaultRealtimeUidDataHandler("dev01", [](auto&, auto&) {});
    ASSERT_TRUE(err) << c.action;
    EXPECT_EQ(err.text().find("RabbitMQ") != std::string::npos, c.rabbit) << c.action << ": " << err.text();
  }
  mq::srv::DataAction = "mqtt";
}

}  // namespace
