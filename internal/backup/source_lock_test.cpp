#include "internal/backup/source_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zarkel::backup {
namespace {

base::Error Within(SourceLock& lock, bool shared, int ms) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(ms));
  return shared ? lock.LockShared(ctx) : lock.Lock(ctx);
}

TEST(SourceLock, ReadersShareWritersWaitAndGiveUpWithTheirContext) {
  SourceLock lock;
  ASSERT_FALSE(lock.LockShared(base::Context()));
  ASSERT_FALSE(lock.LockShared(base::Context()));
  // A writer cannot get in while uploads run; its context ends the wait...
  EXPECT_TRUE(base::Is(Within(lock, false, 30), base::ErrDeadlineExceeded));
  // ...and readers are not held back by a writer that gave up.
  ASSERT_FALSE(Within(lock, true, 1000));

  std::atomic<bool> writing = false;
  std::thread writer([&] {
    ASSERT_FALSE(lock.Lock(base::Context()));
    writing = true;
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(writing);
    lock.UnlockShared();
  }
  writer.join();
  EXPECT_TRUE(writing);
  // While the writer holds it, nobody else gets in.
  EXPECT_TRUE(base::Is(Within(lock, true, 30), base::ErrDeadlineExceeded));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(30));
  EXPECT_TRUE(base::Is(lock.WaitNoWriters(ctx), base::ErrDeadlineExceeded));
  lock.Unlock();
  EXPECT_FALSE(lock.WaitNoWriters(base::Context()));
  ASSERT_FALSE(Within(lock, false, 1000));
  lock.Unlock();
}

}  // namespace
}  // namespace zarkel::backup
