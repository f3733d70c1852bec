#include "service/gateway/gateway.h"

#include "service/gateway/internal/reading_cache.h"
#include "service/gateway/internal/task_pool.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include "service/json/json.h"
#include "service/logger/logger.h"
#include "service/model/data_message.h"
#include "service/mq/mqtt/mqtt.h"
#include "service/template/template.h"
#include "service/template/value.h"
#include "service/tools/format.h"

namespace svc::gateway {

namespace {

// One record's template, parsed once per cycle. A parse error is kept and
// reported at every rendering, as a fresh parse would report it.
struct Renderer {
  std::string name;
  bool has_template = false;
  std::shared_ptr<const template_::Prepared> prepared;
  Error parse_error;

  Renderer(std::string gatewayName, const std::string& text) : name(std::move(gatewayName)) {
    if (text.empty()) return;
    has_template = true;
    auto t = template_::Prepared::Parse(name, text);
    if (t) {
      prepared = std::move(*t);
    } else {
      parse_error = t.error();
    }
  }

  // The rendered bytes, or nullopt after logging why nothing is sent.
  template <typename T>
  std::optional<std::string> Render(const T& data, template_::Value (*convert)(const T&)) const {
    if (has_template) {
      Result<std::string> out = parse_error ? Result<std::string>(parse_error) : prepared->Execute(convert(data));
      if (!out) {
        logger::Errorf("网关 %s 启动错误: %s", name, out.error().text());
        return std::nullopt;
      }
      return std::move(*out);
    }
    auto out = json::Encode(data);
    if (!out) {
      logger::Errorf("网关 %s 序列化错误: %s", name, out.error().text());
      return std::nullopt;
    }
    return std::move(*out);
  }
};

template_::Value MessageValue(const model::DataMessage& m) { return template_::FromDataMessage(m); }
template_::Value ReadingsValue(const std::vector<model::RealTimeData>& l) { return template_::FromReadings(l); }

}  // namespace

// How many nodes one batch of subscriptions or unsubscriptions takes: one
// round trip each, and short enough not to hold up the bus's thread.
constexpr size_t kBusBatch = 1000;

// Unsubscribes the nodes of cancelled cycles (in batches where the bus
// allows) on a thread of its own so that a reload never waits for the bus.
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

  void Run(const Bus& bus) {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || !queue.empty(); });
      if (stop) return;
      std::vector<std::string> uids;
      const size_t n = bus.unsubscribe_many ? std::min(queue.size(), kBusBatch) : 1;
      for (size_t i = 0; i < n; ++i) {
        uids.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      lk.unlock();
      for (const auto& uid : uids) logger::Infoln(nullptr, "取消订阅,", uid);
      std::vector<Error> errs;
      if (bus.unsubscribe_many) {
        errs = bus.unsubscribe_many(uids);
      } else {
        errs.push_back(bus.unsubscribe(uids.front()));
      }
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

Bus DefaultBus() {
  Bus b;
  b.subscribe = [](const std::string& uid, mq::srv::Handler h) {
    return mq::srv::DefaultRealtimeUidDataHandler(uid, std::move(h));
  };
  b.unsubscribe = [](const std::string& uid) {
    if (mq::srv::DataAction == "rabbit") return mq::srv::rabbitService("", mq::srv::kDataExchange).UnSubUid(uid);
    return mq::srv::mqttService().UnSubUid(uid);
  };
  if (mq::srv::DataAction != "rabbit") {
    b.subscribe_many = [](const std::vector<std::pair<std::string, mq::srv::Handler>>& subs) {
      std::vector<std::pair<std::string, mq::srv::Handler>> topics;
      topics.reserve(subs.size());
      for (const auto& [uid, h] : subs) topics.emplace_back(mq::mqtt::Topic + uid, h);
      return mq::srv::mqttService().ConsumeMany(topics);
    };
    b.unsubscribe_many = [](const std::vector<std::string>& uids) { return mq::srv::mqttService().UnSubUids(uids); };
  }
  return b;
}

Bus BusOf(std::shared_ptr<mq::srv::MQService> service) {
  Bus b;
  b.subscribe = [service](const std::string& uid, mq::srv::Handler h) {
    return service->Consume(mq::mqtt::Topic + uid, std::move(h));
  };
  b.unsubscribe = [service](const std::string& uid) { return service->UnSubUid(uid); };
  return b;
}

Gateway::Gateway(std::shared_ptr<api::Client> client, Bus bus, std::chrono::nanoseconds timeout, size_t bufferLen,
                 cron::Options schedulerOptions)
    : apiClient(std::move(client)),
      p(std::make_shared<pubsub::Publisher>(timeout, bufferLen)),
      bus_(std::move(bus)),
      watcher_(std::make_shared<Watcher>()),
      pool_(std::make_shared<internal::TaskPool>()),
      c(std::make_shared<cron::Scheduler>(std::move(schedulerOptions))) {
  watcher_->thread = std::thread([w = watcher_.get(), bus = bus_] { w->Run(bus); });
  c->Start();
}

Gateway::~Gateway() {
  c->Stop();
  p->Close();  // every record's run sees its queue closed and ends
  pool_->Stop();
  watcher_->Drain();  // unsubscriptions of cycles cancelled before the end
  watcher_->Stop();
}

std::unique_ptr<Gateway> NewGateway(std::chrono::nanoseconds timeout, size_t bufferLen) {
  return std::make_unique<Gateway>(api::NewClient(), DefaultBus(), timeout, bufferLen);
}

Error Gateway::FindGateway(const std::string& gatewayType, api::Holder result) {
  if (!apiClient) return Error("查询网关数据错误,API 客户端未创建");
  if (Error e = apiClient->FindGatewayByType(gatewayType, result)) return e.Wrap("查询网关数据错误,");
  return Error();
}

namespace {

// The bus handler of node uid: decode, stamp the uid, publish.
void HandleMessage(pubsub::Publisher& p, const std::string& uid, const std::string& payload) {
  model::DataMessage m;
  if (Error e = json::Decode(payload, m)) {
    logger::Warnf("接收采集数据格式转换错误:%s", e.text());
    return;
  }
  m.Uid = uid;
  logger::Debugf("%s 接收到的数据为: %+v", uid, m);
  // Never waits: the bus's thread serves every node.
  p.Offer(std::make_shared<const model::DataMessage>(std::move(m)));
}

}  // namespace

Error Gateway::ReceiveMQ(const Context& ctx, const std::vector<std::string>& uids) {
  watcher_->Drain();
  auto handlerOf = [p = p](const std::string& uid) -> mq::srv::Handler {
    return [p, uid](const std::string&, const std::string& payload) { HandleMessage(*p, uid, payload); };
  };
  // One node at a time unless the bus takes batches.
  const size_t per_batch = bus_.subscribe_many ? kBusBatch : 1;
  for (size_t from = 0; from < uids.size(); from += per_batch) {
    std::vector<std::pair<std::string, mq::srv::Handler>> batch;
    for (size_t i = from; i < uids.size() && i < from + per_batch; ++i) batch.emplace_back(uids[i], handlerOf(uids[i]));
    std::vector<Error> errs;
    if (bus_.subscribe_many) {
      errs = bus_.subscribe_many(batch);
    } else {
      errs.push_back(bus_.subscribe(batch.front().first, batch.front().second));
    }
    Error first;
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string& uid = batch[i].first;
      if (i < errs.size() && errs[i]) {
        if (!first) first = Error(Sprintf("订阅节点 %s 数据错误:%s", uid, errs[i].text()));
      } else {
        ctx.OnCancel([w = watcher_, uid] { w->Push(uid); });
      }
    }
    if (first) return first;
  }
  return Error();
}

