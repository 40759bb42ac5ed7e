#include "internal/base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/text.h"

namespace zarkel::base {
namespace {

using Clock = std::chrono::steady_clock;

// After the group is killed, how long to wait for the pipes to close. Only a
// process that left the group (setsid, setpgid) can hold them open longer,
// and the caller asked to stop: it must not wait on such a process forever.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);

// Without a pidfd, how often to look whether the child has exited once its
// outputs are closed.
constexpr int kExitPollMs = 20;

// A close-on-exec pipe whose ends are above the standard descriptors, so that
// the child's dup2 onto 0, 1 or 2 never meets a descriptor that already is
// the target (which would keep its close-on-exec flag). The parent's end is
// made non-blocking.
Error MakePipe(UniqueFD& read_end, UniqueFD& write_end, bool parent_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errno("pipe", "", errno);
  UniqueFD ends[2] = {UniqueFD(fds[0]), UniqueFD(fds[1])};
  for (UniqueFD& end : ends) {
    if (end.Get() > STDERR_FILENO) continue;
    int moved = ::fcntl(end.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return Errno("fcntl", "", errno);
    end = UniqueFD(moved);
  }
  UniqueFD& parent = parent_reads ? ends[0] : ends[1];
  int flags = ::fcntl(parent.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(parent.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Errno("fcntl", "", errno);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return {};
}

// Go's names for the signals a program commonly dies of.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

// A write to a pipe whose reader has gone raises SIGPIPE on the writing
// thread, and pipes have no MSG_NOSIGNAL. So SIGPIPE is blocked for this
// thread around the write; if the write failed with EPIPE, the SIGPIPE it left
// pending is taken back with sigtimedwait before the old mask returns. A
// SIGPIPE that was pending before the write is someone else's and stays.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n = ::write(fd, data, size);
  int code = errno;
  if (n < 0 && code == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = code;
  return n;
}

// Starts the program in a process group of its own. Every signal has its
// default action and none is blocked in the child: it must not inherit an
// ignored SIGPIPE or a mask from the calling thread.
Result<pid_t> Spawn(const Command& cmd, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions))
    return std::unexpected(Errno("spawn", "", rc));
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(Errno("spawn", "", rc));
  }
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&actions, &attr};

  int rc = posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  // A child gets its three standard streams and nothing else, even from a
  // descriptor some library opened without close-on-exec.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  if (!rc && !cmd.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (!rc) {
    rc = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (!rc) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc) return std::unexpected(Errno("spawn", "", rc));

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), cmd.env ? envp.data() : environ);
  if (rc == 0) return pid;

  // The child reports a failed chdir like a failed exec; name the folder
  // when it is the folder that is wrong.
  if (!cmd.dir.empty()) {
    struct stat st;
    int code = 0;
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      code = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      code = ENOTDIR;
    } else if (::access(cmd.dir.c_str(), X_OK) != 0) {
      code = errno;
    }
    if (code) return std::unexpected(Errno("chdir", cmd.dir, code));
  }
  return std::unexpected(Errno("fork/exec", cmd.argv[0], rc));
}

