#include "internal/base/process.h"

#include "internal/base/fd.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace zarkel::base {
namespace {

namespace fs = std::filesystem;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

Command Sh(std::string script) { return Command{.argv = {"sh", "-c", std::move(script)}}; }

// Bytes that show any reordering or loss, unlike a run of one character.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "process_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ProcessTest, OutcomesOfARun) {
  struct Case {
    const char* name;
    Command cmd;
    std::string out, err;
    int exit_code;
    int signal;
    std::string error;  // empty: none
  };
  std::string big_input = Pattern(1 << 20);
  const Case cases[] = {
      {"exit 0", {.argv = {"true"}}, "", "", 0, 0, ""},
      {"exit 3 with both outputs", Sh("echo out; echo err >&2; exit 3"), "out\n", "err\n", 3, 0,
       "exit status 3"},
      {"killed", Sh("echo before; kill -KILL $$; echo after"), "before\n", "", -1, SIGKILL,
       "signal: killed"},
      {"terminated", Sh("kill -TERM $$"), "", "", -1, SIGTERM, "signal: terminated"},
      {"input through cat",
       {.argv = {"cat"}, .input = "line 1\nline 2"},
       "line 1\nline 2",
       "",
       0,
       0,
       ""},
      {"input the program never reads", {.argv = {"true"}, .input = big_input}, "", "", 0, 0, ""},
      {"missing program",
       {.argv = {"/no/such"}},
       "",
       "",
       -1,
       0,
       "fork/exec /no/such: no such file or directory"},
      {"program not in PATH",
       {.argv = {"zarkel-no-such-program"}},
       "",
       "",
       -1,
       0,
       "fork/exec zarkel-no-such-program: no such file or directory"},
      {"missing folder",
       {.argv = {"true"}, .dir = "/no/such/dir"},
       "",
       "",
       -1,
       0,
       "chdir /no/such/dir: no such file or directory"},
      {"no command", {}, "", "", -1, 0, "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = SystemRunner().Run(Context::Background(), c.cmd);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.error.Message(), c.error);
    EXPECT_EQ(r.ok(), c.error.empty());
  }
}

TEST(ProcessTest, MissingProgramIsNotExist) {
  ProcessResult r = SystemRunner().Run(Context::Background(), {.argv = {"/no/such"}});
  EXPECT_TRUE(Is(r.error, ErrNotExist)) << r.error.Message();
}

// The program fills its error pipe before it reads any input, then echoes
// several MiB while more input waits: the runner must drain both outputs
// while it is still writing.
TEST(ProcessTest, LargeInputWhileBothOutputsFlow) {
  Command cmd = Sh("head -c 3000000 /dev/zero >&2; cat; head -c 2000000 /dev/zero >&2");
  cmd.input = Pattern(6 << 20);
  ProcessResult r = SystemRunner().Run(Context::Background(), cmd);
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_TRUE(r.out == cmd.input) << "out has " << r.out.size() << " bytes";
  EXPECT_EQ(r.err, std::string(5000000, '\0'));
}

TEST(ProcessTest, CombinedOutputKeepsOrder) {
  Command cmd = Sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2");
  cmd.combine_output = true;
  ProcessResult r = SystemRunner().Run(Context::Background(), cmd);
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_EQ(r.out, "1\n2\n3\n4\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProcessTest, OutputLimitDropsTheRestButTheProgramCompletes) {
  Command cmd = Sh("head -c 1000000 /dev/zero; echo tail >&2; exit 4");
  cmd.output_limit = 10;
  ProcessResult r = SystemRunner().Run(Context::Background(), cmd);
  EXPECT_EQ(r.exit_code, 4) << r.error.Message();
  EXPECT_EQ(r.out, std::string(10, '\0'));
  EXPECT_EQ(r.err, "tail\n");
}

TEST(ProcessTest, DeadlineKillsTheWholeGroup) {
  // The shell dies with the group and its children pass to us, so we can
  // reap them and see how they ended rather than ask whoever is init here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = SystemRunner().Run(ctx, Sh("echo $$; sleep 30 & sleep 30; wait"));
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(Is(r.error, ErrDeadlineExceeded)) << r.error.Message();
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_LT(elapsed, 10s) << "the sleeps were waited for";
  pid_t pgid = std::atoi(r.out.c_str());
  ASSERT_GT(pgid, 1) << "no group id in output " << ::testing::PrintToString(r.out);

  int reaped = 0;
  int status = 0;
  for (pid_t pid; (pid = ::waitpid(-pgid, &status, 0)) > 0; ++reaped) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "pid " << pid << " status " << status;
  }
  EXPECT_GE(reaped, 1);
  errno = 0;
  EXPECT_EQ(::kill(-pgid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, CancelFromAnotherThread) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  std::string fifo = tmp.path() + "/ready";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels once the program is running: its write to the fifo cannot finish
  // before this thread opens the other end.
  std::thread canceller([&, cancel = cancel] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[16];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
    cancel();
  });
  ProcessResult r = SystemRunner().Run(ctx, Sh("echo > '" + fifo + "'; exec sleep 30"));
  // Should the program have failed before opening the fifo, release the
  // reader rather than hang on join.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  canceller.join();

  EXPECT_TRUE(Is(r.error, ErrCanceled)) << r.error.Message();
  EXPECT_EQ(r.signal, SIGKILL);

  // An ended context starts nothing (the missing program would say so).
  r = SystemRunner().Run(ctx, {.argv = {"/no/such"}});
  EXPECT_TRUE(Is(r.error, ErrCanceled)) << r.error.Message();
}

TEST(ProcessTest, EnvAndDir) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  Command cmd = Sh(R"(echo "$ZARKEL_X ${ZARKEL_INHERITED-unset}"; pwd)");
  cmd.env = std::vector<std::string>{"ZARKEL_X=given"};
  cmd.dir = tmp.path();
  ::setenv("ZARKEL_INHERITED", "inherited", 1);
  ProcessResult r = SystemRunner().Run(Context::Background(), cmd);
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_EQ(r.out, "given unset\n" + fs::canonical(tmp.path()).string() + "\n");

  // Without an environment of its own the program gets ours.
  r = SystemRunner().Run(Context::Background(), Sh(R"(echo "$ZARKEL_INHERITED")"));
  ::unsetenv("ZARKEL_INHERITED");
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_EQ(r.out, "inherited\n");
}

}  // namespace
}  // namespace zarkel::base

namespace zarkel::base {
namespace {

// A descriptor opened without close-on-exec (as a library might) does not
// reach the child: a detached installer must not hold the service's sockets.
TEST(ProcessTest, ChildInheritsOnlyTheStandardStreams) {
  UniqueFD leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  auto r = SystemRunner().Run(Context(), {.argv = {"/bin/sh", "-c", "ls /proc/$$/fd"}});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

}  // namespace
}  // namespace zarkel::base
