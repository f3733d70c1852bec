// The process's connection to the platform's MQTT broker and the prefix of
// real-time data topics.
//
// This folder (service/mq/mqtt) is the platform bus over MQTT, beside the
// bus over RabbitMQ (service/mq/rabbit); the MQTT protocol itself is the
// client library in service/mqtt, which the outside brokers' clients use
// too.
//
// Init sets the connection during start-up and Close resets it at the end,
// both under a lock; tasks that may still run during Close (the engine's
// unsubscriptions) take it with CurrentClient. The loss of this connection
// ends the process.
//
// `Client` and `Topic` are the names every service of the platform uses for
// these; they are always written with their namespace (mq::mqtt::Client).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/config/config.h"
#include "service/mqtt/client.h"
#include "service/tools/error.h"

namespace svc::mq::mqtt {

// The mqtt.* settings Init reads.
struct Settings {
  bool enable = false;
  std::string host;
  int port = 1883;
  std::string username;
  std::string password;
  std::string topic;     // becomes Topic
  std::string clientId;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
};
Settings ReadSettings(const config::Store& store = config::Global());

// The connection: none until Init created it; stays none when mqtt.enable
// is off.
extern std::shared_ptr<::svc::mqtt::Client> Client;
// Client, read under the lock: the reference stays usable while it is
// held, even when Close runs meanwhile (calls then fail as closed).
std::shared_ptr<::svc::mqtt::Client> CurrentClient();
// Prefix of real-time data topics: "data/" until Init replaces it.
extern std::string Topic;

// "tcp://host:port".
std::string BrokerAddress(const Settings& s);

// Connects when enabled. A failure is logged as fatal ("MQTT 客户端创建错误:
// %s") and ends the process with status 1; so does a later loss of the
// connection ("MQTT Lost Handler错误: %s").
void Init();
void Init(const Settings& s);

// Disconnects Client, if any, allowing 250 ms for work in progress, and
// resets it.
void Close();

}  // namespace svc::mq::mqtt
