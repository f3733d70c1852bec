// The bus-neutral message service: the platform's real-time data travels
// either over its MQTT broker or over RabbitMQ, picked per deployment by
// DataAction; DataService is the service that choice names. These names,
// `MQService` and its operations (`SubscribeUid`, `UnSubUid`, ...) are the
// ones every service of the platform uses.
//
// Node U's data is addressed by the plain concatenation of a prefix and U:
// the MQTT topic mqtt::Topic + U, or the routing key rabbit::RoutingKey + U
// on the topic exchange "data" (also the consumer tag of U's consumer).
// Callers name nodes by uid (SubscribeUid, UnSubUid and their batches);
// each service maps a uid to its own topic or routing key.
//
// Thread safety: every operation may be called from any thread; the
// services hold no state of their own beyond their names.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/tools/error.h"

namespace svc::mq::srv {

// Receives the topic (MQTT) or routing key (RabbitMQ) of a message and its
// payload bytes, unchanged; whatever it does with bad payloads is its own
// affair.
using Handler = std::function<void(const std::string& topic, const std::string& payload)>;

class MQService {
 public:
  virtual ~MQService() = default;
  // Subscribes to the topic (MQTT) or binds and consumes the routing key
  // (RabbitMQ), calling handler for every message.
  virtual Error Consume(const std::string& topic, Handler handler) = 0;
  virtual Error Publish(const std::string& topic, std::string_view payload) = 0;
  // Ends one subscription (RabbitMQ: the consumer tag).
  virtual Error UnSub(const std::string& topic) = 0;
  // Subscribes to / ends the subscription to one node's real-time data.
  virtual Error SubscribeUid(const std::string& uid, Handler handler) = 0;
  virtual Error UnSubUid(const std::string& uid) = 0;
  // The same for many nodes, one result per uid in order. Here one node
  // at a time: subscribing stops at the first failure (the uids after it
  // are not tried and get that error); unsubscribing tries every uid.
  virtual std::vector<Error> SubscribeUids(const std::vector<std::pair<std::string, Handler>>& subs);
  virtual std::vector<Error> UnSubUids(const std::vector<std::string>& uids);
};

// On the platform MQTT client (mq::mqtt::Client). Its handlers run on the
// client's io thread, one at a time in arrival order: a handler must not
// wait (see svc::mqtt::Options::inline_handlers).
class mqttService final : public MQService {
 public:
  Error Consume(const std::string& topic, Handler handler) override;
  Error Publish(const std::string& topic, std::string_view payload) override;
  Error UnSub(const std::string& topic) override;
  Error SubscribeUid(const std::string& uid, Handler handler) override;
  Error UnSubUid(const std::string& uid) override;
  // One round trip per batch; every uid of it is tried.
  std::vector<Error> SubscribeUids(const std::vector<std::pair<std::string, Handler>>& subs) override;
  std::vector<Error> UnSubUids(const std::vector<std::string>& uids) override;
};

// On the process's AMQP channel (mq::rabbit::Channel). Each Consume gets a
// serial delivery task: one node's messages are handled one at a time, in
// arrival order. SubscribeUid consumes through queue, or through a new
// queue of its own per node when queue is empty.
class rabbitService final : public MQService {
 public:
  rabbitService(std::string queue, std::string exchange) : queue(std::move(queue)), exchange(std::move(exchange)) {}
  Error Consume(const std::string& topic, Handler handler) override;
  Error Publish(const std::string& topic, std::string_view payload) override;
  Error UnSub(const std::string& topic) override;
  Error SubscribeUid(const std::string& uid, Handler handler) override;
  Error UnSubUid(const std::string& uid) override;

  std::string queue;
  std::string exchange;
};

// On RabbitMQ, inside a Handler: the hold of the delivery being handled
// (see rabbit::Delivery::hold). The delivery is acknowledged once every
// copy is released; a consumer holds at most rabbit::Prefetch deliveries,
// and the rest of a backlog waits in the broker. Keep a copy for as long as
// the message is not yet taken care of. Empty on MQTT, whose broker cannot
// be held back, and outside a handler.
std::shared_ptr<const void> CurrentDeliveryHold();
// Makes hold the current delivery's hold on this thread while it lives
// (set by the bus around each handler call).
class DeliveryHoldScope {
 public:
  explicit DeliveryHoldScope(const std::shared_ptr<const void>& hold);
  ~DeliveryHoldScope();
  DeliveryHoldScope(const DeliveryHoldScope&) = delete;
  DeliveryHoldScope& operator=(const DeliveryHoldScope&) = delete;

 private:
  const std::shared_ptr<const void>* prev_;
};

// The bus in use: only the exact value "rabbit" selects RabbitMQ. Set once
// at start-up from data.action.
extern std::string DataAction;

// The exchange real-time data is published on.
inline constexpr char kDataExchange[] = "data";

// "queue" followed by 10 random characters of [0-9a-zA-Z].
std::string NewQueueName();

// The service of the bus in use: RabbitMQ through rabbit::Queue on the
// exchange "data" when DataAction is "rabbit", else the platform MQTT
// client. Call after start-up has set DataAction and rabbit::Queue.
std::shared_ptr<MQService> DataService();

// Subscribes to the real-time data of node uid on the bus in use
// (DataService()->SubscribeUid).
Error DefaultRealtimeUidDataHandler(const std::string& uid, Handler handler);

}  // namespace svc::mq::srv
