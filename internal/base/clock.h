// Time sources, one-slot wake signals and tickers.
//
// Every timed wait goes through a Clock so that tests can replace real time
// with a FakeClock and advance it by hand. A loop waits for its next tick, a
// wake signal or the end of its context in one call:
//
//   Ticker tick(clock, 15s);
//   while (tick.Wait(ctx, &wake) != WaitResult::Canceled) poll();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace zarkel::base {

// A one-slot signal: Notify never blocks and several notifications before
// the next wait count as one. One thread waits on it at a time.
class Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void Notify();
  // Takes a pending notification, if any, without waiting.
  bool TryTake();

 private:
  friend struct WaitImpl;
  // Makes the waiter look at its conditions again without a notification.
  void Poke();

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool poked_ = false;
};

enum class WaitResult { Elapsed, Woken, Canceled };

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time in the local zone.
  virtual Time Now() = 0;
  // The monotonic time, for measuring and for deadlines of waits.
  virtual MonoTime Mono() = 0;
  // Blocks until Mono() reaches `until` (Elapsed), wake is notified (Woken;
  // the notification is taken) or ctx ends (Canceled). wake may be null.
  virtual WaitResult WaitUntil(const Context& ctx, MonoTime until, Wake* wake) = 0;

  WaitResult WaitFor(const Context& ctx, Duration d, Wake* wake = nullptr) {
    return WaitUntil(ctx, Mono() + d, wake);
  }
  // Sleeps for d; false when ctx ended first.
  bool Sleep(const Context& ctx, Duration d) { return WaitFor(ctx, d) == WaitResult::Elapsed; }
};

// The real clocks of the system.
class RealClock final : public Clock {
 public:
  Time Now() override;
  MonoTime Mono() override;
  WaitResult WaitUntil(const Context& ctx, MonoTime until, Wake* wake) override;
};

// The process's real clock.
Clock& SystemClock();

// A clock that moves only when told to. Waits return when Advance or Set
// moves the monotonic time past their end.
class FakeClock final : public Clock {
 public:
  // Starts at the given wall time (the monotonic time starts at an
  // arbitrary point and moves together with it).
  explicit FakeClock(Time start = Time::Unix(1'700'000'000));

  Time Now() override;
  MonoTime Mono() override;
  WaitResult WaitUntil(const Context& ctx, MonoTime until, Wake* wake) override;

  // Moves both clocks forward by d and releases the waits that end.
  void Advance(Duration d);
  // Blocks until at least n threads are inside WaitUntil, so a test can
  // advance the clock knowing the loop under test is parked.
  void BlockUntilWaiters(size_t n);
  // Blocks until fewer than n threads are inside WaitUntil, or until
  // timeout has passed in real time; false in the second case.
  bool BlockUntilWaitersBelow(size_t n, std::chrono::milliseconds timeout);
  size_t Waiters();

 private:
  std::mutex mu_;
  std::condition_variable waiters_cv_;
  Time wall_;
  MonoTime mono_;
  std::multiset<Wake*> waiting_;
};

// A periodic tick on a clock. The first tick comes one period after
// construction (or Reset); a slow consumer drops ticks rather than bunching
// them up.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  // Waits for the next tick, a notification of wake (may be null) or the end
  // of ctx.
  WaitResult Wait(const Context& ctx, Wake* wake = nullptr);
  void Reset(Duration period);
  Duration Period() const { return period_; }

 private:
  Clock& clock_;
  Duration period_;
  MonoTime next_;
};

}  // namespace zarkel::base
