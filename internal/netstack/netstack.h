// A userspace TCP/IP stack (lwIP behind this adapter).
//
// A Stack is a network interface that lives in this process: IP packets go
// in with Inject and come out through the output function. Above it, code
// sees plain file descriptors only: a dial or an accepted connection is one
// end of a socket pair whose other end the adapter bridges to the stack, so
// code that listens or dials never knows which network it is on.
//
// Two uses:
// - userspace mode: one private address; ListenTCP and DialTCP on it.
// - the sharing layer: promiscuous; every TCP connection request and UDP
//   flow to any address is offered to a handler, which opens the outside
//   side first (a TCP request whose handler fails is answered with a reset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/tun/tun.h"

namespace zarkel::netstack {

using base::AddrPort;

// One terminated TCP connection request or UDP flow: `src` is the peer that
// sent it, `dst` the address it wanted to reach.
struct Flow {
  AddrPort src;
  AddrPort dst;
};

// Opens the outside side of a TCP request; returns a connected stream
// socket the stack bridges to, or an error (the peer gets a reset). Runs on
// a thread of its own, so it may block (dial); Close waits for it.
using TCPHandler = std::function<base::Result<base::UniqueFD>(const Flow&)>;
// Takes over a new UDP flow: `inside` is a sequenced-packet socket carrying
// the flow's payloads (one message per datagram, both ways); closing it ends
// the flow inside the stack. Runs on a thread of its own; the flow's first
// datagram is already waiting in `inside`.
using UDPHandler = std::function<void(const Flow&, base::UniqueFD inside)>;

struct Options {
  std::vector<base::Addr> addresses;  // the stack's own address: exactly one, IPv4
  int mtu = 1280;                     // 0 or less: 1280
  bool promiscuous = false;           // accept for any destination, send from any source
  TCPHandler tcp;                     // promiscuous only
  UDPHandler udp;                     // promiscuous only
  // Ports of the stack's own address that terminated TCP connections use;
  // 0 or more than 32,768: 32,768. Each serves any number of connections
  // from different peer ports, but one connection request at a time.
  int flow_ports = 0;
};

// Where a dial's source port comes from.
enum class SourcePort {
  kAny,  // a port the stack picks
  // A free one of the privileged ports 512-1023, from a random start; any
  // port when none is free. The other side of the private network takes a
  // port below 1024 as the device's service's own, as on the system's
  // network, where only the service may bind one.
  kPrivileged,
};

class Stack {
 public:
  // A stack on the process's lwIP instance. A promiscuous stack first proves
  // that lwIP answers a connection request to an outside address from that
  // address; an error says it did not, and the next promiscuous stack tries
  // again (once passed, the proof holds for the process). Fails on options
  // it cannot honour (no or several addresses, IPv6, handlers without
  // promiscuous mode).
  static base::Result<std::shared_ptr<Stack>> New(Options opts);
  virtual ~Stack() = default;

  // A packet from the network into the stack; safe from several threads,
  // never blocks. Malformed packets, packets for other addresses (unless
  // promiscuous) and packets beyond a full input queue are dropped.
  virtual void Inject(std::span<const uint8_t> packet) = 0;
  // Where the stack's outgoing packets go (from the stack's threads, one at
  // a time; must not block and must not call Close). Set before the first
  // Inject; nothing is sent after Close.
  virtual void SetOutput(std::function<void(std::span<const uint8_t>)> out) = 0;

  // Userspace mode: a listener on "addr:port" of the stack's own address
  // (an empty host or 0.0.0.0 means it; port 0 picks one). Accepted
  // descriptors are the caller's.
  virtual base::Result<std::unique_ptr<base::Listener>> ListenTCP(std::string_view address) = 0;
  // Userspace mode: a connection to "addr:port" (IPv4) through the stack
  // from a source port as `from` says, bounded by ctx. The descriptor is
  // the caller's. A refused connection carries ECONNREFUSED (base::ErrnoOf).
  virtual base::Result<base::UniqueFD> DialTCP(const base::Context& ctx, std::string_view address,
                                               SourcePort from = SourcePort::kAny) = 0;

  // Aborts every connection (the peers get resets, the descriptors see end
  // of file), ends the UDP flows, wakes blocked Accepts, waits for running
  // handlers and removes the interface; idempotent. Other stacks are not
  // disturbed. Later calls fail with base::ErrClosed or do nothing.
  virtual void Close() = 0;
};

// A TUN device over a stack (userspace mode): what the WireGuard device
// writes goes into the stack, what the stack sends comes out of Read. It
// takes over the stack's output, is named "userspace", reports kUp once,
// and its Close closes the stack too. An MTU of 0 or less means 1280.
base::Result<std::shared_ptr<tun::Device>> NewTUN(std::shared_ptr<Stack> stack, int mtu);

}  // namespace zarkel::netstack
