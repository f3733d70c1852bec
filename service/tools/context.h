// Cancellation context: a value that is cancelled once and that tasks wait on.
//
// A Context is a small handle; copies share one state, so a cycle makes one
// context and hands copies to everything it starts. Cancel marks it cancelled
// (only the first call does anything), wakes every waiter and runs the
// callbacks registered with OnCancel, each exactly once.
//
//   svc::Context ctx;                       // fresh, not cancelled
//   auto id = ctx.OnCancel([&] { ... });    // runs at Cancel (or at once)
//   ctx.Done().WaitFor(100ms);              // true once cancelled
//   ctx.Cancel();
//
// Thread safety: every member may be called from any thread at the same
// time. Callbacks run in the thread that calls Cancel, outside any lock of
// the context, so a callback may call back into the context (Cancelled,
// OnCancel, RemoveCallback); an exception thrown by a callback is swallowed
// so the remaining callbacks still run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace svc {

namespace internal {
struct ContextState;
}  // namespace internal

class Context {
 public:
  using CallbackId = uint64_t;
  using Clock = std::chrono::steady_clock;

  // The waitable side of a context: ready once the context is cancelled.
  class DoneSignal {
   public:
    // True when the context has been cancelled.
    bool Ready() const;
    // Blocks until the context is cancelled.
    void Wait() const;
    // Blocks until cancelled or the deadline passes; true when cancelled.
    bool WaitUntil(Clock::time_point deadline) const;
    template <typename Rep, typename Period>
    bool WaitFor(std::chrono::duration<Rep, Period> d) const {
      return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
    }

   private:
    friend class Context;
    explicit DoneSignal(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
    std::shared_ptr<internal::ContextState> s_;
  };

  // A fresh context that is not cancelled.
  Context();

  // Cancels the context. True for the call that cancelled it, false when it
  // was cancelled already. Returns after every callback has run.
  bool Cancel() const;
  bool Cancelled() const;
  DoneSignal Done() const { return DoneSignal(s_); }

  // Registers fn to run once when the context is cancelled. On a context
  // that is already cancelled fn runs at once, in this thread, and the
  // result is 0 (no registration to remove).
  CallbackId OnCancel(std::function<void()> fn) const;

  // Unregisters a callback. True when it was removed before it ran. When it
  // has been taken by a Cancel in another thread, this waits until the
  // callbacks of that Cancel have finished, so whatever fn refers to may be
  // released once this returns; called from inside a callback it does not
  // wait.
  bool RemoveCallback(CallbackId id) const;

  // Two handles are equal when they share one state.
  friend bool operator==(const Context& a, const Context& b) { return a.s_ == b.s_; }

 private:
  std::shared_ptr<internal::ContextState> s_;
};

}  // namespace svc
