#include "service/mq/mqtt/mqtt.h"

#include <mutex>

#include "service/logger/logger.h"

namespace svc::mq::mqtt {

std::shared_ptr<::svc::mqtt::Client> Client;
std::string Topic = "data/";

namespace {
std::mutex g_client_mu;  // guards Client
}  // namespace

std::shared_ptr<::svc::mqtt::Client> CurrentClient() {
  std::lock_guard lk(g_client_mu);
  return Client;
}

Settings ReadSettings(const config::Store& store) {
  Settings s;
  s.enable = store.GetBool("mqtt.enable");
  s.host = store.GetString("mqtt.host");
  s.port = static_cast<int>(store.GetInt("mqtt.port"));
  s.username = store.GetString("mqtt.username");
  s.password = store.GetString("mqtt.password");
  s.topic = store.GetString("mqtt.topic");
  s.clientId = store.GetString("mqtt.clientId");
  return s;
}

std::string BrokerAddress(const Settings& s) { return Sprintf("tcp://%s:%d", s.host, s.port); }

void Init() { Init(ReadSettings()); }

void Init(const Settings& s) {
  if (!s.enable) return;
  Topic = s.topic;
  ::svc::mqtt::Options o;
  o.url = BrokerAddress(s);
  o.client_id = s.clientId;
  o.username = s.username;
  o.password = s.password;
  o.keep_alive = std::chrono::seconds(60);
  o.connect_timeout = s.connect_timeout;
  o.auto_reconnect = true;
  // The data engine's handler only decodes and queues (it never waits), so
  // it runs on the io thread without a hand-over per message.
  o.inline_handlers = true;
  o.on_connection_lost = [](const Error& err) { logger::Fatalf("MQTT Lost Handler错误: %s", err.text()); };
  auto c = ::svc::mqtt::NewClient(std::move(o));
  if (!c) logger::Fatalf("MQTT 客户端创建错误: %s", c.error().text());
  std::shared_ptr<::svc::mqtt::Client> client = std::move(c.value());
  {
    std::lock_guard lk(g_client_mu);
    Client = client;
  }
  if (Error err = client->Connect()) logger::Fatalf("MQTT 客户端创建错误: %s", err.text());
}

void Close() {
  auto client = CurrentClient();
  if (!client) return;
  client->Disconnect(std::chrono::milliseconds(250));
  // Tasks still holding the client keep it alive; their calls fail.
  std::lock_guard lk(g_client_mu);
  if (Client == client) Client.reset();
}

}  // namespace svc::mq::mqtt
