// One AMQP 0-9-1 connection with one channel, on rabbitmq-c.
//
// rabbitmq-c is synchronous and not thread-safe, so the connection and its
// channel belong to one owner thread. Every operation (declarations,
// bindings, qos, consume, cancel, publish, close) is handed to that thread
// and the caller waits for its outcome. The owner thread also reads the
// socket and hands each delivery to its consumer's own serial delivery
// task: one consumer's messages are handled one at a time in arrival order,
// different consumers' in parallel, on a shared pool (no thread per
// consumer or per message).
//
// When the broker or the network closes the connection, or the broker
// closes the channel (for example after a conflicting declaration), every
// consumer's delivery stream ends and every later operation fails with the
// error that closed it. Nothing reopens the connection.
//
// Thread safety: every member function may be called from any thread
// except the owner thread itself; delivery handlers run on the pool and may
// call them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/tools/error.h"

namespace svc::mq::rabbit {

struct Delivery {
  std::string consumer_tag;
  std::string exchange;
  std::string routing_key;
  std::string body;
  // For a consumer without no_ack: the delivery is acknowledged once the
  // last copy of this is released (keep a copy while the message is not yet
  // taken care of). Empty with no_ack.
  std::shared_ptr<const void> hold;
};

struct ConsumeOptions {
  // false: manual acknowledgement through Delivery::hold; with a prefetch
  // window (Qos) the broker then sends a consumer no more than that many
  // deliveries not yet released, and a backlog waits in the broker.
  bool no_ack = true;
  bool exclusive = false;
  // Several consumers may share one queue, each bound with the routing key
  // equal to its consumer tag. The broker hands a delivery to any of them;
  // with this set a delivery goes to the consumer of the queue whose tag
  // equals its routing key, and is dropped when that consumer is gone.
  bool route_by_key = false;
  // Called once on the delivery task after the last delivery, when the
  // stream ends (cancel, channel or connection closed).
  std::function<void()> on_end;
};

struct ConnectOptions {
  std::string host;
  int port = 5672;
  std::string username;
  std::string password;
  std::string vhost = "/";
  int heartbeat_seconds = 10;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Shown by the broker's management for this connection when not empty.
  std::string connection_name;
};

class Connection {
 public:
  // Connects and logs in (no channel yet).
  static Result<std::shared_ptr<Connection>> Open(const ConnectOptions& opts);
  ~Connection();

  // Opens the one channel all other operations use.
  Error OpenChannel();

  // Returns the queue's name as the broker knows it.
  Result<std::string> QueueDeclare(const std::string& name, bool durable, bool auto_delete, bool exclusive);
  Error ExchangeDeclare(const std::string& name, const std::string& kind, bool durable, bool auto_delete,
                        bool internal);
  Error QueueBind(const std::string& queue, const std::string& exchange, const std::string& key);
  Error Qos(uint16_t prefetch_count, uint32_t prefetch_size, bool global);
  // Starts a consumer (waiting for the broker's consume-ok).
  Error Consume(const std::string& queue, const std::string& tag, ConsumeOptions opts,
                std::function<void(const Delivery&)> handler);
  // Cancels a consumer without waiting for the broker's reply; its stream
  // ends at once.
  Error Cancel(const std::string& tag);
  // Publishes with mandatory and immediate off; no publisher confirmation.
  Error Publish(const std::string& exchange, const std::string& key, std::string_view body,
                const std::string& content_type, uint8_t delivery_mode);

  Error CloseChannel();
  Error CloseConnection();
  // True once the connection is closed, by us or by the broker.
  bool IsClosed() const;

  class Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace svc::mq::rabbit
