// The controller: the program's one handler in the application frame. It
// owns the forwarding loop and answers the program's HTTP routes.
#pragma once

#include <memory>
#include <mutex>

#include "service/app/app.h"
#include "service/http/http.h"
#include "service/tools/context.h"

namespace tarnwick::controller {

class MqttClient : public svc::app::Handler {
 public:
  MqttClient();
  ~MqttClient() override;

  // Adds PUT /reload and POST /debug to the group.
  void RegisterRoute(svc::http::Group& group);
  void Start() override;
  void Stop() override;

  // Cancels the current cycle's context and starts a new one; answers
  // {"message":"重启成功"}.
  svc::http::Err reload(svc::http::Context& c);

  // The current cycle's context (for tests).
  svc::Context CurrentContext();

 private:
  std::mutex Mutex;  // guards Ctx and the client registry
  svc::Context Ctx;  // the context of the current cycle; Cancel is Ctx.Cancel()
};

std::unique_ptr<MqttClient> NewMqttClient();

}  // namespace tarnwick::controller
