// Connection helpers of the host and the session (not part of the door).
#pragma once

#include "internal/base/context.h"
#include "internal/base/fd.h"

namespace zarkel::remote {

// Shuts a socket down both ways when timeout passes or ctx ends, which ends
// a read blocked on it: a time limit for a peer that sends nothing.
class ShutdownAfter {
 public:
  ShutdownAfter(const base::Context& ctx, base::Duration timeout, int fd);
  ~ShutdownAfter() { Stop(); }
  ShutdownAfter(const ShutdownAfter&) = delete;
  ShutdownAfter& operator=(const ShutdownAfter&) = delete;

  // Stops the clock; true when it had run out (the socket is shut down).
  bool Stop();

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::CancelHook hook_;
};

// Closes a connection after its last message without losing that message:
// a close with unread input makes the kernel send a reset, which can destroy
// the answer before the peer read it. So the sending side is shut first and
// the input read and dropped until the peer closes too, ctx ends or a short
// grace period passes.
void CloseAfterLastMessage(const base::Context& ctx, base::UniqueFD conn);

}  // namespace zarkel::remote
