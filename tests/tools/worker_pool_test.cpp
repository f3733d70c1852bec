// The grow-on-demand worker pool behind the scheduler's job runs and the
// cache refreshes.
#include "service/tools/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A gate tasks wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void Wait() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool AwaitWaiting(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, GrowsOnlyWhileEveryWorkerIsBusyAndUpToItsMaximum) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    svc::WorkerPool pool(3);
    EXPECT_EQ(pool.Workers(), 0u);  // no thread before the first task
    for (int i = 0; i < 5; ++i) {
      pool.Post([&] {
        gate.Wait();
        ++ran;
      });
    }
    ASSERT_TRUE(gate.AwaitWaiting(3));
    EXPECT_EQ(pool.Workers(), 3u);  // two tasks wait in the queue
    gate.Open();
  }
  EXPECT_EQ(ran.load(), 5);
}

TEST(WorkerPool, AnIdleWorkerTakesTheNextTaskAndQueuedTasksRunOnDestruction) {
  std::atomic<int> ran{0};
  {
    svc::WorkerPool pool(50);
    for (int i = 0; i < 50; ++i) {
      pool.Post([&] { ++ran; });
      // Wait for each to finish, so a worker is (about to be) idle again.
      for (int spin = 0; ran.load() <= i && spin < 100000; ++spin) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // One worker serves them all; a post that races a worker on its way
    // back to waiting may start another, never one per task.
    EXPECT_LE(pool.Workers(), 3u);
    Gate gate;
    pool.Post([&] { gate.Wait(); });
    ASSERT_TRUE(gate.AwaitWaiting(1));
    for (int i = 0; i < 20; ++i) pool.Post([&] { ++ran; });
    gate.Open();
  }
  EXPECT_EQ(ran.load(), 70);
}

}  // namespace
