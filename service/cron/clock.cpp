/*
 * Supplies the scheduler's time and the waiting that goes with it, from the system clock or from a
 * counter moved by hand. Moving the counter stores the new time first and then runs the listeners
 * under mu_, so they read the new time and two moves cannot interleave. A listener must therefore
 * not subscribe, unsubscribe or move the clock itself, or it would lock mu_ twice.
 */
#include "service/cron/clock.h"

namespace svc::cron {

namespace {

class WallClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline) const override {
    if (deadline == TimePoint::max()) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, deadline);
    }
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<WallClock>();
  return clock;
}

FakeClock::FakeClock(TimePoint start)
    : now_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) {}

TimePoint FakeClock::Now() const {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(now_ns_.load())));
}

// A move made after the test is not lost if the listener locks lk's mutex before it notifies.
void FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline) const {
  // Time only moves through Set/Advance, whose listeners wake the waiter.
  if (Now() < deadline) cv.wait(lk);
}

uint64_t FakeClock::Subscribe(Listener l) {
  std::lock_guard lk(mu_);
  uint64_t id = next_id_++;
  listeners_.emplace(id, std::move(l));
  return id;
}

void FakeClock::Unsubscribe(uint64_t id) {
  std::lock_guard lk(mu_);
  listeners_.erase(id);
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lk(mu_);
  now_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  for (auto& [id, l] : listeners_) l();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ns_.fetch_add(d.count());
  for (auto& [id, l] : listeners_) l();
}

}  // namespace svc::cron
