// The time source of the job scheduler: the system clock in the service, a
// hand-driven clock in tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "service/cron/schedule.h"

namespace svc::cron {

class Clock {
 public:
  using Listener = std::function<void()>;
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Waits on cv (lk held by the caller) until it is notified or the clock
  // reaches deadline (TimePoint::max() for none). May return early; callers
  // check again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline) const = 0;
  // A listener is called, in the thread that moves the clock, every time the
  // clock is moved by hand; the system clock never calls it. Unsubscribe
  // returns only when the listener is no longer running.
  virtual uint64_t Subscribe(Listener) { return 0; }
  virtual void Unsubscribe(uint64_t) {}
};

// The wall clock. Shared, stateless.
std::shared_ptr<Clock> SystemClock();

// A clock that only moves when told to.
//
// Thread safety: all members may be called from any thread. Set and Advance
// call the listeners before they return.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start);

  TimePoint Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline) const override;
  uint64_t Subscribe(Listener l) override;
  void Unsubscribe(uint64_t id) override;

  void Set(TimePoint t);
  void Advance(std::chrono::nanoseconds d);

 private:
  std::atomic<int64_t> now_ns_;
  std::mutex mu_;  // guards listeners_; held while they run
  uint64_t next_id_ = 1;
  std::map<uint64_t, Listener> listeners_;
};

}  // namespace svc::cron
