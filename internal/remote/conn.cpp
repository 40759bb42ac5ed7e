#include "internal/remote/conn.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <tuple>

namespace zarkel::remote {

namespace {

// Long enough for a peer on this machine to read an answer and close.
constexpr base::Duration kCloseGrace = std::chrono::milliseconds(500);
// A peer that keeps sending is not waited for beyond this.
constexpr size_t kMaxDrain = 1 << 20;

}  // namespace

ShutdownAfter::ShutdownAfter(const base::Context& ctx, base::Duration timeout, int fd) {
  std::tie(ctx_, cancel_) = base::WithTimeout(ctx, timeout);
  hook_ = ctx_.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
}

bool ShutdownAfter::Stop() {
  hook_.Release();
  bool fired = ctx_.Done();
  cancel_();
  return fired;
}

void CloseAfterLastMessage(const base::Context& ctx, base::UniqueFD conn) {
  ::shutdown(conn.Get(), SHUT_WR);
  ShutdownAfter limit(ctx, kCloseGrace, conn.Get());
  char buf[4096];
  size_t drained = 0;
  while (drained < kMaxDrain) {
    ssize_t n = ::recv(conn.Get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace zarkel::remote
