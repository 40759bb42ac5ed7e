// The process's one lwIP instance.
//
// lwIP is not reentrant: every call into it happens with the core lock held
// (Debian builds it with LWIP_TCPIP_CORE_LOCKING). lwIP's own tcpip thread
// runs its timers under the same lock; it lives as long as the process,
// since lwIP 2.1 has no way to stop it. The timers run only while something
// needs them (a TCP connection, a datagram being reassembled): an idle
// stack never wakes.
#pragma once

extern "C" {
#include <lwip/netif.h>
#include <lwip/tcpip.h>
}

namespace zarkel::netstack {

// Starts lwIP once per process; later calls return at once.
void EnsureLwip();

// Core lock held: a fragment of a datagram for a stack is about to go in,
// so the reassembly timer must run until such a datagram would expire.
void NoteFragment();

// Core lock held: wakes the timer thread when it sleeps with nothing to do
// and lwIP now has something that needs its timers.
void WakeTimersIfNeeded();

// How many connections of the process lwIP holds in TIME_WAIT (takes the
// core lock).
size_t TimeWaitConnections();

// Holds the lwIP core lock for its scope. Not recursive: code that runs in
// lwIP callbacks already holds it. On release it wakes the timers if what
// happened under it needs them.
class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() {
    WakeTimersIfNeeded();
    UNLOCK_TCPIP_CORE();
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

}  // namespace zarkel::netstack
