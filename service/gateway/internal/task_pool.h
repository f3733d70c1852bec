// Threads for work that may wait, such as a record's sends to a slow
// broker. A task starts at once, on an idle thread or else on a new one, so
// a task that waits never holds up another; a thread left idle for
// idle_time ends. While nothing waits, the pool keeps a handful of threads
// however many records there are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace svc::gateway::internal {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_time = std::chrono::seconds(10)) : idle_time_(idle_time) {}
  ~TaskPool() { Stop(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Starts fn. After Stop, fn is dropped.
  void Run(std::function<void()> fn) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      ended.swap(ended_);
      tasks_.push_back(std::move(fn));
      if (idle_ >= tasks_.size()) {
        cv_.notify_one();
      } else {
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        *self = std::thread([this, self] { Work(self); });
      }
    }
    for (auto& t : ended) t.join();
  }

  // Lets the tasks started so far finish, then ends every thread.
  void Stop() {
    std::list<std::thread> threads;
    std::vector<std::thread> ended;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      cv_.notify_all();
      threads.swap(threads_);
      ended.swap(ended_);
    }
    for (auto& t : threads) t.join();
    for (auto& t : ended) t.join();
  }

  // Threads alive now.
  size_t Threads() const {
    std::lock_guard lk(mu_);
    return threads_.size();
  }

 private:
  void Work(std::list<std::thread>::iterator self) {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lk, idle_time_, [&] { return stopped_ || !tasks_.empty(); });
      --idle_;
      if (!tasks_.empty()) {
        auto fn = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        fn();
        lk.lock();
        continue;
      }
      if (stopped_) return;  // Stop joins this thread
      if (!woke) {
        // Idle too long: hand this thread's handle over for joining.
        ended_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
    }
  }

  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;   // running threads
  std::vector<std::thread> ended_;   // threads that ended on their own, to join
  size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace svc::gateway::internal
