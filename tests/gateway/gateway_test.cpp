// The data engine against an in-process bus: decoding and stamping, fan-out
// to records, rendering in both modes, the reading cache, and what a
// cancelled cycle leaves behind.
#include "service/gateway/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <map>
#include <optional>
#include <set>

#include "service/cron/clock.h"
#include "service/json/json.h"
#include "service/gateway/internal/reading_cache.h"
#include "service/template/bus/bus.h"
#include "service/tools/format.h"

namespace {

using namespace std::chrono_literals;
using svc::Context;
using svc::Error;
using svc::gateway::Gateway;

// A message service that keeps its subscriptions in memory and delivers
// Publish calls to them in the calling thread. Node U is the topic "data/U".
class FakeBus : public svc::mq::srv::MQService {
 public:
  Error Consume(const std::string& topic, svc::mq::srv::Handler handler) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (fail_.count(topic)) return Error("refused");
    consumed_.push_back(topic);
    handlers_[topic] = std::move(handler);
    return Error();
  }
  Error Publish(const std::string& topic, std::string_view payload) override {
    svc::mq::srv::Handler h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = handlers_.find(topic);
      if (it == handlers_.end()) return Error("no subscriber");
      h = it->second;
    }
    h(topic, std::string(payload));
    return Error();
  }
  Error UnSub(const std::string& topic) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      handlers_.erase(topic);
      unsubscribed_.push_back(topic);
    }
    cv_.notify_all();
    return Error();
  }
  Error SubscribeUid(const std::string& uid, svc::mq::srv::Handler h) override { return Consume("data/" + uid, h); }
  Error UnSubUid(const std::string& uid) override { return UnSub("data/" + uid); }

  void Fail(const std::string& topic) { fail_.insert(topic); }
  std::vector<std::string> Consumed() {
    std::lock_guard<std::mutex> lk(mu_);
    return consumed_;
  }
  bool WaitUnsubscribed(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return unsubscribed_.size() >= n; });
  }
  std::vector<std::string> Unsubscribed() {
    std::lock_guard<std::mutex> lk(mu_);
    return unsubscribed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> fail_;
  std::vector<std::string> consumed_, unsubscribed_;
  std::map<std::string, svc::mq::srv::Handler> handlers_;
};

// Collects what a record's callback receives.
// Collected messages must outlive the engine: its record tasks call into
// them until the engine is destroyed, so tests declare sinks first.
class Sink {
 public:
  svc::gateway::DataHandlerFunc Func() {
    return [this](const std::string& b) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        got_.push_back(b);
      }
      cv_.notify_all();
    };
  }
  // The first n messages, or what arrived before the deadline.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<std::string> Now() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

const svc::cron::TimePoint kStart = svc::cron::TimePoint(1000000000s) + 300ms;

struct Engine {
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
  std::shared_ptr<svc::cron::FakeClock> clock = std::make_shared<svc::cron::FakeClock>(kStart);
  std::unique_ptr<Gateway> g;
  Context ctx;
  explicit Engine(svc::gateway::EngineOptions eo = {}) {
    svc::cron::Options o;
    o.clock = clock;
    g = std::make_unique<Gateway>(nullptr, bus, 100ms, 10, o, std::move(eo));
  }
  ~Engine() { ctx.Cancel(); }
  void Send(const std::string& uid, const std::string& payload) { ASSERT_FALSE(bus->Publish("data/" + uid, payload)); }
};

TEST(GatewayRealData, StampsUidSkipsBadPayloadsAndRendersEachMessage) {
  Sink plain, templated;
  Engine e;
  e.g->GatewayReceiveData(e.ctx, {"A"}, "g1", "", "realData", 0, plain.Func());
  // Fails on messages without the tag "t".
  e.g->GatewayReceiveData(e.ctx, {"A", "B"}, "g2", "{{.Uid}}={{.Fields.t.x}}", "realData", 0, templated.Func());
  ASSERT_FALSE(e.g->ReceiveMQ(e.ctx, {"A", "B"}));

  e.Send("A", R"({"uid":"B","time":5,"fields":{"t":1.5},"nodeId":"n"})");
  e.Send("A", "not json");
  e.Send("B", R"({"fields":{"t":{"x":"<q>"}}})");
  e.Send("A", R"({"fields":{"t":2}})");

  EXPECT_EQ(plain.Wait(2), (std::vector<std::string>{
                               R"({"modelId":"","nodeId":"n","fields":{"t":1.5},"uid":"A","time":5,"inputMap":null})",
                               R"({"modelId":"","nodeId":"","fields":{"t":2},"uid":"A","time":0,"inputMap":null})"}));
  // Messages of A fail the template (no .x on a number) and are dropped;
  // B's message is rendered and escaped.
  EXPECT_EQ(templated.Wait(1), std::vector<std::string>{"B=&lt;q&gt;"});
}

