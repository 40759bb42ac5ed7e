/*
 * Runs a program under test and gathers its output on a reader thread. The constructor joins a
 * pipe to the program's standard output and error, spawns it, opens a pidfd on it and starts the
 * reader, which appends to output_ under mu_ and wakes WaitOutput through cv_. Wait polls the
 * pidfd, reaps the program once and keeps its status. reaped_ and status_ are used without the
 * mutex, so Wait and Signal belong on one thread.
 */
#include "cmd/zarkel/child_process_test.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

extern char** environ;

namespace zarkel::cli::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int pipe_fds[2];
  // The program gets only the copies that dup2 makes on 1 and 2, which do not carry close-on-exec.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // The test may run with stop signals blocked; the program must not.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end, the reader would never see end of file and the
  // destructor's join would hang.
  close(pipe_fds[1]);
  if (pid_ <= 0) {
    close(pipe_fds[0]);
    return;
  }
  pidfd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  reader_ = std::thread([this, fd = pipe_fds[0]] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        closed_ = true;
        cv_.notify_all();
        break;
      }
      output_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
  });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(30));
  }
  if (reader_.joinable()) reader_.join();
}

bool ChildProcess::WaitOutput(const std::string& text, base::Duration timeout) {
  std::unique_lock lock(mu_);
  // Closed output ends the wait early; the second search then tells a match from an end without
  // one.
  return cv_.wait_for(lock, timeout, [&] {
    return output_.find(text) != std::string::npos || closed_;
  }) && output_.find(text) != std::string::npos;
}

std::string ChildProcess::Output() {
  std::lock_guard lock(mu_);
  return output_;
}

void ChildProcess::Signal(int sig) {
  // A reaped pid may already belong to another process.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int ChildProcess::Wait(base::Duration timeout) {
  if (reaped_) return status_;
  if (pid_ <= 0) return -1;
  pollfd p{pidfd_.Get(), POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  int n;
  do {
    n = poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return -1;
  reaped_ = true;
  // A program ended by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

}  // namespace zarkel::cli::testing
