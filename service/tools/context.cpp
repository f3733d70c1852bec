#include "service/tools/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace svc {

namespace internal {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;  // signalled at cancel and after each callback
  bool cancelled = false;
  Context::CallbackId next_id = 1;
  // Registration order is the order the callbacks run in.
  std::map<Context::CallbackId, std::function<void()>> callbacks;
  Context::CallbackId running = 0;  // the callback Cancel is running now
  std::thread::id canceller;        // the thread running the callbacks
};

}  // namespace internal

namespace {

void RunSwallowing(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    // A failing callback must not keep the others from running nor unwind
    // the cancelling thread.
  }
}

}  // namespace

Context::Context() : s_(std::make_shared<internal::ContextState>()) {}

bool Context::Cancel() const {
  std::unique_lock lk(s_->mu);
  if (s_->cancelled) return false;
  s_->cancelled = true;
  s_->canceller = std::this_thread::get_id();
  s_->cv.notify_all();
  // Callbacks are taken one at a time so that RemoveCallback from another
  // thread can still withdraw the ones that have not started.
  while (!s_->callbacks.empty()) {
    auto node = s_->callbacks.extract(s_->callbacks.begin());
    s_->running = node.key();
    lk.unlock();
    RunSwallowing(node.mapped());
    lk.lock();
    s_->running = 0;
    s_->cv.notify_all();
  }
  s_->canceller = std::thread::id();
  return true;
}

bool Context::Cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

Context::CallbackId Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled) {
      CallbackId id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  RunSwallowing(fn);
  return 0;
}

bool Context::RemoveCallback(CallbackId id) const {
  std::unique_lock lk(s_->mu);
  if (s_->callbacks.erase(id) > 0) return true;
  if (s_->canceller != std::this_thread::get_id()) {
    s_->cv.wait(lk, [&] { return s_->running != id || id == 0; });
  }
  return false;
}

bool Context::DoneSignal::Ready() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

void Context::DoneSignal::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->cancelled; });
}

bool Context::DoneSignal::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, deadline, [&] { return s_->cancelled; });
}

}  // namespace svc
