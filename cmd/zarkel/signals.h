// Waiting for SIGINT or SIGTERM beside other events.
#pragma once

#include <csignal>

#include "internal/base/fd.h"

namespace zarkel::cli {

// While it lives, SIGINT and SIGTERM no longer end the process: whichever
// thread receives one only marks a descriptor that Wait watches (libraries
// may run threads of their own made before this, so the signals are caught
// rather than blocked). The destructor restores the previous handlers. One
// at a time per process.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits until a stop signal arrives (true) or `other` becomes readable
  // (false); timeout_ms < 0 waits forever, and a time-out gives false.
  bool Wait(int other, int timeout_ms = -1);

 private:
  base::WakePipe fd_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// A wake descriptor that one thread raises and another waits on.
class Event {
 public:
  Event();
  void Raise();
  // Waits up to timeout_ms (< 0: forever); true when raised.
  bool Wait(int timeout_ms = -1);
  int fd() const { return fd_.Get(); }

 private:
  base::WakePipe fd_;
};

}  // namespace zarkel::cli