void Gateway::GatewayReceiveData(const Context& ctx, const std::vector<std::string>& uids,
                                 const std::string& gatewayName, const std::string& templateText,
                                 const std::string& messageType, int64_t interval, DataHandlerFunc handler,
                                 ReadyFunc ready) {
  auto renderer = std::make_shared<const Renderer>(gatewayName, templateText);
  // A record's messages are handled one at a time, in order: on the bus's
  // thread while that needs no waiting, otherwise by a run on the pool.
  pubsub::Delivery d;
  d.run = [pool = std::weak_ptr<internal::TaskPool>(pool_)](std::function<void()> fn) {
    if (auto p = pool.lock()) p->Run(std::move(fn));
  };

  if (messageType == "realData") {
    d.later = [renderer, handler = std::move(handler)](const model::DataMessage& m) {
      if (auto out = renderer->Render(m, &MessageValue)) handler(*out);
    };
    if (ready) {
      d.now = [send = d.later, ready = std::move(ready)](const model::DataMessage& m) {
        if (!ready()) return false;
        send(m);
        return true;
      };
    }
    auto sub = p->SubscribeUids(uids, std::move(d));
    ctx.OnCancel([p = p, sub] { p->Evict(sub); });
    return;
  }

  auto cache = std::make_shared<internal::ReadingCache>();
  auto id = c->AddFunc(Sprintf("@every %ds", interval), [cache, renderer, handler = std::move(handler)] {
    auto list = cache->TakeAll();
    if (auto out = renderer->Render(list, &ReadingsValue)) handler(*out);
  });
  if (!id) {
    logger::Errorf("网关 %s 定时启动错误: %s", gatewayName, id.error().text());
    return;
  }
  // Storing a reading never waits.
  d.later = [cache](const model::DataMessage& m) { cache->Store(m); };
  d.now = [store = d.later](const model::DataMessage& m) {
    store(m);
    return true;
  };
  auto sub = p->SubscribeUids(uids, std::move(d));
  ctx.OnCancel([p = p, sub, entry = *id, scheduler = std::weak_ptr<cron::Scheduler>(c)] {
    if (auto s = scheduler.lock()) s->Remove(entry);
    p->Evict(sub);
  });
}

void Gateway::Stop() {
  c->Stop();
  // The bus connections are closed right after the stop: give the
  // unsubscriptions of the cycle just cancelled a moment to finish first.
  watcher_->DrainFor(std::chrono::seconds(5));
}

}  // namespace svc::gateway