TEST(GatewayRealData, UnparsableTemplateSendsNothingAndSparesOtherRecords) {
  Sink bad, good;
  Engine e;
  e.g->GatewayReceiveData(e.ctx, {"A"}, "bad", "{{.Uid", "realData", 0, bad.Func());
  e.g->GatewayReceiveData(e.ctx, {"A"}, "good", "{{.Uid}}", "realData", 0, good.Func());
  ASSERT_FALSE(e.g->ReceiveMQ(e.ctx, {"A"}));
  e.Send("A", R"({"fields":{}})");
  EXPECT_EQ(good.Wait(1), std::vector<std::string>{"A"});
  EXPECT_TRUE(bad.Now().empty());
}

TEST(GatewayReceiveMQ, FailureStopsTheListAndCancelUnsubscribesWhatWasSubscribed) {
  Engine e;
  e.bus->Fail("data/B");
  Error err = e.g->ReceiveMQ(e.ctx, {"A", "B", "C"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "订阅节点 B 数据错误:refused");
  EXPECT_EQ(e.bus->Consumed(), std::vector<std::string>{"data/A"});
  EXPECT_TRUE(e.bus->Unsubscribed().empty());
  e.ctx.Cancel();
  ASSERT_TRUE(e.bus->WaitUnsubscribed(1));
  EXPECT_EQ(e.bus->Unsubscribed(), std::vector<std::string>{"data/A"});
  EXPECT_FALSE(e.g->ReceiveMQ(Context(), {}));
}

// A bus that subscribes in batches and tries every uid of a batch, as the
// MQTT bus does in one round trip.
class BatchBus final : public FakeBus {
 public:
  std::vector<Error> SubscribeUids(const std::vector<std::pair<std::string, svc::mq::srv::Handler>>& subs) override {
    batches.push_back(subs.size());  // from the subscribing thread only
    std::vector<Error> out;
    for (const auto& [uid, h] : subs) out.push_back(SubscribeUid(uid, h));
    return out;
  }
  std::vector<size_t> batches;
};

// The uids go in batches of 1,000; the first failure in order is the
// cycle's error; what did subscribe, also after the failure within its
// batch, is unsubscribed when the cycle ends, and later batches are not
// tried.
TEST(GatewayReceiveMQ, BatchedBusSubscribesInBatchesAndUndoesWhatItDid) {
  auto bus = std::make_shared<BatchBus>();
  Gateway g(nullptr, bus, 100ms, 10);

  std::vector<std::string> uids;
  for (int i = 0; i < 2500; ++i) uids.push_back("u" + std::to_string(i));
  Context ok;
  EXPECT_FALSE(g.ReceiveMQ(ok, uids));
  EXPECT_EQ(bus->batches, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(bus->Consumed().size(), 2500u);
  ok.Cancel();
  EXPECT_TRUE(bus->WaitUnsubscribed(2500));

  bus->batches.clear();
  bus->Fail("data/bad1");
  bus->Fail("data/bad2");
  uids.assign({"a", "bad1", "b", "bad2"});
  for (int i = 0; i < 1000; ++i) uids.push_back("later" + std::to_string(i));
  Context failing;
  Error err = g.ReceiveMQ(failing, uids);
  EXPECT_EQ(err.text(), "订阅节点 bad1 数据错误:refused");
  EXPECT_EQ(bus->batches, std::vector<size_t>{1000}) << "the batch after the failure was tried";
  EXPECT_EQ(bus->Consumed().size(), 2500u + 998u);
  failing.Cancel();
  EXPECT_TRUE(bus->WaitUnsubscribed(2500 + 998));
  auto consumed = bus->Consumed(), unsubscribed = bus->Unsubscribed();
  std::sort(consumed.begin(), consumed.end());
  std::sort(unsubscribed.begin(), unsubscribed.end());
  EXPECT_EQ(unsubscribed, consumed);
}

// A new cycle's subscription of the same node is not undone by the old
// cycle's pending unsubscription.
TEST(GatewayReceiveMQ, NextCycleSubscribesAfterTheOldOneIsUnsubscribed) {
  Sink s;
  Engine e;
  ASSERT_FALSE(e.g->ReceiveMQ(e.ctx, {"A"}));
  e.ctx.Cancel();
  Context next;
  e.g->GatewayReceiveData(next, {"A"}, "g", "{{.Uid}}", "realData", 0, s.Func());
  ASSERT_FALSE(e.g->ReceiveMQ(next, {"A"}));
  EXPECT_EQ(e.bus->Unsubscribed(), std::vector<std::string>{"data/A"});
  e.Send("A", "{}");
  EXPECT_EQ(s.Wait(1), std::vector<std::string>{"A"});
  next.Cancel();
}

// A sender whose answers the test gives: each call is parked until the
// test answers it (or answered at once with a fixed result).
class ParkedSender {
  using SendResult = svc::gateway::SendResult;

 public:
  svc::gateway::SendFn Func() {
    return [this](const std::string& payload, const std::string&, svc::gateway::SendDone done) {
      std::unique_lock lk(mu_);
      if (auto_) {
        auto r = *auto_;
        if (r == SendResult::Published) got_.push_back(payload);
        lk.unlock();
        cv_.notify_all();
        done(r, Error());
        return;
      }
      parked_.emplace_back(payload, std::move(done));
      cv_.notify_all();
    };
  }
  // Answers every parked call (oldest first) and every later one with r.
  void AnswerAll(SendResult r, bool from_now_on = true) {
    std::vector<std::pair<std::string, svc::gateway::SendDone>> calls;
    {
      std::lock_guard lk(mu_);
      calls.swap(parked_);
      if (from_now_on) auto_ = r;
      if (r == SendResult::Published) {
        for (auto& [p, d] : calls) got_.push_back(p);
      }
    }
    cv_.notify_all();
    for (auto& [p, d] : calls) d(r, Error());
  }
  size_t WaitParked(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return parked_.size() >= n; });
    return parked_.size();
  }
  std::vector<std::string> WaitGot(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SendResult> auto_;
  std::vector<std::pair<std::string, svc::gateway::SendDone>> parked_;
  std::vector<std::string> got_;
};

svc::gateway::RecordConfig Cfg(const std::string& name, const std::string& tmpl = "{{.Time}}") {
  svc::gateway::RecordConfig c;
  c.name = name;
  c.template_text = tmpl;
  return c;
}

template <typename Pred>
bool Eventually(Pred p) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!p()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A record whose broker does not answer holds up neither the bus nor
// another record on the same node: it fills its window, then its queue;
// once its broker answers, everything goes out in order.
TEST(GatewayRecord, ARecordWaitingForItsBrokerHoldsUpNoOther) {
  ParkedSender slow, fast;
  Engine e;
  auto cfg = Cfg("slow");
  cfg.limits.window = 3;
  auto s = e.g->AddRecord({"A"}, cfg, 0, slow.Func());
  ASSERT_TRUE(s.ok());
  fast.AnswerAll(svc::gateway::SendResult::Published);
  ASSERT_TRUE(e.g->AddRecord({"A"}, Cfg("fast"), 0, fast.Func()).ok());
  ASSERT_FALSE(e.g->SyncNodes({"A"}));

  std::vector<std::string> want;
  for (int i = 1; i <= 50; ++i) {
    e.Send("A", svc::Sprintf(R"({"time":%d})", i));
    want.push_back(std::to_string(i));
  }
  EXPECT_EQ(fast.WaitGot(50), want) << "the fast record waited for the slow one";
  EXPECT_EQ(slow.WaitParked(3), 3u);
  const auto& st = (*s)->stats();
  EXPECT_TRUE(Eventually([&] { return st.queued == 47 && st.in_flight == 3; }));
  slow.AnswerAll(svc::gateway::SendResult::Acknowledged);
  EXPECT_TRUE(Eventually([&] { return st.acknowledged == 50; }));
  EXPECT_EQ(st.in, 50u);
  EXPECT_EQ(st.DroppedTotal(), 0u);
}

// A realData record without a template, whose sender never waits, runs on
// the io context given to the engine (no thread hand-over between bus and
// client) and tells its sender the node's uid; a template, or a sender that
// may wait, keeps a record on the pool.
TEST(GatewayRecord, PlainJsonRecordsRunOnTheEngineIoContext) {
  auto io = std::make_shared<boost::asio::io_context>();
  auto guard = boost::asio::make_work_guard(*io);
  std::thread io_thread([io] { io->run(); });
  const auto io_id = io_thread.get_id();
  struct Call {
    std::string payload, uid;
    bool on_io;
  };
  std::mutex mu;
  std::map<std::string, std::vector<Call>> calls;
  auto sender = [&](const std::string& name) {
    return [&, name](const std::string& payload, const std::string& uid, svc::gateway::SendDone done) {
      {
        std::lock_guard lk(mu);
        calls[name].push_back({payload, uid, std::this_thread::get_id() == io_id});
      }
      done(svc::gateway::SendResult::Published, Error());
    };
  };
  {
    svc::gateway::EngineOptions eo;
    eo.io = io;
    Engine e(eo);
    auto quick = [](svc::gateway::RecordConfig c, bool never_waits = true) {
      c.sender_never_waits = never_waits;
      return c;
    };
    ASSERT_TRUE(e.g->AddRecord({"A"}, quick(Cfg("plain", "")), 0, sender("plain")).ok());
    ASSERT_TRUE(e.g->AddRecord({"A"}, quick(Cfg("template")), 0, sender("template")).ok());
    ASSERT_TRUE(e.g->AddRecord({"A"}, quick(Cfg("waits", ""), false), 0, sender("waits")).ok());
    ASSERT_FALSE(e.g->SyncNodes({"A"}));
    e.Send("A", R"({"time":7})");
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return calls["plain"].size() == 1 && calls["template"].size() == 1 && calls["waits"].size() == 1;
    }));
    std::lock_guard lk(mu);
    const Call& plain = calls["plain"][0];
    EXPECT_TRUE(plain.on_io);
    EXPECT_EQ(plain.uid, "A");
    svc::model::DataMessage m;
    ASSERT_FALSE(svc::json::Decode(plain.payload, m));
    EXPECT_EQ(m.Uid, "A");
    EXPECT_EQ(m.Time, 7);
    EXPECT_FALSE(calls["template"][0].on_io);
    EXPECT_EQ(calls["template"][0].uid, "") << "a template's output carries no known uid";
    EXPECT_EQ(calls["template"][0].payload, "7");
    EXPECT_FALSE(calls["waits"][0].on_io);
  }
  guard.reset();
  io_thread.join();
}

