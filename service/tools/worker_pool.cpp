/*
 * Runs posted tasks on threads that take them from one queue in posting order. One mutex guards
 * the queue, the thread list, the idle count and the quit flag.
 */
#include "service/tools/worker_pool.h"

namespace svc {

WorkerPool::WorkerPool(size_t max_workers) : max_(max_workers < 1 ? 1 : max_workers) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Post(std::function<void()> task) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(task));
  // A notified worker counts as idle until it wakes, hence the comparison with the queue length:
  // with one idle worker, a second quick post gives 2 > 1 and starts a thread.
  if (queue_.size() > idle_ && threads_.size() < max_) {
    threads_.emplace_back([this] { Work(); });
  } else {
    cv_.notify_one();
  }
}

size_t WorkerPool::Workers() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void WorkerPool::Work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // quitting, and nothing left to run
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // The task runs unlocked, so others proceed and it may call Post itself.
    lk.unlock();
    task();
    lk.lock();
  }
}

}  // namespace svc
