#include "cmd/zarkel/signals.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace zarkel::cli {

namespace {

std::atomic<const base::WakePipe*> signalWake{nullptr};

// Only async-signal-safe calls here.
void onStopSignal(int) {
  if (const base::WakePipe* wake = signalWake.load()) wake->Raise();
}

}  // namespace

StopSignals::StopSignals() {
  if (!fd_.Open()) signalWake.store(&fd_);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_int_);
  sigaction(SIGTERM, &sa, &old_term_);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  signalWake.store(nullptr);
}

bool StopSignals::Wait(int other, int timeout_ms) {
  pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {other, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, other >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[0].revents & POLLIN) {
      fd_.Drain();
      return true;
    }
    return false;
  }
}

Event::Event() { (void)fd_.Open(); }

void Event::Raise() { fd_.Raise(); }

bool Event::Wait(int timeout_ms) {
  pollfd p{fd_.Get(), POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace zarkel::cli
