// The controller: the program's one handler in the application frame. It
// owns the forwarding loop and answers the program's HTTP routes.
//
// The forwarding task runs cycles: list the "mqttClient" gateway records and
// make the running set equal to the list. A record that did not change
// keeps its client, its queue and its subscriptions; a new or changed one
// gets a client that connects in the background (its messages wait in its
// queue meanwhile) and replaces the old one, which is given a moment to
// send what it holds and then closed; a removed one is drained and closed
// the same way. New bus subscriptions are made before stale ones are
// dropped, so a reload loses nothing. A cycle lasts until its context is
// cancelled (reload or stop); a failed cycle (an unreadable record list, a
// record refused for bad fields, a failed bus subscription) keeps what it
// set up and is retried after 10 s.
//
// The controller owns the registry of outside clients (MqttClientMap, one
// MqttClientData per record in service) and the lock that guards it
// (Mutex). The names `MqttClient`, `Mutex`, `Ctx`, `CTXTIMEOUT`,
// `initMqttClient`, `gw`, `handler`, `MqttClientMap` and `MqttClientData`
// are the platform's own names for these parts; the others follow the
// project's style.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <future>
#include <map>

#include "service/app/app.h"
#include "service/gateway/gateway.h"
#include "service/http/http.h"
#include "service/mqtt/client.h"
#include "service/tools/context.h"
#include "service/tools/error.h"
#include "tarnwick/model/gateway.h"

namespace tarnwick::controller {

// The status page (status.html, built into the binary).
extern const char kStatusPage[];
extern const std::size_t kStatusPage_size;

// Connect time-out in seconds when a record gives none.
inline constexpr int64_t CTXTIMEOUT = 30;

// The address the client layer is given for a record's url: no "://" means
// tcp://, a leading ":" gets the host 127.0.0.1.
std::string BrokerUrl(const std::string& url);

// Builds an outside client with the program's options and connects it,
// waiting at most timeoutSeconds (1..300; 0 gives 30). The topic is not used.
svc::Result<std::shared_ptr<svc::mqtt::Client>> initMqttClient(const std::string& url, const std::string& topic,
                                                               const std::string& username,
                                                               const std::string& password,
                                                               const std::string& clientId, int64_t timeoutSeconds);

// Publishes and waits for completion (QoS 0: written; QoS 1/2: the
// broker's acknowledgement), at most until deadline.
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

  // Cancels the current cycle's context and starts a new one, which reads
  // the records again; answers {"message":"重启成功"}.
  svc::http::Err reload(svc::http::Context& c);
  // Renders a test reading with the record in the body and publishes it
  // once over a short-lived connection. At most forward.debugCalls run at
  // once; more are answered 503 at once.
  svc::http::Err debug(svc::http::Context& c);

  // Renders a record (body {"id": "<id of a record in service>"} or a whole
  // record) against the last message of one of its nodes, or against
  // "sample", and answers the topic and payload it would publish, without
  // publishing.
  svc::http::Err preview(svc::http::Context& c);

  // One cycle under ctx.
  svc::Error handler(const svc::Context& ctx);

  // The current cycle's context (for tests).
  svc::Context CurrentContext();

  // Bounds of the per-record queues and the other forwarding settings
  // (forward.*), read once from the settings.
  struct Settings {
    svc::gateway::Limits limits;
    std::chrono::seconds stop_drain{5};
    int debug_calls = 4;
  };
  static Settings ReadSettings();

 private:
  // Figures of the process and of every record in service, for the
  // status, metrics and health routes (tarnwick/http/controller/status.cpp).
  struct Figures;
  Figures Snapshot();
  std::string StatusJSON();
  std::string Metrics();
  // Why the service cannot serve now; empty when it can.
  std::string Unhealthy();

  // One record in service: an entry of the client registry.
  struct MqttClientData {
    std::string fingerprint;  // the record as listed: any change replaces it
    model::Gateway record;
    std::vector<std::string> uids;
    std::shared_ptr<svc::mqtt::Client> Client;  // its connected outside client
    std::shared_ptr<svc::gateway::Record> pipeline;
  };
  // Sets one record up: its client (connecting in the background unless
  // connect_later, then the caller starts it) and its pipeline.
  svc::Result<MqttClientData> gw(const model::Gateway& record, const std::vector<std::string>& uids, bool connect_later);
  // Stops delivering to a record, gives its queue until the drain time to
  // go out (on a thread of its own), then closes its client and, when
  // given, starts the client that replaces it.
  void retire(MqttClientData old, std::shared_ptr<svc::mqtt::Client> then_connect);
  void loop();

  std::mutex Mutex;  // guards Ctx and MqttClientMap
  svc::Context Ctx;  // the context of the current cycle; Cancel is Ctx.Cancel()
  // The registry of outside clients: every record in service by its ID.
  // The send callbacks hold their own client and never look it up here.
  std::map<std::string, MqttClientData> MqttClientMap;
  std::unique_ptr<svc::gateway::Gateway> gateway;
  Settings settings_;
  std::vector<std::future<void>> retiring_;
  std::atomic<int> debug_calls_{0};
  // The outcome of the last cycle's set-up.
  struct CycleState {
    bool done = false;  // a cycle has set up (possibly with errors)
    std::string error;  // its error; empty: everything set up
    std::chrono::system_clock::time_point at;
  };
  std::mutex cycle_mu_;
  CycleState cycle_;
  std::mutex rate_mu_;  // the bus's rate between two status calls
  std::chrono::steady_clock::time_point rate_at_ = std::chrono::steady_clock::now();
  uint64_t rate_in_ = 0;
  svc::Context life_;  // cancelled by Stop: ends the forwarding task
  std::thread task_;
  bool stopped_ = false;
};

std::unique_ptr<MqttClient> NewMqttClient();

}  // namespace tarnwick::controller
