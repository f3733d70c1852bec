// The process's RabbitMQ connection: one AMQP connection with one channel,
// the routing-key prefix and shared queue name of real-time data, and the
// management API client.
//
// The handles are written by Init/InitApi during start-up, before any task
// that reads them starts; Close resets Channel at the end under a lock, so
// tasks that may still run then take it with CurrentChannel.
//
// The handles' names (`Channel`, `RoutingKey`, `Queue`, `Prefetch`,
// `ApiClient`) are the ones every service of the platform uses; they are
// always written with their namespace (rabbit::Channel).
#pragma once

#include <memory>
#include <string>

#include "service/config/config.h"
#include "service/mq/rabbit/api.h"
#include "service/mq/rabbit/connection.h"
#include "service/tools/error.h"

namespace svc::mq::rabbit {

// The rabbit.* settings Init reads.
struct Settings {
  bool enable = false;
  std::string host;
  int port = 5672;
  std::string username;
  std::string password;
  std::string vhost;       // empty: the broker's default virtual host "/"
  std::string queue;       // becomes Queue
  std::string routingKey;  // becomes RoutingKey
  int prefetch = 100;      // becomes Prefetch (rabbit.prefetch, 1..65535)
};
Settings ReadSettings(const config::Store& store = config::Global());

// The settings InitApi reads: data.mqApiEnable, data.action and the host,
// API port and credentials of the broker data.action names.
struct ApiSettings {
  bool enable = false;
  std::string action;
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
};
ApiSettings ReadApiSettings(const config::Store& store = config::Global());

// The connection and its one channel (the same object): none until Init
// opened them, and stays none when rabbit.enable is off.
extern std::shared_ptr<Connection> Channel;
// Channel, read under the lock: the reference stays usable while it is
// held, even when Close runs meanwhile (calls then fail as closed).
std::shared_ptr<Connection> CurrentChannel();
// Prefix of real-time data routing keys: "data." until Init replaces it.
extern std::string RoutingKey;
// Shared queue for node subscriptions: empty until Init replaces it.
extern std::string Queue;
// Deliveries a node's consumer may hold before the broker waits for their
// release (the prefetch window; see srv::CurrentDeliveryHold).
extern int Prefetch;
// The management API client, none unless InitApi created it.
extern std::shared_ptr<ManagementClient> ApiClient;

// "amqp://user:password@host:port/vhost" with user, password and virtual
// host percent-encoded, so any character in them is safe.
std::string AmqpUrl(const std::string& user, const std::string& password, const std::string& host, int port,
                    const std::string& vhost);

// Opens the connection and the channel when enabled; a failure is logged
// as fatal ("Rabbit客户端创建错误: %s" / "Rabbit Channel创建错误: %s") and
// ends the process with status 1.
void Init();
void Init(const Settings& s);
// Like Init(s) but returns the failure instead of ending the process.
Error Open(const Settings& s);

// Creates the management API client when enabled; an invalid endpoint ends
// the process ("Rabbit Api 客户端创建错误: %s").
void InitApi();
void InitApi(const ApiSettings& s);

// Closes the channel and the connection if they are open; failures are
// logged at error level and stop goes on. Resets the handles.
void Close();

}  // namespace svc::mq::rabbit
