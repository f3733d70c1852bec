#include "service/cron/scheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using svc::cron::EntryID;
using svc::cron::EntryInfo;
using svc::cron::FakeClock;
using svc::cron::Location;
using svc::cron::Options;
using svc::cron::Scheduler;
using svc::cron::TimePoint;

constexpr auto kDeadline = 10s;  // upper bound for events that must happen

// 2001-09-09 01:46:40 UTC plus 300 ms: a start between two whole seconds.
const TimePoint kStart = TimePoint(1000000000s) + 300ms;
const TimePoint kSecond0 = TimePoint(1000000000s);

// Counts the runs of a job, can hold them until released, and tracks how
// many run at once.
class Probe {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lk(mu_);
      ++started_;
      ++running_;
      max_running_ = std::max(max_running_, running_);
      cv_.notify_all();
      cv_.wait(lk, [&] { return !hold_; });
      --running_;
      ++finished_;
      cv_.notify_all();
    };
  }
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool WaitStarted(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kDeadline, [&] { return started_ >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kDeadline, [&] { return finished_ >= n; });
  }
  int Started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  int MaxRunning() {
    std::lock_guard lk(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int started_ = 0, running_ = 0, max_running_ = 0, finished_ = 0;
};

struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  std::unique_ptr<Scheduler> s;
  explicit Fixture(bool no_overlap = true) {
    Options o;
    o.clock = clock;
    o.location = Location::UTC;
    o.delay_if_still_running = no_overlap;
    s = std::make_unique<Scheduler>(o);
  }
  EntryInfo Info(EntryID id) {
    for (const auto& e : s->Entries()) {
      if (e.id == id) return e;
    }
    ADD_FAILURE() << "no entry " << id;
    return {};
  }
};

EntryID Add(Scheduler& s, const char* spec, std::function<void()> job) {
  auto r = s.AddFunc(spec, std::move(job));
  EXPECT_TRUE(r.ok()) << spec << ": " << r.error().text();
  return r.ok() ? *r : 0;
}

// "@every 5s" added at x.300 runs at whole seconds: x+5, x+10, ...; one added
// later counts from when it was added.
TEST(Scheduler, EveryRunsAlignedOnWholeSecondsFromWhenAdded) {
  Fixture f;
  Probe p;
  EntryID id = Add(*f.s, "@every 5s", p.Job());
  EXPECT_EQ(f.Info(id).next, TimePoint{});  // not started yet
  f.s->Start();
  EXPECT_EQ(f.Info(id).next, kSecond0 + 5s);

  f.clock->Advance(4699ms);  // x+4.999
  EXPECT_EQ(f.Info(id).prev, TimePoint{});
  EXPECT_EQ(p.Started(), 0);
  f.clock->Advance(1ms);  // x+5.000
  ASSERT_TRUE(p.WaitStarted(1));
  EXPECT_EQ(f.Info(id).prev, kSecond0 + 5s);
  EXPECT_EQ(f.Info(id).next, kSecond0 + 10s);

  Probe q;
  f.clock->Advance(2500ms);  // x+7.5
  EntryID late = Add(*f.s, "@every 3s", q.Job());
  EXPECT_EQ(f.Info(late).next, kSecond0 + 10s);
  f.clock->Advance(2500ms);  // x+10
  ASSERT_TRUE(p.WaitStarted(2));
  ASSERT_TRUE(q.WaitStarted(1));
  EXPECT_EQ(f.Info(late).next, kSecond0 + 13s);
}

TEST(Scheduler, SubSecondZeroAndNegativeIntervalsRunEverySecond) {
  Fixture f;
  f.s->Start();
  Probe a, b, c;
  EntryID ids[] = {Add(*f.s, "@every 500ms", a.Job()), Add(*f.s, "@every 0s", b.Job()),
                   Add(*f.s, "@every -9223372036s", c.Job())};
  for (EntryID id : ids) EXPECT_EQ(f.Info(id).next, kSecond0 + 1s);
  for (int n = 1; n <= 3; ++n) {
    f.clock->Advance(1s);
    ASSERT_TRUE(a.WaitStarted(n));
    ASSERT_TRUE(b.WaitStarted(n));
    ASSERT_TRUE(c.WaitStarted(n));
  }
  for (EntryID id : ids) EXPECT_EQ(f.Info(id).next, kSecond0 + 4s);
}

