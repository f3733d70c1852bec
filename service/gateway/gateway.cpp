#include "service/gateway/gateway.h"

#include "service/gateway/internal/reading_cache.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/model/data_message.h"
#include "service/template/template.h"
#include "service/template/value.h"
#include "service/tools/format.h"

namespace svc::gateway {

// How many nodes one batch of subscriptions or unsubscriptions takes: one
// round trip each, and short enough not to hold up the bus's thread.
constexpr size_t kBusBatch = 1000;

// Unsubscribes the nodes of cancelled cycles (in batches) on a thread of
// its own so that a reload never waits for the bus.
struct Gateway::Watcher {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  size_t busy = 0;  // queued or being unsubscribed
  bool stop = false;
  std::thread thread;

  void Push(const std::string& uid) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stop) return;
      queue.push_back(uid);
      ++busy;
    }
    cv.notify_all();
  }

  void Run(mq::srv::MQService& bus) {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || !queue.empty(); });
      if (stop) return;
      std::vector<std::string> uids;
      const size_t n = std::min(queue.size(), kBusBatch);
      for (size_t i = 0; i < n; ++i) {
        uids.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      lk.unlock();
      for (const auto& uid : uids) logger::Infoln(nullptr, "取消订阅,", uid);
      const std::vector<Error> errs = bus.UnSubUids(uids);
      for (size_t i = 0; i < uids.size() && i < errs.size(); ++i) {
        if (errs[i]) logger::Errorf("取消 %s 订阅错误:%s", uids[i], errs[i].text());
      }
      lk.lock();
      busy -= uids.size();
      cv.notify_all();
    }
  }

  // Waits until every queued unsubscription is done, so that a node of a
  // new cycle is never unsubscribed by the old cycle's watcher.
  void Drain() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return stop || busy == 0; });
  }
  void DrainFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, d, [&] { return stop || busy == 0; });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

Gateway::Gateway(std::shared_ptr<api::Client> client, std::shared_ptr<mq::srv::MQService> bus,
                 std::chrono::nanoseconds timeout, size_t bufferLen, cron::Options schedulerOptions, EngineOptions engineOptions)
    : apiClient(std::move(client)),
      p(std::make_shared<pubsub::Publisher>(timeout, bufferLen)),
      bus_(std::move(bus)),
      watcher_(std::make_shared<Watcher>()),
      c(std::make_shared<cron::Scheduler>(std::move(schedulerOptions))) {
  watcher_->thread = std::thread([w = watcher_.get(), bus = bus_] { w->Run(*bus); });
  light_io_ = std::move(engineOptions.io);
  unsigned n = engineOptions.workers;
  if (n == 0) n = std::max(4u, std::thread::hardware_concurrency());
  guard_.emplace(io_->get_executor());
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      // One record's fault (an exception out of a template function or a
      // sender) is logged and the pool goes on.
      for (;;) {
        try {
          io_->run();
          return;
        } catch (const std::exception& e) {
          logger::Errorf("网关处理异常: %s", std::string(e.what()));
        } catch (...) {
          logger::Errorf("网关处理异常: %s", std::string("unknown exception"));
        }
      }
    });
  }
  c->Start();
}

Gateway::~Gateway() {
  c->Stop();
  p->Close();  // no message reaches a record any more
  guard_.reset();
  io_->stop();
  for (auto& t : workers_) t.join();
  {
    std::lock_guard lk(mu_);
    records_.clear();
  }
  watcher_->Drain();  // unsubscriptions of cycles cancelled before the end
  watcher_->Stop();
}

std::unique_ptr<Gateway> NewGateway(std::chrono::nanoseconds timeout, size_t bufferLen, EngineOptions engineOptions) {
  return std::make_unique<Gateway>(api::NewClient(), mq::srv::DataService(), timeout, bufferLen, cron::Options{},
                                   engineOptions);
}

Error Gateway::FindGateway(const std::string& gatewayType, api::Holder result) {
  if (!apiClient) return Error("查询网关数据错误,API 客户端未创建");
  if (Error e = apiClient->FindGatewayByType(gatewayType, result)) return e.Wrap("查询网关数据错误,");
  return Error();
}

namespace {

// The bus handler of node uid: decode, stamp the uid, keep it as the node's
// last message, publish.
void HandleMessage(pubsub::Publisher& p, BusStats& stats, LastSeen& last, const std::string& uid,
                   const std::string& payload) {
  stats.in.fetch_add(1, std::memory_order_relaxed);
  model::DataMessage m;
  if (Error e = json::Decode(payload, m)) {
    stats.malformed.fetch_add(1, std::memory_order_relaxed);
    logger::Warnf("接收采集数据格式转换错误:%s", e.text());
    return;
  }
  m.Uid = uid;
  logger::Debugf("%s 接收到的数据为: %+v", uid, m);
  auto msg = std::make_shared<const model::DataMessage>(std::move(m));
  last.Keep(msg);
  // The template records of the node share one conversion of the message.
  MessageValueScope shared(msg);
  // Never waits: the bus's thread serves every node.
  if (auto hold = mq::srv::CurrentDeliveryHold()) {
    // What the records get carries the delivery's hold: the bus is
    // acknowledged once every record let go of it (the node's last
    // message, kept for previews, and the shared value hold nothing).
    struct Held {
      std::shared_ptr<const model::DataMessage> msg;
      std::shared_ptr<const void> hold;
    };
    auto h = std::make_shared<Held>(Held{msg, std::move(hold)});
    p.Offer(std::shared_ptr<const model::DataMessage>(h, msg.get()));
    return;
  }
  p.Offer(std::move(msg));
}

}  // namespace

