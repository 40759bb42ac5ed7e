// The per-source reader/writer lock of the store server. Waits end with the
// context, so a request whose client went away (or a server shutting down)
// stops waiting. A waiting writer holds new readers back, so a prune is not
// starved by a stream of chunk uploads.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace zarkel::backup {

class SourceLock {
 public:
  // Shared: chunk uploads and "missing". The context's error when it ends
  // first; the lock is then not held.
  base::Error LockShared(const base::Context& ctx);
  void UnlockShared();
  // Alone: refs, snapshot uploads, deletions, prunes.
  base::Error Lock(const base::Context& ctx);
  void Unlock();

  // Blocks until no writer holds or waits for the lock, or ctx ends (tests
  // watch a waiting prune give up with it).
  base::Error WaitNoWriters(const base::Context& ctx);

 private:
  // Waits under mu_ until ready() (then take()) or the end of ctx (then
  // give_up() and the context's error).
  base::Error wait(const base::Context& ctx, const std::function<bool()>& ready,
                   const std::function<void()>& take, const std::function<void()>& give_up);

  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  bool writer_ = false;
  int writers_waiting_ = 0;
};

// Holds a SourceLock for a scope once taken.
class SourceLockHold {
 public:
  SourceLockHold() = default;
  SourceLockHold(SourceLock* lock, bool shared) : lock_(lock), shared_(shared) {}
  SourceLockHold(const SourceLockHold&) = delete;
  SourceLockHold& operator=(const SourceLockHold&) = delete;
  ~SourceLockHold() {
    if (!lock_) return;
    if (shared_) {
      lock_->UnlockShared();
    } else {
      lock_->Unlock();
    }
  }

 private:
  SourceLock* lock_ = nullptr;
  bool shared_ = false;
};

}  // namespace zarkel::backup
