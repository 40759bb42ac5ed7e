// The mesh bind's one UDP socket, shared by the receive task, the senders
// and the maintenance task of one opening.
//
// Where the kernel can, runs of datagrams travel as one buffer: a batched
// send to one address hands equal-sized packets over as one segmented
// message (UDP GSO), and runs from one sender may arrive coalesced (GRO),
// which the reader splits back into the datagrams that were sent.
//
// A reader blocks in poll() on the socket and a wake descriptor, so Close
// can wake it without closing the descriptor under it; Close then waits
// until no call is inside the socket and only then closes it, which frees
// the port for the next opening at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/relay/relay.h"
#include "internal/wg/bind_std_batch.h"

namespace zarkel::magic {

// What calls on a closed socket return.
extern const base::Error errSocketClosed;

class UDPSocket {
 public:
  // Listens on `port` (0: the system picks) on all local addresses, IPv4
  // and IPv6 on one socket where the system has IPv6, IPv4 alone otherwise.
  // Asks for `buffer_bytes` of receive and send buffer, beyond the system's
  // maximum where the process may (refusals ignored).
  static base::Result<std::shared_ptr<UDPSocket>> Listen(uint16_t port, int buffer_bytes);

  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  uint16_t LocalPort() const { return port_; }

  // Blocks until a datagram arrives, then takes it and those queued behind
  // it, up to one per buffer, many per system call where the system can:
  // datagram i goes into bufs[i] (truncated to its size), its length into
  // sizes[i], its source into from[i] (IPv4-mapped addresses as they
  // came). Datagrams read but not handed out wait for the next call.
  // Returns how many. One thread at a time. After Close: errSocketClosed.
  base::Result<size_t> RecvBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<relay::AddrPort> from);

  // One datagram to `to`. After Close: errSocketClosed.
  base::Error SendTo(std::span<const uint8_t> data, const relay::AddrPort& to);
  // Each packet as one datagram to `to`, many per call where the system
  // can, runs of equal size segmented by the kernel; the first error ends
  // it. After Close: errSocketClosed.
  base::Error SendBatch(std::span<const std::span<const uint8_t>> packets,
                        const relay::AddrPort& to);

  // Runs fn with the descriptor while the socket cannot be closed under it.
  base::Error WithFD(const std::function<base::Error(int fd)>& fn);

  // Wakes blocked readers, waits until no call is inside, closes the
  // descriptor and returns the close error. Later calls do nothing.
  base::Error Close();

 private:
  UDPSocket(int fd, base::WakePipe wake, bool dual_stack, uint16_t port)
      : fd_(fd),
        wake_(std::move(wake)),
        dual_stack_(dual_stack),
        port_(port),
        reader_(std::make_unique<wg::BatchReader>()) {}
  bool enter();
  void leave();
  // Leaves when it goes out of scope.
  struct Leave {
    UDPSocket* s;
    ~Leave() { s->leave(); }
  };

  std::mutex mu_;
  std::condition_variable idle_;
  int users_ = 0;
  bool closed_ = false;
  int fd_;
  base::WakePipe wake_;  // readable once Close began
  bool dual_stack_;
  uint16_t port_;
  std::unique_ptr<wg::BatchReader> reader_;  // the receiving thread's
  std::atomic<bool> gso_{true};              // segmentation still worth trying
};

// The platform's way of pinning a socket to one interface (0 removes the
// pin): SO_BINDTOIFINDEX on Linux, IP_BOUND_IF and IPV6_BOUND_IF on macOS.
base::Error pinToInterface(int fd, uint32_t index);

}  // namespace zarkel::magic
