// What the userspace network needs of the system beyond POSIX: readiness of
// many descriptors and socket pairs that no child inherits. Linux has its
// own calls for both; elsewhere (macOS) the portable forms below serve.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace zarkel::netstack {

// Readiness of the descriptors one loop serves. A descriptor is watched
// level-triggered (reported while it is ready) or edge-triggered (kEdge:
// reported when a direction becomes ready; the owner then reads or writes
// until EAGAIN and calls Rearm for that direction, and the next readiness is
// reported again). Add, Remove and Rearm may be called from any thread,
// also while the one waiting thread sits in Wait.
class Poller {
 public:
  enum Interest : uint32_t { kRead = 1, kWrite = 2, kEdge = 4 };
  struct Event {
    void* tag = nullptr;
    bool readable = false;  // data, the other end's close, or an error
    bool writable = false;  // room, or an error
  };

  // epoll on Linux; elsewhere poll(2), where each reported direction of an
  // edge-triggered descriptor is left out until its Rearm.
  static std::expected<std::unique_ptr<Poller>, base::Error> New();
  // The poll(2) form, on every system.
  static std::expected<std::unique_ptr<Poller>, base::Error> NewPortable();

  virtual ~Poller() = default;
  virtual base::Error Add(int fd, uint32_t interest, void* tag) = 0;
  // Before the descriptor is closed.
  virtual void Remove(int fd) = 0;
  virtual void Rearm(int fd, uint32_t directions) = 0;
  // Waits up to timeout_ms (negative: until something is ready) and returns
  // how many events it filled in: 0 on time-out or a signal, -1 with errno
  // when waiting failed.
  virtual int Wait(std::span<Event> events, int timeout_ms) = 0;
};

// socketpair(2) whose ends are closed on exec.
base::Error SocketPair(int type, base::UniqueFD& a, base::UniqueFD& b);

}  // namespace zarkel::netstack
