// The controller: the program's one handler in the application frame. It
// owns the forwarding loop and answers the program's HTTP routes.
#pragma once

#include <memory>
#include <mutex>

#include "service/app/app.h"
#include "service/http/http.h"

namespace tarnwick::controller {

class MqttClient : public svc::app::Handler {
 public:
  MqttClient();
  ~MqttClient() override;

  // Adds PUT /reload and POST /debug to the group.
  void RegisterRoute(svc::http::Group& group);
  void Start() override;
  void Stop() override;

  svc::http::Err reload(svc::http::Context& c);

 private:
  std::mutex Mutex;  // guards the cycle's context and the client registry
};

std::unique_ptr<MqttClient> NewMqttClient();

}  // namespace tarnwick::controller