int CeilMillis(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// One output pipe of the child and where its bytes go.
struct Output {
  UniqueFD fd;
  std::string* sink;
};

// The parent's side of a started child: feeds its input, drains its outputs,
// kills its group when the context ends, and always reaps it.
class Child {
 public:
  Child(pid_t pid, size_t output_limit) : pid_(pid), limit_(output_limit) {
    // By syscall: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    pidfd_ = UniqueFD(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Reaps the child on every way out, killing its group first if Wait did
  // not run.
  ~Child() {
    if (reaped_) return;
    Kill();
    Reap();
  }

  // Runs until both outputs are closed and the child has exited (or the
  // group was killed and the drain gave up), then reaps it. Returns the
  // error of the loop itself, if any.
  Error Wait(const Context& ctx, int wake, UniqueFD input_fd, std::string_view input,
             std::vector<Output>& outputs) {
    UniqueFD in = std::move(input_fd);
    if (input.empty()) in.Reset();
    std::vector<char> buf(64 << 10);
    std::vector<pollfd> pfds;
    std::vector<int> out_i;
    Error loop_err;
    Clock::time_point drain_until;
    for (;;) {
      bool outputs_open = std::any_of(outputs.begin(), outputs.end(),
                                      [](const Output& o) { return static_cast<bool>(o.fd); });
      if (!outputs_open && exited_) break;
      if (!killed_ && ctx.Done()) {
        Kill();
        drain_until = Clock::now() + kDrainAfterKill;
      }
      if (killed_) in.Reset();

      int timeout = -1;
      if (killed_) {
        if (Clock::now() >= drain_until) break;
        timeout = CeilMillis(drain_until - Clock::now());
      } else if (auto left = TimeLeft(ctx)) {
        timeout = CeilMillis(*left);
      }
      if (!outputs_open && !pidfd_) {
        timeout = timeout < 0 ? kExitPollMs : std::min(timeout, kExitPollMs);
      }

      pfds.clear();
      auto add = [&](int fd, short events) {
        if (fd < 0) return -1;
        pfds.push_back({fd, events, 0});
        return static_cast<int>(pfds.size() - 1);
      };
      // The wake only says the context ended; the check above acts on it.
      add(killed_ ? -1 : wake, POLLIN);
      int in_i = add(in.Get(), POLLOUT);
      int exit_i = add(exited_ ? -1 : pidfd_.Get(), POLLIN);
      out_i.clear();
      for (const auto& o : outputs) out_i.push_back(add(o.fd.Get(), POLLIN));

      if (::poll(pfds.data(), pfds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        loop_err = Errno("poll", "", errno);
        Kill();
        break;
      }
      if (in_i >= 0 && pfds[in_i].revents) {
        ssize_t n = WriteNoSigpipe(in.Get(), input.data(), input.size());
        if (n >= 0) {
          input.remove_prefix(static_cast<size_t>(n));
          if (input.empty()) in.Reset();
        } else if (errno != EAGAIN && errno != EINTR) {
          // Most likely EPIPE: the program stopped reading. What it did with
          // the part it read shows in its output and exit status.
          in.Reset();
        }
      }
      for (size_t i = 0; i < outputs.size(); ++i) {
        if (out_i[i] < 0 || !pfds[out_i[i]].revents) continue;
        ssize_t n = ::read(outputs[i].fd.Get(), buf.data(), buf.size());
        if (n > 0) {
          std::string& sink = *outputs[i].sink;
          size_t keep = std::min(static_cast<size_t>(n), limit_ - std::min(limit_, sink.size()));
          sink.append(buf.data(), keep);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          outputs[i].fd.Reset();
        }
      }
      if (exit_i >= 0 && (pfds[exit_i].revents & POLLIN)) exited_ = true;
      if (!pidfd_ && !exited_) exited_ = HasExited();
    }
    Reap();
    return loop_err;
  }

  bool killed() const { return killed_; }
  int status() const { return status_; }

 private:
  // Kills the whole group. The child is not reaped yet, so the group id
  // cannot have passed to another group.
  void Kill() {
    if (killed_ || reaped_) return;
    ::kill(-pid_, SIGKILL);
    killed_ = true;
  }

  // Whether the child has exited, leaving it unreaped so its group id stays
  // taken.
  bool HasExited() {
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid_;
  }

  void Reap() {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  pid_t pid_;
  size_t limit_;
  UniqueFD pidfd_;
  bool killed_ = false;
  bool exited_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

class SystemRunnerImpl : public Runner {
 public:
  ProcessResult Run(const Context& ctx, const Command& cmd) override {
    ProcessResult res;
    if (cmd.argv.empty()) {
      res.error = NewError("exec: no command");
      return res;
    }
    if (auto err = ctx.Err()) {
      res.error = err;
      return res;
    }
    UniqueFD in_r, in_w, out_r, out_w, err_r, err_w;
    if (auto err = MakePipe(in_r, in_w, /*parent_reads=*/false)) return Failed(res, err);
    if (auto err = MakePipe(out_r, out_w, /*parent_reads=*/true)) return Failed(res, err);
    if (!cmd.combine_output) {
      if (auto err = MakePipe(err_r, err_w, /*parent_reads=*/true)) return Failed(res, err);
    }
    WakePipe wake;
    if (auto err = wake.Open()) return Failed(res, err);

    auto pid = Spawn(cmd, in_r.Get(), out_w.Get(), cmd.combine_output ? out_w.Get() : err_w.Get());
    // The child holds its own copies now; ours would hide its EOF.
    in_r.Reset();
    out_w.Reset();
    err_w.Reset();
    if (!pid) return Failed(res, pid.error());

    Child child(*pid, cmd.output_limit);
    Error loop_err;
    {
      CancelHook hook = ctx.OnCancel([&wake] { wake.Raise(); });
      std::vector<Output> outputs;
      outputs.push_back({std::move(out_r), &res.out});
      if (err_r) outputs.push_back({std::move(err_r), &res.err});
      loop_err = child.Wait(ctx, wake.Get(), std::move(in_w), cmd.input, outputs);
    }

    int status = child.status();
    if (WIFEXITED(status)) {
      res.exit_code = WEXITSTATUS(status);
      if (res.exit_code != 0) res.error = Errorf("exit status {}", res.exit_code);
    } else if (WIFSIGNALED(status)) {
      res.signal = WTERMSIG(status);
      res.error = NewError("signal: " + SignalName(res.signal));
    }
    if (loop_err) {
      res.error = loop_err;
    } else if (child.killed()) {
      res.error = ctx.Err();
    }
    return res;
  }

 private:
  static ProcessResult Failed(ProcessResult& res, Error err) {
    res.error = std::move(err);
    return std::move(res);
  }
};

}  // namespace

Runner& SystemRunner() {
  static SystemRunnerImpl runner;
  return runner;
}

Error ToolError(const std::vector<std::string>& argv, const ProcessResult& res,
                std::string_view output) {
  return WrapAs(res.error,
                fmt::format("{}: {}: {}", Join(argv, " "), res.error, TrimSpace(output)));
}

}  // namespace zarkel::base
