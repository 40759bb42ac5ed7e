#include "internal/backup/source_lock.h"

namespace zarkel::backup {

base::Error SourceLock::wait(const base::Context& ctx, const std::function<bool()>& ready,
                             const std::function<void()>& take,
                             const std::function<void()>& give_up) {
  // The hook takes mu_ so that a notification cannot fall between the
  // waiter's check of the context and its sleep. It is made before lk, so
  // lk is released before the hook is dropped (which waits for a running
  // hook, which may wait for mu_).
  auto hook = ctx.OnCancel([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ready() || ctx.Done(); });
  if (ready()) {
    take();
    return {};
  }
  give_up();
  return ctx.Err();
}

base::Error SourceLock::LockShared(const base::Context& ctx) {
  return wait(
      ctx, [this] { return !writer_ && writers_waiting_ == 0; }, [this] { ++readers_; }, [] {});
}

void SourceLock::UnlockShared() {
  std::lock_guard lk(mu_);
  if (--readers_ == 0) cv_.notify_all();
}

base::Error SourceLock::Lock(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    ++writers_waiting_;
  }
  return wait(
      ctx, [this] { return !writer_ && readers_ == 0; },
      [this] {
        --writers_waiting_;
        writer_ = true;
      },
      [this] {
        // Readers held back for this writer may go on.
        if (--writers_waiting_ == 0) cv_.notify_all();
      });
}

base::Error SourceLock::WaitNoWriters(const base::Context& ctx) {
  return wait(
      ctx, [this] { return !writer_ && writers_waiting_ == 0; }, [] {}, [] {});
}

void SourceLock::Unlock() {
  std::lock_guard lk(mu_);
  writer_ = false;
  cv_.notify_all();
}

}  // namespace zarkel::backup
