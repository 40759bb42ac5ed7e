/*
 * These tests check the one-slot wake flag, the three ways a clock wait can end, and a ticker on
 * the real and fake clocks. Fake time moves only through Advance, so the ticker tests run a second
 * thread and use BlockUntilWaiters to act once a wait is in progress.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zarkel::base {
namespace {

using namespace std::chrono_literals;

TEST(Wake, OneSlot) {
  Wake w;
  EXPECT_FALSE(w.TryTake());
  w.Notify();
  w.Notify();
  EXPECT_TRUE(w.TryTake());
  EXPECT_FALSE(w.TryTake());
}

TEST(RealClock, WaitOutcomes) {
  Clock& clock = SystemClock();
  Wake w;
  EXPECT_EQ(clock.WaitFor(Context(), 1ms, &w), WaitResult::Elapsed);
  // The notification is stored before the wait starts, so the one-hour wait returns at once.
  w.Notify();
  EXPECT_EQ(clock.WaitFor(Context(), 1h, &w), WaitResult::Woken);

  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_EQ(clock.WaitFor(ctx, 1h, &w), WaitResult::Canceled);
  t.join();
  auto [short_ctx, c] = WithTimeout(Context(), 20ms);
  EXPECT_FALSE(clock.Sleep(short_ctx, 1h));
}

TEST(FakeClock, TickerFollowsAdvance) {
  FakeClock clock;
  Time start = clock.Now();
  Ticker ticker(clock, 15s);
  Wake wake;
  auto [ctx, cancel] = WithCancel(Context());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WaitResult> seen;
  Duration first_tick{};
  std::thread loop([&] {
    for (;;) {
      WaitResult r = ticker.Wait(ctx, &wake);
      std::lock_guard lock(mu);
      if (seen.empty()) first_tick = clock.Now().Sub(start);
      seen.push_back(r);
      cv.notify_all();
      if (r == WaitResult::Canceled) return;
    }
  });
  // Blocks until the loop has recorded n results. Waiting after each event keeps the order fixed;
  // otherwise the wake and the cancel could both be pending in a single Wait.
  auto await = [&](size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen.size() >= n; });
  };

  clock.BlockUntilWaiters(1);
  // Stops one second short of the 15s period: a tick released here would leave 14s in first_tick.
  clock.Advance(14s);
  clock.Advance(1s);
  await(1);
  wake.Notify();
  await(2);
  cancel();
  await(3);
  loop.join();
  EXPECT_EQ(seen, (std::vector{WaitResult::Elapsed, WaitResult::Woken, WaitResult::Canceled}));
  EXPECT_EQ(first_tick, 15s);
}

TEST(FakeClock, SlowConsumerDropsTicks) {
  FakeClock clock;
  Ticker ticker(clock, 1s);
  clock.Advance(10s);
  // One tick is due at once; the next is a full period away.
  EXPECT_EQ(ticker.Wait(Context()), WaitResult::Elapsed);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&] {
    // Cancelling only once the main thread is blocked shows that the second Wait found no backlog
    // of ticks.
    clock.BlockUntilWaiters(1);
    cancel();
  });
  EXPECT_EQ(ticker.Wait(ctx), WaitResult::Canceled);
  t.join();
}

}  // namespace
}  // namespace zarkel::base
