// The controller: the program's one handler in the application frame. It
// owns the forwarding loop and answers the program's HTTP routes.
//
// The forwarding task runs cycles: list the "mqttClient" gateway records,
// connect one outside client per record, register each record with the data
// engine and subscribe all their nodes. A cycle lasts until its context is
// cancelled (reload or stop). A failed cycle is torn down like a reload and
// retried after 10 s; a cancelled one is followed by a new cycle after 1 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/app/app.h"
#include "service/gateway/gateway.h"
#include "service/http/http.h"
#include "service/mqtt/client.h"
#include "service/tools/context.h"
#include "service/tools/error.h"
#include "tarnwick/model/gateway.h"

namespace tarnwick::controller {

// Connect time-out in seconds when a record gives none.
inline constexpr int64_t CTXTIMEOUT = 30;

// The address the client layer is given for a record's url: no "://" means
// tcp://, a leading ":" gets the host 127.0.0.1.
std::string BrokerUrl(const std::string& url);

// Builds an outside client with the program's options and connects it,
// waiting at most timeoutSeconds. The topic is not used.
svc::Result<std::shared_ptr<svc::mqtt::Client>> initMqttClient(const std::string& url, const std::string& topic,
                                                               const std::string& username,
                                                               const std::string& password,
                                                               const std::string& clientId, int64_t timeoutSeconds);

// Publishes and waits for completion (QoS 1/2: the broker's acknowledgement),
// at most until deadline.
svc::Error Send(svc::mqtt::Client& client, int64_t qos, const std::string& topic, const std::string& buf,
                std::chrono::steady_clock::time_point deadline);

// Disconnects at once; logs "关闭mqtt client". Nothing for a null client.
void Close(const std::shared_ptr<svc::mqtt::Client>& client);

class MqttClient : public svc::app::Handler {
 public:
  explicit MqttClient(std::unique_ptr<svc::gateway::Gateway> gateway);
  ~MqttClient() override;

  // Adds PUT /reload and POST /debug to the group.
  void RegisterRoute(svc::http::Group& group);
  void Start() override;
  void Stop() override;

  // Closes every registered client, cancels the current cycle's context
  // and starts a new one; answers {"message":"重启成功"}.
  svc::http::Err reload(svc::http::Context& c);
  // Renders a test reading with the record in the body and publishes it
  // once over a short-lived connection.
  svc::http::Err debug(svc::http::Context& c);

  // One cycle under ctx.
  svc::Error handler(const svc::Context& ctx);

  // The current cycle's context (for tests).
  svc::Context CurrentContext();

 private:
  void gw(const svc::Context& ctx, const model::Gateway& record, const std::vector<std::string>& uids);
  // Closes the registry's clients, empties it, cancels and renews Ctx.
  void resetLocked();
  void loop();

  std::mutex Mutex;  // guards Ctx and the client registry
  svc::Context Ctx;  // the context of the current cycle; Cancel is Ctx.Cancel()
  std::unique_ptr<svc::gateway::Gateway> gateway;
  svc::Context life_;  // cancelled by Stop: ends the forwarding task
  std::thread task_;
};

std::unique_ptr<MqttClient> NewMqttClient();

}  // namespace tarnwick::controller
