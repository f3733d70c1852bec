#include "service/pubsub/publisher.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using svc::Context;
using svc::model::DataMessage;
using svc::pubsub::Message;
using svc::pubsub::Publisher;
using svc::pubsub::Subscriber;
using Status = Subscriber::Status;

constexpr auto kDeadline = 10s;  // upper bound for events that must happen

Message Msg(const std::string& uid, int64_t n = 0) {
  DataMessage m;
  m.Uid = uid;
  m.Time = n;
  return std::make_shared<const DataMessage>(std::move(m));
}

// Everything queued right now, without waiting.
std::vector<Message> Drain(Subscriber& s) {
  std::vector<Message> out;
  for (auto r = s.TryReceive(); r.status == Status::Message; r = s.TryReceive()) out.push_back(r.msg);
  return out;
}

std::vector<std::string> Uids(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m->Uid);
  return out;
}

TEST(Publisher, UidIndexAndGeneralFiltersSideBySide) {
  Publisher p(100ms, 10);
  p.Publish(Msg("a"));  // no subscribers: nothing to wait for

  auto ab = p.SubscribeUids({"a", "b", "a"});  // a listed twice: still once per message
  auto c = p.SubscribeUids({"c"});
  auto none = p.SubscribeUids({});
  auto only_b = p.SubscribeTopic([](const DataMessage& m) { return m.Uid == "b"; });
  auto all = p.Subscribe();
  auto all_null_filter = p.SubscribeTopic(nullptr);
  EXPECT_EQ(p.SubscriberCount(), 6u);

  for (const char* uid : {"a", "b", "c", "d", "A"}) p.Publish(Msg(uid));

  EXPECT_EQ(Uids(Drain(*ab)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Uids(Drain(*c)), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(Drain(*none).empty());
  EXPECT_EQ(Uids(Drain(*only_b)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Uids(Drain(*all)), (std::vector<std::string>{"a", "b", "c", "d", "A"}));
  EXPECT_EQ(Drain(*all_null_filter).size(), 5u);

  // One message object is shared by all its receivers, never copied.
  auto m = Msg("b");
  p.Publish(m);
  EXPECT_EQ(ab->TryReceive().msg.get(), m.get());
  EXPECT_EQ(only_b->TryReceive().msg.get(), m.get());
  EXPECT_EQ(all->TryReceive().msg.get(), m.get());

  // An evicted indexed subscriber leaves the index; the others of its uid stay.
  auto a2 = p.SubscribeUids({"a"});
  p.Evict(ab);
  p.Publish(Msg("a"));
  EXPECT_EQ(Drain(*a2).size(), 1u);
  EXPECT_EQ(ab->TryReceive().status, Status::Closed);
}

// A subscriber that never reads loses messages once its queue is full, each
// after the time-out; a reading subscriber beside it gets every message.
TEST(Publisher, FullQueueDropsAfterTimeoutForThatSubscriberOnly) {
  constexpr auto kTimeout = 30ms;
  Publisher p(kTimeout, 3);
  auto stalled = p.SubscribeUids({"u"});
  auto reader = p.SubscribeUids({"u"});

  std::vector<int64_t> got;
  std::thread rt([&] {
    for (;;) {
      auto r = reader->ReceiveFor(kDeadline);
      if (r.status != Status::Message) return;
      got.push_back(r.msg->Time);
    }
  });
  for (int i = 1; i <= 6; ++i) {
    auto start = std::chrono::steady_clock::now();
    p.Publish(Msg("u", i));
    if (i > 3) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout) << "message " << i;
    }
  }
  p.Evict(reader);
  rt.join();

  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(reader->Dropped(), 0u);
  std::vector<int64_t> kept;
  for (const auto& m : Drain(*stalled)) kept.push_back(m->Time);
  EXPECT_EQ(kept, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(stalled->Dropped(), 3u);
}

TEST(Publisher, WaitingOfferTakesRoomFreedBeforeTheTimeout) {
  Publisher p(kDeadline, 1);
  auto sub = p.Subscribe();
  p.Publish(Msg("u", 1));
  auto pub = std::async(std::launch::async, [&] { p.Publish(Msg("u", 2)); });
  // The offer waits (and keeps waiting) while the queue is full.
  EXPECT_EQ(pub.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(sub->ReceiveFor(kDeadline).msg->Time, 1);
  ASSERT_EQ(pub.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(sub->ReceiveFor(kDeadline).msg->Time, 2);
  EXPECT_EQ(sub->Dropped(), 0u);
}

TEST(Publisher, ZeroTimeoutDropsAtOnceWhenFull) {
  Publisher p(0ms, 2);
  auto sub = p.Subscribe();
  for (int i = 1; i <= 5; ++i) p.Publish(Msg("u", i));
  EXPECT_EQ(Drain(*sub).size(), 2u);
  EXPECT_EQ(sub->Dropped(), 3u);
}

// Each publishing thread's messages arrive in the order it published them,
// at a subscriber that keeps the queue full most of the time.
TEST(Publisher, OrderIsKeptPerPublishingThread) {
  constexpr int kPerPublisher = 300;
  Publisher p(kDeadline, 2);
  auto sub = p.Subscribe();
  std::map<std::string, std::vector<int64_t>> seen;
  std::thread reader([&] {
    for (int n = 0; n < 2 * kPerPublisher; ++n) {
      auto r = sub->ReceiveFor(kDeadline);
      if (r.status != Status::Message) return;
      seen[r.msg->Uid].push_back(r.msg->Time);
    }
  });
  std::vector<std::thread> pubs;
  for (const char* uid : {"p1", "p2"}) {
    pubs.emplace_back([&, uid] {
      for (int i = 0; i < kPerPublisher; ++i) p.Publish(Msg(uid, i));
    });
  }
  for (auto& t : pubs) t.join();
  reader.join();
  for (const char* uid : {"p1", "p2"}) {
    ASSERT_EQ(seen[uid].size(), static_cast<size_t>(kPerPublisher)) << uid;
    for (int i = 0; i < kPerPublisher; ++i) ASSERT_EQ(seen[uid][i], i) << uid;
  }
  EXPECT_EQ(sub->Dropped(), 0u);
}

// Evict waits for a Publish that is waiting on a full queue; afterwards the
// evicted queue hands out what it held, then its end, and gets nothing more.
TEST(Publisher, EvictWaitsForPublishInProgress) {
  Publisher p(200ms, 1);
  std::promise<void> in_publish;
  std::atomic<bool> signalled{false};
  auto slow = p.SubscribeTopic([&](const DataMessage& m) {
    if (m.Time == 2 && !signalled.exchange(true)) in_publish.set_value();
    return true;
  });
  auto other = p.SubscribeUids({"u"});
  p.Publish(Msg("u", 1));  // fills slow's only slot
  EXPECT_EQ(Drain(*other).size(), 1u);

  std::thread pub([&] { p.Publish(Msg("u", 2)); });  // waits for slow until the time-out
  in_publish.get_future().wait();
  p.Evict(slow);
  // The offer to slow had ended (timed out) before Evict got in.
  EXPECT_EQ(slow->Dropped(), 1u) << "Evict returned while a Publish was still offering";
  pub.join();

  EXPECT_EQ(Drain(*other).size(), 1u);
  p.Publish(Msg("u", 3));
  EXPECT_EQ(slow->ReceiveFor(kDeadline).msg->Time, 1);
  EXPECT_EQ(slow->ReceiveFor(kDeadline).status, Status::Closed);
  EXPECT_EQ(Drain(*other).size(), 1u);
  EXPECT_EQ(other->Dropped(), 0u);

  // Evicting again (or a subscriber of another publisher) changes nothing.
  p.Evict(slow);
  Publisher q(1ms, 1);
  p.Evict(q.Subscribe());
  EXPECT_EQ(p.SubscriberCount(), 1u);
}

TEST(Publisher, CloseLetsReceiversDrainThenEnds) {
  Publisher p(10ms, 10);
  auto a = p.SubscribeUids({"u"});
  auto b = p.Subscribe();
  p.Publish(Msg("u", 1));
  p.Publish(Msg("u", 2));

  std::promise<Status> blocked_result;
  auto c = p.SubscribeUids({"none"});
  std::thread blocked([&] { blocked_result.set_value(c->Receive().status); });

  p.Close();
  EXPECT_EQ(p.SubscriberCount(), 0u);
  auto f = blocked_result.get_future();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(f.get(), Status::Closed);
  blocked.join();
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_EQ(s->Receive().msg->Time, 1);
    EXPECT_EQ(s->Receive().msg->Time, 2);
    EXPECT_EQ(s->Receive().status, Status::Closed);
    EXPECT_TRUE(s->IsClosed());
  }

  // Still usable after Close.
  p.Publish(Msg("u", 3));
  auto d = p.SubscribeUids({"u"});
  p.Publish(Msg("u", 4));
  EXPECT_EQ(d->TryReceive().msg->Time, 4);
}

// Subscribing, evicting and closing while other threads publish: every
// subscriber sees only what its filter accepts, each publisher's messages in
// order, and a clean end of its queue. Meant to be run under ThreadSanitizer.
TEST(Publisher, ConcurrentSubscribeEvictCloseAndPublish) {
  constexpr int kMessages = 2000;
  Publisher p(5ms, 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) p.Publish(Msg("u" + std::to_string(i % 4), t * kMessages + i));
    });
  }
  std::atomic<int> bad{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 60; ++round) {
        const std::string uid = "u" + std::to_string((round + t) % 4);
        auto sub = round % 2 ? p.SubscribeUids({uid, "x"})
                             : p.SubscribeTopic([uid](const DataMessage& m) { return m.Uid == uid; });
        int64_t last[2] = {-1, -1};
        auto check = [&](const Subscriber::Received& r) {
          if (r.status != Status::Message) return false;
          const int from = r.msg->Time >= kMessages ? 1 : 0;
          if (r.msg->Uid != uid || r.msg->Time <= last[from]) ++bad;
          last[from] = r.msg->Time;
          return true;
        };
        for (int n = 0; n < 3; ++n) check(sub->ReceiveFor(1ms));
        p.Evict(sub);
        while (check(sub->ReceiveFor(kDeadline))) {
        }
        if (!sub->IsClosed()) ++bad;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      auto s = p.Subscribe();
      s->TryReceive();
      p.Close();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

TEST(Subscriber, ReceiveEndsOnCancellationOrDeadline) {
  Publisher p(10ms, 4);
  auto sub = p.Subscribe();

  EXPECT_EQ(sub->ReceiveFor(1ms).status, Status::TimedOut);
  EXPECT_EQ(sub->TryReceive().status, Status::TimedOut);

  // A reader blocked on an empty queue wakes when its context is cancelled.
  Context ctx;
  auto r = std::async(std::launch::async, [&] { return sub->Receive(ctx).status; });
  EXPECT_EQ(r.wait_for(20ms), std::future_status::timeout);
  ctx.Cancel();
  ASSERT_EQ(r.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(r.get(), Status::Cancelled);

  // A cancelled context with an empty queue ends at once, also with a deadline.
  EXPECT_EQ(sub->Receive(ctx).status, Status::Cancelled);
  EXPECT_EQ(sub->ReceiveFor(kDeadline, &ctx).status, Status::Cancelled);

  // A message published while a reader waits with a live context arrives.
  Context live;
  auto m = std::async(std::launch::async, [&] { return sub->Receive(live); });
  p.Publish(Msg("u", 7));
  ASSERT_EQ(m.wait_for(kDeadline), std::future_status::ready);
  auto got = m.get();
  ASSERT_EQ(got.status, Status::Message);
  EXPECT_EQ(got.msg->Time, 7);
}

}  // namespace

// Offer never waits: what finds the queue full waits in its overflow, in
// order, and takes the room a reader frees; an offer whose time is up by
// then is dropped.
TEST(Publisher, OfferQueuesBehindAFullQueueWithoutWaiting) {
  {
    Publisher p(std::chrono::hours(1), 2);
    auto sub = p.SubscribeUids({"u"});
    for (int i = 1; i <= 5; ++i) p.Offer(Msg("u", i));  // would hang here if an offer waited
    EXPECT_EQ(sub->Queued(), 2u);
    std::vector<int64_t> got;
    for (const auto& m : Drain(*sub)) got.push_back(m->Time);
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(sub->Dropped(), 0u);
  }
  {
    Publisher p(30ms, 2);
    auto sub = p.SubscribeUids({"u"});
    for (int i = 1; i <= 4; ++i) p.Offer(Msg("u", i));
    std::this_thread::sleep_for(60ms);
    p.Offer(Msg("u", 5));  // 3 and 4 have given up; 5 waits
    std::vector<int64_t> got;
    for (const auto& m : Drain(*sub)) got.push_back(m->Time);
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 5}));
    EXPECT_EQ(sub->Dropped(), 2u);
  }
  {
    Publisher p(0ms, 1);
    auto sub = p.SubscribeUids({"u"});
    for (int i = 1; i <= 3; ++i) p.Offer(Msg("u", i));
    EXPECT_EQ(Drain(*sub).size(), 1u);
    EXPECT_EQ(sub->Dropped(), 2u);
  }
}

