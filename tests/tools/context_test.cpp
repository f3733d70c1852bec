/*
 * Exercises the cancellation context: one Cancel takes effect, registered callbacks run then, and
 * waiters on Done wake up. Copies of a context act on the same state, so cancelling one is seen
 * through the others. The threaded tests use promises and joins to force the order they need, and
 * a short timed wait only to show that a call is blocked.
 */
#include "service/tools/context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using svc::Context;

constexpr auto kDeadline = 10s;  // upper bound for events that must happen

TEST(Context, CancelsOnceAndRunsEachCallbackOnceAcrossThreads) {
  Context ctx;
  std::atomic<int> a{0}, b{0}, wins{0};
  ctx.OnCancel([&] { ++a; });
  ctx.OnCancel([&] { ++b; });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // Only the call that changes the state returns true, so eight racing threads must count a
      // single win.
      if (ctx.Cancel()) ++wins;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_FALSE(ctx.Cancel());
  EXPECT_EQ(a, 1);
}

TEST(Context, CopiesShareOneState) {
  Context a;
  Context b = a;
  EXPECT_TRUE(a == b);
  // Equality means the same shared state, not the same condition: a fresh context is not cancelled
  // either, yet it is not equal.
  EXPECT_FALSE(a == Context());
  b.Cancel();
  EXPECT_TRUE(a.Cancelled());
  EXPECT_TRUE(a.Done().Ready());
}

TEST(Context, CallbackOnCancelledContextRunsAtOnce) {
  Context ctx;
  ctx.Cancel();
  bool ran = false;
  // Id 0 says that nothing was registered, as the callback has already run; accordingly, removing
  // 0 below finds nothing.
  EXPECT_EQ(ctx.OnCancel([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ctx.RemoveCallback(0));
}

TEST(Context, RemovedCallbackDoesNotRun) {
  Context ctx;
  // The callbacks add 1 and 10, so the sum tells which of them ran: 1 means only the kept one, 11
  // would mean both.
  int ran = 0;
  auto keep = ctx.OnCancel([&] { ran += 1; });
  auto drop = ctx.OnCancel([&] { ran += 10; });
  EXPECT_TRUE(ctx.RemoveCallback(drop));
  EXPECT_FALSE(ctx.RemoveCallback(drop));
  ctx.Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(ctx.RemoveCallback(keep));
}

TEST(Context, CallbacksRunInOrderAndSurviveThrowsAndReentry) {
  Context ctx;
  std::vector<int> order;
  // Captured by reference, because the callback to withdraw is registered after the one that
  // withdraws it.
  Context::CallbackId later = 0;
  ctx.OnCancel([&] {
    order.push_back(1);
    // A callback may use the context: withdraw a later callback, register one.
    EXPECT_TRUE(ctx.Cancelled());
    EXPECT_TRUE(ctx.RemoveCallback(later));
    // The context is already cancelled, so this callback runs inside the current one, which is why
    // 4 comes before 2 below.
    ctx.OnCancel([&] { order.push_back(4); });
  });
  ctx.OnCancel([&] {
    order.push_back(2);
    throw std::runtime_error("boom");
  });
  later = ctx.OnCancel([&] { order.push_back(99); });
  ctx.OnCancel([&] { order.push_back(3); });
  EXPECT_TRUE(ctx.Cancel());
  // The withdrawn 99 is absent, and 3 still runs although the callback before it threw.
  EXPECT_EQ(order, (std::vector<int>{1, 4, 2, 3}));
}

// RemoveCallback for a callback that another thread is running returns only
// after it has finished: what the callback uses may be freed afterwards.
TEST(Context, RemoveWaitsForRunningCallback) {
  Context ctx;
  std::promise<void> started, release;
  auto release_f = release.get_future();
  std::atomic<bool> finished{false};
  auto id = ctx.OnCancel([&] {
    started.set_value();
    release_f.wait();
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  // Waits until the callback is running; otherwise RemoveCallback could win the race and simply
  // withdraw it.
  started.get_future().wait();

  auto removed = std::async(std::launch::async, [&] {
    bool r = ctx.RemoveCallback(id);
    // The flag is read right after the removal returns, so true proves that the callback ended
    // first.
    return std::make_pair(r, finished.load());
  });
  EXPECT_EQ(removed.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  auto [r, was_finished] = removed.get();
  EXPECT_FALSE(r);
  EXPECT_TRUE(was_finished);
  canceller.join();
}

TEST(Context, DoneWakesManyWaitersAndHonoursDeadlines) {
  Context ctx;
  EXPECT_FALSE(ctx.Done().WaitFor(1ms));
  EXPECT_FALSE(ctx.Done().Ready());
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      // Half of the threads wait without limit and half with a deadline. Some may start waiting
      // only after Cancel, and they must get through as well.
      if (i % 2) {
        ctx.Done().Wait();
        ++woke;
      } else if (ctx.Done().WaitFor(kDeadline)) {
        ++woke;
      }
    });
  }
  ctx.Cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 6);
  // The deadline has already passed, but a cancelled context still counts as done rather than
  // timed out.
  EXPECT_TRUE(ctx.Done().WaitUntil(Context::Clock::now() - 1s));
}

}  // namespace
