#include "tarnwick/http/controller/controller.h"

#include "service/logger/logger.h"

namespace tarnwick::controller {

MqttClient::MqttClient() = default;
MqttClient::~MqttClient() = default;

std::unique_ptr<MqttClient> NewMqttClient() { return std::make_unique<MqttClient>(); }

void MqttClient::RegisterRoute(svc::http::Group& group) {
  group.PUT("/reload", [this](svc::http::Context& c) { return reload(c); });
}

void MqttClient::Start() {}

void MqttClient::Stop() {
  std::lock_guard<std::mutex> lk(Mutex);
  Ctx.Cancel();
}

svc::Context MqttClient::CurrentContext() {
  std::lock_guard<std::mutex> lk(Mutex);
  return Ctx;
}

svc::http::Err MqttClient::reload(svc::http::Context& c) {
  {
    std::lock_guard<std::mutex> lk(Mutex);
    Ctx.Cancel();
    Ctx = svc::Context();
  }
  return c.JSON(200, "{\"message\":\"重启成功\"}");
}

}  // namespace tarnwick::controller
