// Cost of one Publish (and of one Offer to records served in place) as the
// engine uses it: records subscribe with uid
// lists, messages come for 20,000 distinct node uids, and each uid is wanted
// by `matches` records. Queues are drained outside the timed region.
//
//   pubsub_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "service/pubsub/publisher.h"

namespace {

using svc::model::DataMessage;
using svc::pubsub::Message;
using svc::pubsub::Publisher;
using svc::pubsub::Subscriber;

constexpr int kUids = 20000;
constexpr size_t kBuffer = 1024;
constexpr int kDrainEvery = 512;  // publishes between two drains; below kBuffer

std::vector<std::string> MakeUids() {
  std::vector<std::string> uids;
  uids.reserve(kUids);
  for (int i = 0; i < kUids; ++i) uids.push_back("node-" + std::to_string(i) + "-3f9c2a");
  return uids;
}

// uid i is wanted by subscribers i, i+1, ..., i+matches-1 (mod subscribers).
std::vector<std::vector<std::string>> Lists(const std::vector<std::string>& uids, int subscribers, int matches) {
  std::vector<std::vector<std::string>> lists(subscribers);
  for (int i = 0; i < kUids; ++i) {
    for (int k = 0; k < matches; ++k) lists[(i + k) % subscribers].push_back(uids[i]);
  }
  return lists;
}

std::vector<Message> Messages(const std::vector<std::string>& uids) {
  std::vector<Message> msgs;
  msgs.reserve(uids.size());
  for (const auto& u : uids) {
    DataMessage m;
    m.Uid = u;
    m.Fields = std::map<std::string, svc::model::Any>{{"t1", 21.5}};
    msgs.push_back(std::make_shared<const DataMessage>(std::move(m)));
  }
  return msgs;
}

void Drain(const std::vector<std::shared_ptr<Subscriber>>& subs) {
  for (const auto& s : subs) {
    while (s->TryReceive().status == Subscriber::Status::Message) {
    }
  }
}

// Subscribes `subscribers` records through subscribe(publisher, uid list)
// and measures Publish (or Offer) over the 20,000 uids in turn.
template <typename SubscribeFn>
void Run(benchmark::State& state, SubscribeFn subscribe, bool offer = false) {
  const int subscribers = static_cast<int>(state.range(0));
  const int matches = static_cast<int>(state.range(1));
  const auto uids = MakeUids();
  const auto msgs = Messages(uids);
  Publisher p(std::chrono::milliseconds(100), kBuffer);
  std::vector<std::shared_ptr<Subscriber>> subs;
  for (auto& list : Lists(uids, subscribers, matches)) subs.push_back(subscribe(p, std::move(list)));

  size_t i = 0;
  int since_drain = 0;
  for (auto _ : state) {
    if (offer) {
      p.Offer(msgs[i]);
    } else {
      p.Publish(msgs[i]);
    }
    i = (i + 1) % msgs.size();
    if (++since_drain == kDrainEvery) {
      state.PauseTiming();
      Drain(subs);
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  uint64_t dropped = 0;
  for (const auto& s : subs) dropped += s->Dropped();
  state.counters["dropped"] = static_cast<double>(dropped);
}

// Records subscribed through the uid index.
void BM_PublishUidIndex(benchmark::State& state) {
  Run(state, [](Publisher& p, std::vector<std::string> list) { return p.SubscribeUids(list); });
}

// The same records, each with a general filter that searches its uid list
// from the start: every subscriber is asked for every message.
void BM_PublishFilterScan(benchmark::State& state) {
  Run(state, [](Publisher& p, std::vector<std::string> list) {
    return p.SubscribeTopic([list = std::move(list)](const DataMessage& m) {
      return std::find(list.begin(), list.end(), m.Uid) != list.end();
    });
  });
}

// Offer as the engine makes it from the bus's thread: records take each
// message in place (here doing nothing with it), so nothing is queued.
void BM_OfferInPlace(benchmark::State& state) {
  uint64_t handled = 0;
  const svc::pubsub::Sink sink = [&handled](const svc::pubsub::Message&) { ++handled; };
  Run(
      state, [&sink](Publisher& p, std::vector<std::string> list) { return p.SubscribeUids(list, sink); }, true);
  state.counters["handled/msg"] = static_cast<double>(handled) / static_cast<double>(state.iterations());
}

// Registering and releasing one record with a uid list of the given length
// (the engine does this per record per cycle) beside 50 other records.
void BM_SubscribeEvict(benchmark::State& state) {
  const auto uids = MakeUids();
  Publisher p(std::chrono::milliseconds(100), 10);
  std::vector<std::shared_ptr<Subscriber>> others;
  for (auto& list : Lists(uids, 50, 1)) others.push_back(p.SubscribeUids(list));
  const std::vector<std::string> list(uids.begin(), uids.begin() + state.range(0));
  for (auto _ : state) p.Evict(p.SubscribeUids(list));
}
BENCHMARK(BM_SubscribeEvict)->ArgName("uids")->Arg(10)->Arg(kUids);

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"subscribers", "matches"});
  b->Args({1, 1});
  b->Args({50, 1});
  b->Args({50, 50});
  b->Args({2000, 1});
  b->Args({2000, 50});
}

BENCHMARK(BM_PublishUidIndex)->Apply(Args);
BENCHMARK(BM_PublishFilterScan)->Apply(Args);
BENCHMARK(BM_OfferInPlace)->Apply(Args);

}  // namespace
