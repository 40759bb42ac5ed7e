/*
 * Lowers the process's own soft descriptor limit, has RaiseFileLimit raise it, and checks both the
 * returned and the kernel's value.
 */
#include "internal/base/rlimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace zarkel::base {
namespace {

TEST(RaiseFileLimit, SoftLimitGoesUpToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 256) {
    GTEST_SKIP() << "the hard limit leaves nothing to raise";
  }
  // What a service manager gives by default, below the hard limit.
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto got = RaiseFileLimit();
  // Read the result and restore the saved limits before asserting: a failed ASSERT returns at once
  // and would skip the restore.
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(*got, saved.rlim_max);
}

}  // namespace
}  // namespace zarkel::base
