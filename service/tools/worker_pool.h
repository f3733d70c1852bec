// A pool of worker threads that grows on demand: a task posted while every
// worker is busy starts a new worker, up to a maximum; workers then stay
// until the pool is destroyed. Destroying the pool runs what is still queued
// and joins the workers, so a task may rely on everything its owner holds
// that is declared before the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace svc {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);

  // Workers started so far.
  size_t Workers() const;

 private:
  void Work();

  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool quit_ = false;
};

}  // namespace svc