Error Gateway::ReceiveMQ(const Context& ctx, const std::vector<std::string>& uids) {
  watcher_->Drain();
  std::set<std::string> done;
  Error err = Subscribe(uids, &done);
  for (const auto& uid : done) ctx.OnCancel([w = watcher_, uid] { w->Push(uid); });
  return err;
}

Error Gateway::SyncNodes(const std::vector<std::string>& uids) {
  std::lock_guard sync(sync_mu_);
  // A node queued for unsubscription and wanted again must not be dropped
  // after it was subscribed anew.
  watcher_->Drain();
  std::set<std::string> wanted(uids.begin(), uids.end());
  std::vector<std::string> fresh;
  {
    std::lock_guard lk(mu_);
    for (const auto& uid : wanted) {
      if (!nodes_.count(uid)) fresh.push_back(uid);
    }
  }
  std::set<std::string> done;
  Error err = Subscribe(fresh, &done);
  std::lock_guard lk(mu_);
  nodes_.insert(done.begin(), done.end());
  // New subscriptions are made first, then the stale ones dropped.
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (wanted.count(*it)) {
      ++it;
      continue;
    }
    watcher_->Push(*it);
    it = nodes_.erase(it);
  }
  return err;
}

Error Gateway::Subscribe(const std::vector<std::string>& uids, std::set<std::string>* done) {
  auto handlerOf = [this](const std::string& uid) -> mq::srv::Handler {
    std::shared_ptr<LastSeen> last;
    {
      std::lock_guard lk(mu_);
      auto& slot = last_seen_[uid];
      if (!slot) slot = std::make_shared<LastSeen>();
      last = slot;
    }
    return [p = p, stats = bus_stats_, last, uid](const std::string&, const std::string& payload) {
      HandleMessage(*p, *stats, *last, uid, payload);
    };
  };
  for (size_t from = 0; from < uids.size(); from += kBusBatch) {
    std::vector<std::pair<std::string, mq::srv::Handler>> batch;
    for (size_t i = from; i < uids.size() && i < from + kBusBatch; ++i) batch.emplace_back(uids[i], handlerOf(uids[i]));
    const std::vector<Error> errs = bus_->SubscribeUids(batch);
    Error first;
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string& uid = batch[i].first;
      if (i < errs.size() && errs[i]) {
        if (!first) first = Error(Sprintf("订阅节点 %s 数据错误:%s", uid, errs[i].text()));
      } else {
        done->insert(uid);
      }
    }
    if (first) return first;
  }
  return Error();
}

Result<std::shared_ptr<Record>> Gateway::AddRecord(const std::vector<std::string>& uids, RecordConfig cfg,
                                                   int64_t interval, SendFn send) {
  const bool real_data = cfg.real_data;
  const std::string name = cfg.name;
  // Rendering plain JSON is short and bounded: such a record may share the
  // clients' io thread; a template or a batch of readings goes to the pool.
  const bool light = light_io_ && real_data && cfg.template_text.empty() && cfg.sender_never_waits;
  auto rec = std::make_shared<Record>(light ? light_io_ : io_, std::move(cfg), std::move(send));
  Registered reg;
  if (!real_data) {
    auto id = c->AddFunc(Sprintf("@every %ds", interval < 1 ? 1 : interval),
                         [weak = std::weak_ptr<Record>(rec)] {
                           // Only triggers: the batch is rendered and sent on
                           // the record's strand, no job waits for a broker.
                           if (auto r = weak.lock()) r->Tick();
                         });
    if (!id) {
      logger::Errorf("网关 %s 定时启动错误: %s", name, id.error().text());
      return id.error();
    }
    reg.job = *id;
  }
  // The offer never waits: a realData record queues the message within its
  // bounds, an interval record stores the reading. Messages are shared and
  // immutable: the record keeps the same one.
  reg.sub = p->SubscribeUids(uids, [rec](const pubsub::Message& m) { rec->Offer(m); });
  std::lock_guard lk(mu_);
  records_[rec.get()] = std::move(reg);
  return rec;
}

std::shared_ptr<const model::DataMessage> Gateway::LastMessage(const std::string& uid) const {
  std::shared_ptr<LastSeen> last;
  {
    std::lock_guard lk(mu_);
    auto it = last_seen_.find(uid);
    if (it == last_seen_.end()) return nullptr;
    last = it->second;
  }
  return last->Get();
}

void Gateway::RemoveRecord(const std::shared_ptr<Record>& record) {
  Registered reg;
  {
    std::lock_guard lk(mu_);
    auto it = records_.find(record.get());
    if (it == records_.end()) return;
    reg = std::move(it->second);
    records_.erase(it);
  }
  if (reg.job) c->Remove(*reg.job);
  if (reg.sub) p->Evict(reg.sub);
}

void Gateway::GatewayReceiveData(const Context& ctx, const std::vector<std::string>& uids,
                                 const std::string& gatewayName, const std::string& templateText,
                                 const std::string& messageType, int64_t interval, DataHandlerFunc handler) {
  RecordConfig cfg;
  cfg.name = gatewayName;
  cfg.template_text = templateText;
  cfg.real_data = messageType == "realData";
  cfg.limits.window = 1;  // the handler waits: one at a time, in order
  auto rec = AddRecord(uids, std::move(cfg), interval,
                       [handler = std::move(handler)](const std::string& payload, const std::string&, SendDone done) {
                         handler(payload);
                         done(SendResult::Published, Error());
                       });
  if (!rec) return;
  ctx.OnCancel([this, r = *rec] { RemoveRecord(r); });
}

void Gateway::Stop() {
  c->Stop();
  // The bus connections are closed right after the stop: give the
  // unsubscriptions of the cycle just cancelled a moment to finish first.
  watcher_->DrainFor(std::chrono::seconds(5));
}

}  // namespace svc::gateway