// A bus delivery's hold is let go once every record took the message off
// its queue: a record whose broker is slow holds the bus back (the rest
// of a backlog waits in the bus), one whose broker is away does not (its
// copies wait in its queue, within its bounds).
TEST(GatewayRecord, BusHoldsWaitForSlowRecordsButNotForAnOutage) {
  ParkedSender slow, away;
  away.AnswerAll(svc::gateway::SendResult::Retry);
  Engine e;
  auto cfg = Cfg("slow");
  cfg.limits.window = 1;
  auto s = e.g->AddRecord({"A"}, cfg, 0, slow.Func());
  auto a = e.g->AddRecord({"A"}, Cfg("away"), 0, away.Func());
  ASSERT_TRUE(s.ok() && a.ok());
  ASSERT_FALSE(e.g->SyncNodes({"A"}));
  std::atomic<int> released{0};
  for (int i = 1; i <= 5; ++i) {
    std::shared_ptr<const void> hold(new int(i), [&](const void* p) {
      delete static_cast<const int*>(p);
      ++released;
    });
    svc::mq::srv::DeliveryHoldScope scope(hold);
    e.Send("A", svc::Sprintf(R"({"time":%d})", i));
  }
  EXPECT_EQ(slow.WaitParked(1), 1u);
  EXPECT_TRUE(Eventually([&] { return (*a)->stats().retrying + (*a)->stats().queued == 5; }));
  // Message 1 is with the slow sender; 2..5 wait in its queue.
  EXPECT_TRUE(Eventually([&] { return released == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(released, 1);
  slow.AnswerAll(svc::gateway::SendResult::Acknowledged);
  EXPECT_TRUE(Eventually([&] { return released == 5; }));
  EXPECT_EQ((*s)->stats().acknowledged, 5u);
  EXPECT_EQ((*a)->stats().DroppedTotal(), 0u) << "the away record keeps its copies";
}

// While the sender answers Retry (its client is not connected) messages
// wait, within the bounds, and go out once, in order, after a Kick; what
// the bounds push out is counted with its reason; so are render errors and
// refusals.
TEST(GatewayRecord, OutageBufferKeepsOrderAndCountsEveryDrop) {
  using svc::gateway::Drop;
  using svc::gateway::SendResult;
  ParkedSender out;
  Engine e;
  auto cfg = Cfg("r", R"({{if eq .Time 13}}{{fail "bad"}}{{end}}{{.Time}})");
  cfg.limits.window = 4;
  cfg.limits.max_messages = 10;
  cfg.limits.probe = 1h;  // only the Kick resumes
  auto r = e.g->AddRecord({"A"}, cfg, 0, out.Func());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(e.g->SyncNodes({"A"}));
  const auto& st = (*r)->stats();

  e.Send("A", R"({"time":1})");
  e.Send("A", R"({"time":2})");
  ASSERT_EQ(out.WaitParked(2), 2u);
  out.AnswerAll(SendResult::Retry, false);  // the connection went away under both
  ASSERT_TRUE(Eventually([&] { return st.retrying == 2; }));
  for (int i = 3; i <= 16; ++i) e.Send("A", svc::Sprintf(R"({"time":%d})", i));
  // 2 waiting to be sent again, 14 offered to a queue of 10: the 4 oldest go.
  EXPECT_TRUE(Eventually([&] { return st.retrying == 2 && st.queued == 10; }));
  EXPECT_EQ(st.Dropped(Drop::QueueFull), 4u);

  out.AnswerAll(SendResult::Published);
  (*r)->Kick();
  // 1, 2 again first, then 7..16 without 13 (its template fails).
  std::vector<std::string> want = {"1", "2", "7", "8", "9", "10", "11", "12", "14", "15", "16"};
  EXPECT_EQ(out.WaitGot(want.size()), want);
  EXPECT_TRUE(Eventually([&] { return st.published == want.size(); }));
  EXPECT_EQ(st.Dropped(Drop::RenderError), 1u);
  EXPECT_EQ(st.retried, 2u);

  out.AnswerAll(SendResult::Failed);
  e.Send("A", R"({"time":20})");
  EXPECT_TRUE(Eventually([&] { return st.Dropped(Drop::Refused) == 1; }));
  // Every message in has exactly one outcome.
  EXPECT_EQ(st.in, st.published + st.acknowledged + st.DroppedTotal());
}

// Messages older than the age bound are dropped, not sent; a drain at stop
// gives the queue its time and drops (and counts) what is left.
TEST(GatewayRecord, AgeBoundAndDrainAtStop) {
  using svc::gateway::Drop;
  using svc::gateway::SendResult;
  ParkedSender out;
  Engine e;
  auto cfg = Cfg("r");
  cfg.limits.max_age = 50ms;
  cfg.limits.window = 1;
  cfg.limits.probe = 1h;
  auto r = e.g->AddRecord({"A"}, cfg, 0, out.Func());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(e.g->SyncNodes({"A"}));
  const auto& st = (*r)->stats();
  e.Send("A", R"({"time":1})");
  ASSERT_EQ(out.WaitParked(1), 1u);
  e.Send("A", R"({"time":2})");
  e.Send("A", R"({"time":3})");
  std::this_thread::sleep_for(100ms);
  out.AnswerAll(SendResult::Published);
  EXPECT_TRUE(Eventually([&] { return st.Dropped(Drop::Expired) == 2; }));
  EXPECT_EQ(out.WaitGot(1), std::vector<std::string>{"1"});

  ParkedSender stuck;
  auto cfg2 = Cfg("stuck");
  cfg2.limits.window = 1;
  auto r2 = e.g->AddRecord({"A"}, cfg2, 0, stuck.Func());
  ASSERT_TRUE(r2.ok());
  for (int i = 1; i <= 5; ++i) e.Send("A", svc::Sprintf(R"({"time":%d})", i));
  ASSERT_EQ(stuck.WaitParked(1), 1u);
  e.g->RemoveRecord(*r2);
  e.Send("A", R"({"time":6})");  // no longer delivered to it
  (*r2)->Drain(std::chrono::steady_clock::now() + 100ms);
  const auto& st2 = (*r2)->stats();
  EXPECT_EQ(st2.in, 5u);
  EXPECT_EQ(st2.Dropped(Drop::Stopped), 4u);  // the one in flight is still out
  stuck.AnswerAll(SendResult::Retry);
  EXPECT_TRUE(Eventually([&] { return st2.Dropped(Drop::Stopped) == 5; }));
}

// The template records of a node share one conversion of each message; a
// record whose template changes its data in place (`set`) gets its own,
// so the others never see the change, however the renders interleave.
TEST(GatewayRecord, TemplateRecordsShareOneConversionPerMessage) {
  using svc::gateway::SendResult;
  ParkedSender a, b, changes, plain;
  for (auto* s : {&a, &b, &changes, &plain}) s->AnswerAll(SendResult::Published);
  Engine e;
  ASSERT_TRUE(e.g->AddRecord({"A"}, Cfg("a", "{{.Time}}:{{.Fields.x}}"), 0, a.Func()).ok());
  ASSERT_TRUE(e.g->AddRecord({"A"}, Cfg("b", "{{.Uid}}/{{.Fields.x}}"), 0, b.Func()).ok());
  ASSERT_TRUE(e.g->AddRecord({"A"}, Cfg("changes", R"({{$_ := set .Fields "x" "changed"}}{{.Fields.x}})"), 0,
                             changes.Func()).ok());
  ASSERT_TRUE(e.g->AddRecord({"A"}, Cfg("plain", ""), 0, plain.Func()).ok());
  ASSERT_FALSE(e.g->SyncNodes({"A"}));

  constexpr int kN = 300;
  const uint64_t before = svc::template_::DataMessageConversions();
  std::vector<std::string> want_a, want_b;
  for (int i = 1; i <= kN; ++i) {
    e.Send("A", svc::Sprintf(R"({"time":%d,"fields":{"x":"v%d"}})", i, i));
    want_a.push_back(svc::Sprintf("%d:v%d", i, i));
    want_b.push_back(svc::Sprintf("A/v%d", i));
  }
  EXPECT_EQ(a.WaitGot(kN), want_a);
  EXPECT_EQ(b.WaitGot(kN), want_b);
  EXPECT_EQ(changes.WaitGot(kN), std::vector<std::string>(kN, "changed"));
  EXPECT_EQ(plain.WaitGot(kN).size(), static_cast<size_t>(kN));
  // One shared conversion per message and one for the record that changes
  // its data; none for plain JSON.
  EXPECT_EQ(svc::template_::DataMessageConversions() - before, 2u * kN);

  // A message offered outside the bus handler is converted by the record.
  ParkedSender direct;
  direct.AnswerAll(SendResult::Published);
  auto r = e.g->AddRecord({}, Cfg("direct", "{{.Uid}}={{.Fields.x}}"), 0, direct.Func());
  ASSERT_TRUE(r.ok());
  svc::model::DataMessage m;
  ASSERT_FALSE(svc::json::Decode(R"({"uid":"Z","fields":{"x":1}})", m));
  (*r)->Offer(std::make_shared<const svc::model::DataMessage>(m));
  EXPECT_EQ(direct.WaitGot(1), std::vector<std::string>{"Z=1"});
}

// Interval jobs only trigger: a record whose broker never answers keeps
// none of the scheduler's workers, so a healthy interval record keeps its
// schedule.
TEST(GatewayInterval, BlockedRecordsDoNotStarveAHealthyOne) {
  std::vector<std::unique_ptr<ParkedSender>> blocked;
  ParkedSender healthy;
  Engine e;
  for (int i = 0; i < 20; ++i) {
    blocked.push_back(std::make_unique<ParkedSender>());
    auto cfg = Cfg("b" + std::to_string(i), "");
    cfg.real_data = false;
    ASSERT_TRUE(e.g->AddRecord({"A"}, cfg, 1, blocked.back()->Func()).ok());
  }
  healthy.AnswerAll(svc::gateway::SendResult::Published);
  auto cfg = Cfg("h", "{{len .}}");
  cfg.real_data = false;
  ASSERT_TRUE(e.g->AddRecord({"A"}, cfg, 1, healthy.Func()).ok());
  for (int i = 1; i <= 30; ++i) e.clock->Advance(1s);
  EXPECT_GE(healthy.WaitGot(30).size(), 30u);
}

TEST(ReadingCache, KeepsTheLatestReadingPerUidAndTag) {
  svc::gateway::internal::ReadingCache c;
  svc::model::DataMessage m;
  m.Uid = "dev01";
  m.Time = 7;
  m.Fields.emplace();
  (*m.Fields)["t1"] = 1.0;
  (*m.Fields)["t2"] = "x";
  c.Store(m);
  (*m.Fields)["t1"] = 2.0;
  m.Fields->erase("t2");
  m.Time = 0;  // not given: the current time
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  c.Store(m);
  m.Fields.reset();
  c.Store(m);  // no fields: nothing stored

  auto list = c.TakeAll();
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.TagId < b.TagId; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Value, 2.0);
  EXPECT_GE(list[0].Time, before);
  EXPECT_EQ(list[1].Value, "x");
  EXPECT_EQ(list[1].Time, 7);
  EXPECT_TRUE(c.TakeAll().empty());

  // The latest arrival wins, whatever its reading time.
  m.Fields = std::map<std::string, svc::model::Any>{{"t1", 10.0}};
  m.Time = 10;
  c.Store(m);
  m.Fields = std::map<std::string, svc::model::Any>{{"t1", 9.0}};
  m.Time = 9;
  c.Store(m);
  list = c.TakeAll();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Value, 9.0);
  EXPECT_EQ(list[0].Time, 9);
}

// Readings stored while batches are being taken all land in some batch.
TEST(ReadingCache, NothingIsLostBetweenBatches) {
  svc::gateway::internal::ReadingCache c;
  constexpr int kN = 20000;
  std::thread writer([&] {
    svc::model::DataMessage m;
    m.Uid = "u";
    m.Time = 1;
    for (int i = 0; i < kN; ++i) {
      m.Fields = std::map<std::string, svc::model::Any>{{std::to_string(i), 1.0}};
      c.Store(m);
    }
  });
  std::set<std::string> seen;
  size_t total = 0;
  auto take = [&] {
    for (auto& r : c.TakeAll()) {
      seen.insert(r.TagId);
      ++total;
    }
  };
  while (seen.size() < kN / 2) take();
  writer.join();
  take();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kN));
  EXPECT_EQ(total, static_cast<size_t>(kN));
}

TEST(GatewayInterval, RefusedScheduleAndCancellationLeaveNothingBehind) {
  Sink s;
  Engine e;
  e.g->GatewayReceiveData(e.ctx, {"A"}, "huge", "", "", 9223372037, s.Func());
  EXPECT_EQ(e.g->publisher().SubscriberCount(), 0u);
  EXPECT_TRUE(e.g->scheduler().Entries().empty());

  e.g->GatewayReceiveData(e.ctx, {"A"}, "g", "", "", 0, s.Func());
  e.g->GatewayReceiveData(e.ctx, {"A"}, "r", "", "realData", 0, s.Func());
  EXPECT_EQ(e.g->publisher().SubscriberCount(), 2u);
  EXPECT_EQ(e.g->scheduler().Entries().size(), 1u);
  e.ctx.Cancel();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (e.g->publisher().SubscriberCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(e.g->publisher().SubscriberCount(), 0u);
  EXPECT_TRUE(e.g->scheduler().Entries().empty());
  e.clock->Advance(2s);
  EXPECT_TRUE(s.Now().empty());
}

}  // namespace
