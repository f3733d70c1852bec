// The engines behind svc::mqtt::Client.
#pragma once

#include <memory>

#include "service/mqtt/client.h"

namespace svc::mqtt::internal {

// The protocol spoken by this library on the shared io_context: tcp, TLS
// and unix sockets.
Result<std::unique_ptr<Client>> NewNativeClient(Options opts, Address addr);

// Paho C async: ws and wss.
Result<std::unique_ptr<Client>> NewPahoClient(Options opts, Address addr);

// The public face of an engine: forwards every call to the engine's Impl
// (held by shared_ptr or unique_ptr) and disconnects on destruction.
template <typename ImplPtr>
class ForwardingClient final : public Client {
 public:
  explicit ForwardingClient(ImplPtr impl) : impl_(std::move(impl)) {}
  ~ForwardingClient() override { impl_->Disconnect(std::chrono::milliseconds(0)); }

  Error Connect() override { return impl_->Connect(); }
  void ConnectInBackground() override { impl_->ConnectInBackground(); }
  void PublishAsync(std::string topic, std::string payload, int qos, bool retain, PublishDone done) override {
    impl_->PublishAsync(std::move(topic), std::move(payload), qos, retain, std::move(done));
  }
  Error Publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                std::optional<Clock::time_point> deadline) override {
    return impl_->Publish(topic, payload, qos, retain, deadline);
  }
  bool PublishWaits(int qos) const override { return impl_->PublishWaits(qos); }
  Error Subscribe(const std::string& filter, int qos, MessageHandler handler) override {
    return impl_->Subscribe(filter, qos, std::move(handler));
  }
  Error Unsubscribe(const std::string& filter) override { return impl_->Unsubscribe(filter); }
  std::vector<Error> SubscribeMany(const std::vector<Subscription>& subs, int qos) override {
    if constexpr (requires { impl_->SubscribeMany(subs, qos); }) {
      return impl_->SubscribeMany(subs, qos);
    } else {
      return Client::SubscribeMany(subs, qos);
    }
  }
  std::vector<Error> UnsubscribeMany(const std::vector<std::string>& filters) override {
    if constexpr (requires { impl_->UnsubscribeMany(filters); }) {
      return impl_->UnsubscribeMany(filters);
    } else {
      return Client::UnsubscribeMany(filters);
    }
  }
  void Disconnect(std::chrono::milliseconds quiesce) override { impl_->Disconnect(quiesce); }
  bool IsConnected() const override { return impl_->IsConnected(); }

 private:
  ImplPtr impl_;
};

// Topic filter matching of MQTT 3.1.1 (+ and #); topics starting with $
// are not matched by a leading wildcard.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace svc::mqtt::internal
