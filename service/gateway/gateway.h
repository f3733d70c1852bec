// The real-time data engine: subscribes nodes on the platform bus, fans
// their decoded messages out to the registered gateway records, renders them
// (per message or per interval batch) and hands the bytes to each record's
// callback.
//
//   auto g = NewGateway(100ms, 10);
//   g->FindGateway("mqttClient", records);
//   g->GatewayReceiveData(ctx, uids, name, tmpl, "realData", 0, send);  // per record
//   g->ReceiveMQ(ctx, allUids);                                       // once per cycle
//   ctx.Cancel();   // ends the records' tasks, their jobs and the subscriptions
//
// Threads: none per record. A record's messages are handled one at a time,
// in order: right on the bus's thread while that needs no waiting (storing
// an interval reading; a send for which the record's ready function says
// it returns at once), otherwise queued and handled by a run on the
// engine's pool, which starts a thread only when none is idle, so a record
// waiting for its broker never holds up another. Interval jobs run on the
// scheduler's pool; unsubscriptions run on one watcher thread of the
// engine. The destructor closes every record's queue and joins all of them.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/api/client.h"
#include "service/cron/scheduler.h"
#include "service/mq/srv/srv.h"
#include "service/pubsub/publisher.h"
#include "service/tools/context.h"
#include "service/tools/error.h"

namespace svc::gateway {

namespace internal {
class TaskPool;
}

// Takes one rendered outgoing message; the engine waits for it to return.
using DataHandlerFunc = std::function<void(const std::string& buf)>;
// Whether the handler, called now, would return without waiting (for the
// network); asked right before the handler runs, on the same thread.
using ReadyFunc = std::function<bool()>;

// How the engine reaches one node's real-time data on the platform bus.
struct Bus {
  std::function<Error(const std::string& uid, mq::srv::Handler handler)> subscribe;
  std::function<Error(const std::string& uid)> unsubscribe;
  // Optional: the same for many nodes in one go, one result per node in
  // order (the MQTT bus: one round trip instead of one per node).
  std::function<std::vector<Error>(const std::vector<std::pair<std::string, mq::srv::Handler>>& subs)>
      subscribe_many;
  std::function<std::vector<Error>(const std::vector<std::string>& uids)> unsubscribe_many;
};
// The bus in use (mq::srv::DataAction): DefaultRealtimeUidDataHandler to
// subscribe, the service's UnSubUid to unsubscribe.
Bus DefaultBus();
// A given message service: Consume on mq::mqtt::Topic + uid, UnSubUid.
Bus BusOf(std::shared_ptr<mq::srv::MQService> service);

class Gateway {
 public:
  // timeout and bufferLen configure the publisher (wait per full queue,
  // queue size). The scheduler is started here.
  Gateway(std::shared_ptr<api::Client> apiClient, Bus bus, std::chrono::nanoseconds timeout, size_t bufferLen,
          cron::Options schedulerOptions = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // All gateway records of a type, decoded into result.
  Error FindGateway(const std::string& gatewayType, api::Holder result);

  // Subscribes every uid (distinct) on the bus until ctx is cancelled; the
  // first failure is returned and the remaining uids are not subscribed.
  // (A bus with subscribe_many takes the uids in batches: those of the
  // failing batch that did subscribe stay until ctx is cancelled.)
  Error ReceiveMQ(const Context& ctx, const std::vector<std::string>& uids);

  // Registers one record until ctx is cancelled: messageType "realData"
  // renders every message of the uids, anything else collects the latest
  // reading per uid|tag and renders them every interval seconds. With
  // ready, a realData message is rendered and handed over on the bus's
  // thread whenever ready answers true; without it, always on the pool.
  void GatewayReceiveData(const Context& ctx, const std::vector<std::string>& uids, const std::string& gatewayName,
                          const std::string& templateText, const std::string& messageType, int64_t interval,
                          DataHandlerFunc handler, ReadyFunc ready = nullptr);

  // Stops the scheduler: no further interval run starts. Waits (at most
  // 5 s) for the unsubscriptions of cancelled cycles still queued.
  void Stop();

  pubsub::Publisher& publisher() { return *p; }
  cron::Scheduler& scheduler() { return *c; }

 private:
  struct Watcher;

  std::shared_ptr<api::Client> apiClient;
  // Shared with the bus handlers, which may outlive the engine when a
  // cycle's context is never cancelled; a closed publisher drops messages.
  std::shared_ptr<pubsub::Publisher> p;
  Bus bus_;
  std::shared_ptr<Watcher> watcher_;
  // Runs the records' queued messages; shared with their subscriptions,
  // which may outlive the engine.
  std::shared_ptr<internal::TaskPool> pool_;
  std::shared_ptr<cron::Scheduler> c;  // destroyed first: no job runs after
};

// The engine the program uses: its own API client from the settings, the
// bus in use.
std::unique_ptr<Gateway> NewGateway(std::chrono::nanoseconds timeout, size_t bufferLen);

}  // namespace svc::gateway
