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
// The program registers each record with AddRecord (see record.h): the
// bus's thread only decodes a message and offers it to the records that
// want it; rendering and sending run on each record's strand on the
// engine's worker pool, so a record waiting for its broker never holds up
// another. Interval jobs only trigger a record's tick. SyncNodes keeps the
// bus subscriptions equal to the nodes the records want, subscribing new
// nodes before dropping old ones; unsubscriptions run on one watcher
// thread of the engine. The destructor stops the pool and joins it.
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

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <set>
#include <unordered_map>

#include "service/api/client.h"
#include "service/cron/scheduler.h"
#include "service/gateway/record.h"
#include "service/mq/srv/srv.h"
#include "service/pubsub/publisher.h"
#include "service/tools/context.h"
#include "service/tools/error.h"

namespace svc::gateway {

// Takes one rendered outgoing message; the engine waits for it to return.
using DataHandlerFunc = std::function<void(const std::string& buf)>;

// What came in from the bus: every message, and those that did not decode.
struct BusStats {
  std::atomic<uint64_t> in{0};
  std::atomic<uint64_t> malformed{0};
};

// The last message the bus brought for one node.
class LastSeen {
 public:
  void Keep(std::shared_ptr<const model::DataMessage> m) {
    std::lock_guard lk(mu_);
    m.swap(msg_);  // the older one goes outside the lock
  }
  std::shared_ptr<const model::DataMessage> Get() const {
    std::lock_guard lk(mu_);
    return msg_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const model::DataMessage> msg_;
};

struct EngineOptions {
  // Threads of the pool that renders and sends for every record; 0: the
  // number of cores, at least 4.
  unsigned workers = 0;
  // Optional: a context of short, never-waiting work (the MQTT clients' io
  // thread). RealData records without a template whose sender never waits
  // run there instead of on the pool.
  std::shared_ptr<boost::asio::io_context> io;
};

class Gateway {
 public:
  // timeout and bufferLen configure the publisher's queues (wait per full
  // queue, queue size), which only subscribers with a reading thread of
  // their own use: the records take messages through a sink. The scheduler
  // and the worker pool are started here.
  // bus: the platform's data service, which the engine subscribes nodes on.
  Gateway(std::shared_ptr<api::Client> apiClient, std::shared_ptr<mq::srv::MQService> bus,
          std::chrono::nanoseconds timeout, size_t bufferLen,
          cron::Options schedulerOptions = {}, EngineOptions engineOptions = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // All gateway records of a type, decoded into result.
  Error FindGateway(const std::string& gatewayType, api::Holder result);

  // Subscribes every uid (distinct) on the bus, in batches, until ctx is
  // cancelled; the first failure is returned and the later batches are
  // not tried (those of the failing batch that did subscribe stay until
  // ctx is cancelled).
  Error ReceiveMQ(const Context& ctx, const std::vector<std::string>& uids);

  // Registers one record: a realData record gets every message of the
  // uids, an interval record (cfg.real_data false) collects the latest
  // reading per uid|tag and renders them every interval seconds (at least
  // 1). The record is live until RemoveRecord.
  Result<std::shared_ptr<Record>> AddRecord(const std::vector<std::string>& uids, RecordConfig cfg, int64_t interval,
                                            SendFn send);
  // Stops delivering to the record (its queue stays for Drain). Idempotent.
  void RemoveRecord(const std::shared_ptr<Record>& record);

  // Makes the bus subscriptions equal to uids: subscribes those not yet
  // subscribed (in batches), then queues the
  // unsubscription of those no longer wanted. Returns the first failure;
  // failed nodes are tried again at the next call.
  Error SyncNodes(const std::vector<std::string>& uids);

  // Registers one record until ctx is cancelled through a blocking handler
  // run on the worker pool (AddRecord with a sender that calls handler and
  // reports success). messageType "realData" renders every message, anything
  // else renders the latest readings every interval seconds.
  void GatewayReceiveData(const Context& ctx, const std::vector<std::string>& uids, const std::string& gatewayName,
                          const std::string& templateText, const std::string& messageType, int64_t interval,
                          DataHandlerFunc handler);

  // Stops the scheduler: no further interval run starts. Waits (at most
  // 5 s) for the unsubscriptions of cancelled cycles still queued.
  void Stop();

  pubsub::Publisher& publisher() { return *p; }
  const BusStats& bus_stats() const { return *bus_stats_; }
  // The last message the bus brought for uid since it was first subscribed
  // (for previews); none when it brought none.
  std::shared_ptr<const model::DataMessage> LastMessage(const std::string& uid) const;
  cron::Scheduler& scheduler() { return *c; }

 private:
  struct Watcher;

  std::shared_ptr<api::Client> apiClient;
  // Shared with the bus handlers, which may outlive the engine when a
  // cycle's context is never cancelled; a closed publisher drops messages.
  std::shared_ptr<pubsub::Publisher> p;
  std::shared_ptr<mq::srv::MQService> bus_;
  std::shared_ptr<Watcher> watcher_;
  Error Subscribe(const std::vector<std::string>& uids, std::set<std::string>* done);

  struct Registered {
    std::shared_ptr<pubsub::Subscriber> sub;
    std::optional<cron::EntryID> job;
  };
  mutable std::mutex mu_;  // guards records_, nodes_ and last_seen_
  std::unordered_map<const Record*, Registered> records_;
  std::set<std::string> nodes_;  // subscribed on the bus
  std::mutex sync_mu_;           // one SyncNodes at a time

  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>();
  std::shared_ptr<boost::asio::io_context> light_io_;  // EngineOptions::io
  std::shared_ptr<BusStats> bus_stats_ = std::make_shared<BusStats>();
  std::unordered_map<std::string, std::shared_ptr<LastSeen>> last_seen_;  // by uid, under mu_
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::shared_ptr<cron::Scheduler> c;  // destroyed first: no job runs after
};

// The engine the program uses: its own API client from the settings, the
// bus in use (mq::srv::DataService).
std::unique_ptr<Gateway> NewGateway(std::chrono::nanoseconds timeout, size_t bufferLen, EngineOptions engineOptions = {});

}  // namespace svc::gateway
