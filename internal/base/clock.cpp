/*
 * Implements the real and the fake clock on one shared wait loop, plus the wake signal and the
 * ticker. A waiter sleeps on the condition variable of its Wake, and a notification, a cancelled
 * context or an advance of the fake clock rouses it to check its conditions again. The fake clock
 * keeps a set of the wakes now waiting, which lets it reach them when time moves and lets tests
 * count them.
 */
#include "internal/base/clock.h"

namespace zarkel::base {

void Wake::Notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Wake::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

void Wake::Poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  cv_.notify_all();
}

// The wait shared by both clocks: `now` reads the clock, `limit` bounds one
// sleep (the clock's own end for the real clock; none for the fake one,
// which pokes its waiters when it moves).
struct WaitImpl {
  template <class Now>
  static WaitResult Loop(const Context& ctx, MonoTime until, Wake& w, Now now, bool real_time) {
    auto hook = ctx.OnCancel([&w] { w.Poke(); });
    auto ctx_deadline = ctx.Deadline();
    for (;;) {
      if (ctx.Done()) return WaitResult::Canceled;
      // Read before the Wake is locked: the fake clock takes its own mutex here, and Advance takes
      // the two in the order clock, then Wake.
      MonoTime t = now();
      std::unique_lock lock(w.mu_);
      // A pending notification wins over a deadline that has also passed.
      if (w.pending_) {
        w.pending_ = false;
        return WaitResult::Woken;
      }
      if (t >= until) return WaitResult::Elapsed;
      // A poke that arrived after the checks above but before the lock would be lost without this
      // flag.
      if (w.poked_) {
        w.poked_ = false;
        continue;
      }
      auto limit = MonoTime::max();
      if (real_time) limit = until;
      if (ctx_deadline && *ctx_deadline < limit) limit = *ctx_deadline;
      if (limit == MonoTime::max()) {
        w.cv_.wait(lock);
      } else {
        w.cv_.wait_until(lock, limit);
      }
    }
  }
  static void Poke(Wake& w) { w.Poke(); }
};

Time RealClock::Now() { return Time::Now(); }

MonoTime RealClock::Mono() { return std::chrono::steady_clock::now(); }

WaitResult RealClock::WaitUntil(const Context& ctx, MonoTime until, Wake* wake) {
  Wake local;
  return WaitImpl::Loop(
      ctx, until, wake ? *wake : local, [] { return std::chrono::steady_clock::now(); }, true);
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(Time start) : wall_(start), mono_(std::chrono::hours(1)) {}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime FakeClock::Mono() {
  std::lock_guard lock(mu_);
  return mono_;
}

WaitResult FakeClock::WaitUntil(const Context& ctx, MonoTime until, Wake* wake) {
  Wake local;
  Wake& w = wake ? *wake : local;
  {
    std::lock_guard lock(mu_);
    waiting_.insert(&w);
  }
  waiters_cv_.notify_all();
  WaitResult r = WaitImpl::Loop(
      ctx, until, w, [this] { return Mono(); }, false);
  {
    std::lock_guard lock(mu_);
    // Erased by iterator, because erasing by value would remove every wait registered with the
    // same Wake.
    waiting_.erase(waiting_.find(&w));
  }
  waiters_cv_.notify_all();
  return r;
}

void FakeClock::Advance(Duration d) {
  // Poked under mu_: a waiter unregisters under mu_ before its Wake can go
  // away, and never holds its Wake's lock while taking mu_.
  std::lock_guard lock(mu_);
  wall_ = wall_.Add(d);
  mono_ += d;
  for (Wake* w : waiting_) WaitImpl::Poke(*w);
}

void FakeClock::BlockUntilWaiters(size_t n) {
  std::unique_lock lock(mu_);
  waiters_cv_.wait(lock, [&] { return waiting_.size() >= n; });
}

bool FakeClock::BlockUntilWaitersBelow(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return waiters_cv_.wait_for(lock, timeout, [&] { return waiting_.size() < n; });
}

size_t FakeClock::Waiters() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period), next_(clock.Mono() + period) {}

WaitResult Ticker::Wait(const Context& ctx, Wake* wake) {
  WaitResult r = clock_.WaitUntil(ctx, next_, wake);
  if (r == WaitResult::Elapsed) {
    // Counting from the planned time keeps ticks on their grid. With a 15 s period and a tick due
    // at 15 but taken at 50, 30 is already past, so the next comes at 65.
    next_ += period_;
    MonoTime now = clock_.Mono();
    if (next_ <= now) next_ = now + period_;
  }
  return r;
}

void Ticker::Reset(Duration period) {
  period_ = period;
  next_ = clock_.Mono() + period;
}

}  // namespace zarkel::base
