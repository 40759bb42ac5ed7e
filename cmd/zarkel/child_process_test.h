// A program the test starts and ends by its pid, with its combined output
// collected as it comes.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/fd.h"

namespace zarkel::cli::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with this process's environment; standard
  // input is /dev/null, standard output and error go to Output().
  explicit ChildProcess(std::vector<std::string> argv);
  // Kills the program if it still runs, then reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // Waits until the output holds text; false at the time-out or when the
  // program closed its output first.
  bool WaitOutput(const std::string& text, base::Duration timeout);
  std::string Output();
  void Signal(int sig);
  // Waits for the exit; the exit status, or -1 at the time-out (the program
  // then still runs), or 128+signal when a signal ended it.
  int Wait(base::Duration timeout);

 private:
  pid_t pid_ = -1;
  base::UniqueFD pidfd_;
  bool reaped_ = false;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace zarkel::cli::testing
