#include "cmd/zarkel/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace zarkel::cli {

namespace {

std::atomic<int> signalFD{-1};

// Only async-signal-safe calls here.
void onStopSignal(int) {
  int saved = errno;
  int fd = signalFD.load();
  if (fd >= 0) {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  signalFD.store(fd_.Get());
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
  signalFD.store(-1);
}

bool StopSignals::Wait(int other, int timeout_ms) {
  pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {other, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, other >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!read(fd_.Get(), &count, sizeof count);
      return true;
    }
    return false;
  }
}

Event::Event() : fd_(eventfd(0, EFD_CLOEXEC)) {}

void Event::Raise() { eventfd_write(fd_.Get(), 1); }

bool Event::Wait(int timeout_ms) {
  pollfd p{fd_.Get(), POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace zarkel::cli
