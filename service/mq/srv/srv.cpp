#include "service/mq/srv/srv.h"

#include "service/mq/mqtt/mqtt.h"
#include "service/mq/rabbit/rabbit.h"
#include "service/tools/tools.h"

namespace svc::mq::srv {

std::string DataAction = "mqtt";

namespace {

// The platform MQTT client, or an error when it is not connected. The
// reference keeps it alive through a Close that runs during the call.
Result<std::shared_ptr<::svc::mqtt::Client>> MqttClient() {
  auto c = mqtt::CurrentClient();
  if (!c) return Error("MQTT 连接未开启");
  if (!c->IsConnected()) return Error("MQTT 连接未就绪");
  return c;
}

Result<std::shared_ptr<rabbit::Connection>> RabbitChannel() {
  auto c = rabbit::CurrentChannel();
  if (!c) return Error("RabbitMQ 连接未开启");
  return c;
}

// The hold of the delivery whose handler runs on this thread.
thread_local const std::shared_ptr<const void>* current_hold = nullptr;

}  // namespace

DeliveryHoldScope::DeliveryHoldScope(const std::shared_ptr<const void>& hold) : prev_(current_hold) {
  current_hold = &hold;
}
DeliveryHoldScope::~DeliveryHoldScope() { current_hold = prev_; }

std::shared_ptr<const void> CurrentDeliveryHold() { return current_hold ? *current_hold : nullptr; }

std::vector<Error> MQService::SubscribeUids(const std::vector<std::pair<std::string, Handler>>& subs) {
  std::vector<Error> errs;
  errs.reserve(subs.size());
  for (const auto& [uid, handler] : subs) {
    // After a failure the rest are not tried.
    errs.push_back(!errs.empty() && errs.back() ? errs.back() : SubscribeUid(uid, handler));
  }
  return errs;
}

std::vector<Error> MQService::UnSubUids(const std::vector<std::string>& uids) {
  std::vector<Error> errs;
  errs.reserve(uids.size());
  for (const auto& uid : uids) errs.push_back(UnSubUid(uid));
  return errs;
}

Error mqttService::Consume(const std::string& topic, Handler handler) {
  auto c = MqttClient();
  if (!c) return c.error();
  return (*c)->Subscribe(topic, 0, std::move(handler));
}

Error mqttService::Publish(const std::string& topic, std::string_view payload) {
  auto c = MqttClient();
  if (!c) return c.error();
  return (*c)->Publish(topic, payload, 0, false);
}

Error mqttService::UnSub(const std::string& topic) {
  auto c = MqttClient();
  if (!c) return c.error();
  return (*c)->Unsubscribe(topic);
}

Error mqttService::SubscribeUid(const std::string& uid, Handler handler) {
  return Consume(mqtt::Topic + uid, std::move(handler));
}

Error mqttService::UnSubUid(const std::string& uid) { return UnSub(mqtt::Topic + uid); }

std::vector<Error> mqttService::SubscribeUids(const std::vector<std::pair<std::string, Handler>>& subs) {
  auto c = MqttClient();
  if (!c) return std::vector<Error>(subs.size(), c.error());
  std::vector<std::pair<std::string, Handler>> topics;
  topics.reserve(subs.size());
  for (const auto& [uid, h] : subs) topics.emplace_back(mqtt::Topic + uid, h);
  return (*c)->SubscribeMany(topics, 0);
}

std::vector<Error> mqttService::UnSubUids(const std::vector<std::string>& uids) {
  auto c = MqttClient();
  if (!c) return std::vector<Error>(uids.size(), c.error());
  std::vector<std::string> topics;
  topics.reserve(uids.size());
  for (const auto& uid : uids) topics.push_back(mqtt::Topic + uid);
  return (*c)->UnsubscribeMany(topics);
}

Error rabbitService::Consume(const std::string& topic, Handler handler) {
  auto ch = RabbitChannel();
  if (!ch) return ch.error();
  auto q = (*ch)->QueueDeclare(queue, true, true, false);
  if (!q) return q.error();
  if (Error e = (*ch)->ExchangeDeclare(exchange, "topic", true, false, false)) return e;
  if (Error e = (*ch)->QueueBind(*q, exchange, topic)) return e;
  if (Error e = (*ch)->Qos(static_cast<uint16_t>(rabbit::Prefetch), 0, false)) return e;
  rabbit::ConsumeOptions o;
  // Acknowledged when the handler's copies of the hold are released: a
  // backlog waits in the broker instead of flooding the process.
  o.no_ack = false;
  // With a shared queue the broker may hand node A's data to node B's
  // consumer; attribute every delivery by its routing key instead.
  o.route_by_key = true;
  return (*ch)->Consume(*q, topic, std::move(o),
                        [h = std::move(handler)](const rabbit::Delivery& d) {
                          DeliveryHoldScope scope(d.hold);
                          h(d.routing_key, d.body);
                        });
}

Error rabbitService::Publish(const std::string& topic, std::string_view payload) {
  auto ch = RabbitChannel();
  if (!ch) return ch.error();
  return (*ch)->Publish(exchange, topic, payload, "text/plain", 1);
}

Error rabbitService::UnSub(const std::string& topic) {
  auto ch = RabbitChannel();
  if (!ch) return ch.error();
  return (*ch)->Cancel(topic);
}

Error rabbitService::SubscribeUid(const std::string& uid, Handler handler) {
  if (queue.empty()) return rabbitService(NewQueueName(), exchange).SubscribeUid(uid, std::move(handler));
  return Consume(rabbit::RoutingKey + uid, std::move(handler));
}

Error rabbitService::UnSubUid(const std::string& uid) { return UnSub(rabbit::RoutingKey + uid); }

std::string NewQueueName() { return "queue" + tools::GetRandomString(10); }

std::shared_ptr<MQService> DataService() {
  if (DataAction == "rabbit") return std::make_shared<rabbitService>(rabbit::Queue, kDataExchange);
  return std::make_shared<mqttService>();
}

Error DefaultRealtimeUidDataHandler(const std::string& uid, Handler handler) {
  return DataService()->SubscribeUid(uid, std::move(handler));
}

}  // namespace svc::mq::srv
