// Peers of stream sockets whose own address says nothing of them. The
// userspace network stack hands its connections out as one end of a local
// socket pair; it records here whom each one is with, so that RemoteAddr
// names the real caller. Entries are keyed by the socket's inode, which no
// other open socket shares, so a closed and reused descriptor number cannot
// pick up a stale peer.
#pragma once

#include <sys/types.h>

#include "internal/base/netaddr.h"

namespace zarkel::base {

// Holds the record of one socket's peer while it lives.
class PeerRecord {
 public:
  PeerRecord() = default;
  // Records peer for the socket behind fd (nothing when fd is no socket).
  PeerRecord(int fd, const AddrPort& peer);
  ~PeerRecord() { Reset(); }
  PeerRecord(PeerRecord&& o) noexcept : ino_(o.ino_) { o.ino_ = 0; }
  PeerRecord& operator=(PeerRecord&& o) noexcept;
  // Forgets the record.
  void Reset();

 private:
  ino_t ino_ = 0;
};

// The recorded peer of the socket behind fd, or an invalid AddrPort.
AddrPort RecordedPeer(int fd);

}  // namespace zarkel::base