TEST(Scheduler, RefusesOutOfRangeIntervals) {
  Fixture f;
  f.s->Start();
  for (const char* spec : {"@every 9223372037s", "@every -9223372037s"}) {
    auto r = f.s->AddFunc(spec, [] {});
    ASSERT_FALSE(r.ok()) << spec;
    EXPECT_EQ(r.error().text(), std::string("time: invalid duration \"") + (spec + 7) + "\"");
  }
  EXPECT_TRUE(f.s->Entries().empty());
  // The largest accepted interval is taken and simply never falls due.
  auto r = f.s->AddFunc("@every 9223372036s", [] {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(f.Info(*r).next, TimePoint{});
}

// Runs that fall due while the previous run is still going wait for it and
// then run one after another; never two at once.
TEST(Scheduler, HeldBackRunsFollowThePreviousRun) {
  Fixture f;
  f.s->Start();
  Probe p;
  Add(*f.s, "@every 1s", p.Job());
  p.Hold();
  f.clock->Advance(1s);
  ASSERT_TRUE(p.WaitStarted(1));
  f.clock->Advance(1s);
  f.clock->Advance(1s);
  EXPECT_EQ(p.Started(), 1);
  p.Release();
  ASSERT_TRUE(p.WaitFinished(3));
  EXPECT_EQ(p.Started(), 3);
  EXPECT_EQ(p.MaxRunning(), 1);
}

TEST(Scheduler, WithoutNoOverlapRunsMayOverlap) {
  Fixture f(/*no_overlap=*/false);
  f.s->Start();
  Probe p;
  Add(*f.s, "@every 1s", p.Job());
  p.Hold();
  f.clock->Advance(1s);
  f.clock->Advance(1s);
  ASSERT_TRUE(p.WaitStarted(2));
  EXPECT_EQ(p.MaxRunning(), 2);
  p.Release();
  ASSERT_TRUE(p.WaitFinished(2));
}

// Remove does not wait for a running job; the run finishes, held-back runs
// are dropped and nothing starts afterwards. Other entries go on.
TEST(Scheduler, RemoveWhileRunning) {
  Fixture f;
  f.s->Start();
  Probe p, other;
  EntryID id = Add(*f.s, "@every 1s", p.Job());
  Add(*f.s, "@every 1s", other.Job());
  p.Hold();
  f.clock->Advance(1s);
  ASSERT_TRUE(p.WaitStarted(1));
  f.clock->Advance(1s);  // held back behind the running one
  f.s->Remove(id);
  f.s->Remove(id);  // unknown ids are ignored
  EXPECT_EQ(f.s->Entries().size(), 1u);
  p.Release();
  ASSERT_TRUE(p.WaitFinished(1));
  f.clock->Advance(1s);
  ASSERT_TRUE(other.WaitStarted(3));
  EXPECT_EQ(p.Started(), 1);
}

// A job may remove its own entry or stop the scheduler: neither waits for
// the running job, so neither deadlocks.
TEST(Scheduler, JobMayRemoveItselfOrStopTheScheduler) {
  Fixture f;
  f.s->Start();
  Probe removed, stopper;
  EntryID self = 0;
  std::promise<EntryID> id_ready;
  auto id_future = id_ready.get_future().share();
  self = Add(*f.s, "@every 1s", [&, job = removed.Job(), id_future] {
    job();
    f.s->Remove(id_future.get());
  });
  id_ready.set_value(self);
  f.clock->Advance(1s);
  ASSERT_TRUE(removed.WaitFinished(1));
  Add(*f.s, "@every 1s", [&, job = stopper.Job()] {
    job();
    f.s->Stop();
  });
  f.clock->Advance(1s);
  ASSERT_TRUE(stopper.WaitFinished(1));
  ASSERT_TRUE(f.s->Stop().Done().WaitFor(kDeadline));
  EXPECT_FALSE(f.s->Running());
  f.clock->Advance(1s);
  EXPECT_EQ(removed.Started(), 1);
  EXPECT_EQ(stopper.Started(), 1);
}

// Stop returns at once; its context is done when the running job ends, and no
// run starts after it.
TEST(Scheduler, StopStartsNothingAndSignalsWhenRunsEnd) {
  Fixture f;
  EXPECT_TRUE(f.s->Stop().Done().Ready());  // never started: nothing to wait for
  f.s->Start();
  Probe p;
  EntryID id = Add(*f.s, "@every 1s", p.Job());
  p.Hold();
  f.clock->Advance(1s);
  ASSERT_TRUE(p.WaitStarted(1));
  f.clock->Advance(1s);  // held back

  auto done = f.s->Stop();
  EXPECT_FALSE(f.s->Running());
  EXPECT_FALSE(done.Done().Ready());
  EXPECT_EQ(f.Info(id).next, TimePoint{});
  f.clock->Advance(5s);
  p.Release();
  ASSERT_TRUE(done.Done().WaitFor(kDeadline));
  EXPECT_EQ(p.Started(), 1);

  // Started again, entries count from the new start.
  f.s->Start();
  EXPECT_EQ(f.Info(id).next, kSecond0 + 8s);
  f.clock->Advance(1s);
  ASSERT_TRUE(p.WaitStarted(2));
}

TEST(Scheduler, ThrowingJobIsContainedAndRunsAgain) {
  Fixture f;
  f.s->Start();
  Probe p;
  Add(*f.s, "@every 1s", [job = p.Job()] {
    job();
    throw std::runtime_error("job failed");
  });
  f.clock->Advance(1s);
  f.clock->Advance(1s);
  ASSERT_TRUE(p.WaitFinished(2));
}

// The system clock: the loop thread sleeps until the due time and wakes for
// entries added meanwhile.
TEST(Scheduler, RunsOnTheSystemClock) {
  Scheduler s;
  s.Start();
  std::promise<TimePoint> first;
  std::atomic<bool> set{false};
  EntryID id = *s.AddFunc("@every 1s", [&] {
    if (!set.exchange(true)) first.set_value(std::chrono::system_clock::now());
  });
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  TimePoint prev;
  for (const auto& e : s.Entries()) {
    if (e.id == id) prev = e.prev;
  }
  EXPECT_EQ(prev.time_since_epoch() % 1s, 0s);
  EXPECT_GE(f.get(), prev);
}

}  // namespace
