// The process's one lwIP instance.
//
// lwIP is not reentrant: every call into it happens with the core lock held
// (Debian builds it with LWIP_TCPIP_CORE_LOCKING). lwIP's own tcpip thread
// runs its timers under the same lock; it lives as long as the process,
// since lwIP 2.1 has no way to stop it.
#pragma once

extern "C" {
#include <lwip/netif.h>
#include <lwip/tcpip.h>
}

namespace zarkel::netstack {

// Starts lwIP once per process; later calls return at once.
void EnsureLwip();

// Holds the lwIP core lock for its scope. Not recursive: code that runs in
// lwIP callbacks already holds it.
class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

}  // namespace zarkel::netstack