// A sink takes every message on the publishing thread, in order, with
// nothing queued, whatever the queue's capacity; Evict waits for a sink
// call in progress, and no call comes after it.
TEST(Publisher, SinkTakesMessagesInPlaceUntilEvicted) {
  const auto publisher_thread = std::this_thread::get_id();
  std::vector<int64_t> got;
  bool elsewhere = false;
  Publisher p(kDeadline, 1);
  auto sub = p.SubscribeUids({"u"}, [&](const Message& m) {
    elsewhere |= std::this_thread::get_id() != publisher_thread;
    got.push_back(m->Time);
  });
  for (int i = 1; i <= 3; ++i) p.Offer(Msg("u", i));
  p.Publish(Msg("u", 4));
  p.Publish(Msg("other", 5));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(sub->Queued(), 0u);
  EXPECT_EQ(sub->Dropped(), 0u);

  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  auto slow = p.SubscribeUids({"s"}, [&](const Message&) {
    if (++calls == 1) {
      entered.set_value();
      released.wait();
    }
  });
  std::thread publisher([&] { p.Offer(Msg("s", 1)); });
  entered.get_future().wait();
  auto evicted = std::async(std::launch::async, [&] { p.Evict(slow); });
  EXPECT_EQ(evicted.wait_for(100ms), std::future_status::timeout) << "Evict returned during a sink call";
  release.set_value();
  evicted.get();
  publisher.join();
  p.Evict(sub);
  p.Offer(Msg("s", 2));
  p.Offer(Msg("u", 6));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(got.size(), 4u);
}
