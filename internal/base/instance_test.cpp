#include "internal/base/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace zarkel::base {
namespace {

TEST(LockInstance, OneHolderAtATime) {
  char tmpl[] = "/tmp/zarkel-lock-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string state = std::string(tmpl) + "/state";

  auto first = LockInstance(state, "app.lock");
  ASSERT_TRUE(first.has_value());
  ASSERT_GE(*first, 0);
  EXPECT_TRUE(::fcntl(*first, F_GETFD) & FD_CLOEXEC);
  struct stat st{};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700);

  // Another process sees it held; the lock is per open file, so the same
  // process opening it again is refused as well.
  EXPECT_FALSE(LockInstance(state, "app.lock").has_value());
  pid_t child = ::fork();
  if (child == 0) ::_exit(LockInstance(state, "app.lock").has_value() ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Another user's folder is another lock.
  auto other = LockInstance(std::string(tmpl) + "/other", "app.lock");
  ASSERT_TRUE(other.has_value());
  ::close(*other);

  ::close(*first);
  auto again = LockInstance(state, "app.lock");
  ASSERT_TRUE(again.has_value());
  EXPECT_GE(*again, 0);
  ::close(*again);

  // A lock file that cannot be made leaves the program unprotected.
  EXPECT_EQ(LockInstance("/proc/no-such-folder", "app.lock"), -1);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zarkel::base
