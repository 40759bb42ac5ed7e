// The transport side of the WireGuard device: binds and endpoints.
//
// A bind owns the UDP socket(s) the device speaks through. The device never
// sees addresses, only endpoints the bind hands it (on receive) or parses
// for it (from the configuration text), so a bind may name peers by
// anything it likes: an address for the standard bind, a node id for the
// mesh bind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/keys/keys.h"

namespace zarkel::wg {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The destination as the configuration text shows it ("192.0.2.1:51820",
  // "[2001:db8::1]:51820", "node:7").
  virtual std::string DstToString() const = 0;
  // The bytes the cookie MAC (mac2) is computed over: the address and port
  // for the standard bind, the 4-byte node id for mesh peers.
  virtual std::string DstToBytes() const = 0;
  // The bytes that name the sender for a limit per source: its address
  // without the port (an IPv6 address by its /64, which one host usually
  // owns whole) for the standard bind. DstToBytes unless a bind says
  // otherwise.
  virtual std::string SourceKey() const { return DstToBytes(); }
};
using EndpointPtr = std::shared_ptr<const Endpoint>;

// The error a closed bind reports from its receive functions and from
// Send; the device then ends its receive loop quietly.
extern const base::Error ErrBindClosed;

// Blocks until at least one datagram is available; fills bufs[i] (each at
// least one datagram long), sizes[i] and eps[i] for i below the returned
// count. All three spans have the same length, at least 1. After the bind
// is closed: ErrBindClosed.
using ReceiveFunc = std::function<base::Result<size_t>(
    std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
    std::span<EndpointPtr> eps)>;

class Bind {
 public:
  virtual ~Bind() = default;

  struct Opened {
    std::vector<ReceiveFunc> receivers;  // one receive task each
    uint16_t port = 0;                   // the actual local port
  };
  // Opens the socket(s) on `port` (0: the system chooses). Opening an open
  // bind is an error ("bind is already open").
  virtual base::Result<Opened> Open(uint16_t port) = 0;
  // Closes the socket(s); blocked receive functions return ErrBindClosed.
  // Closing a closed bind does nothing.
  virtual base::Error Close() = 0;
  virtual base::Error SetMark(uint32_t mark) = 0;
  // Sends each packet to the endpoint, in order. ErrBindClosed when closed;
  // an endpoint this bind did not make is an error.
  virtual base::Error Send(std::span<const std::span<const uint8_t>> packets,
                           const EndpointPtr& ep) = 0;
  virtual base::Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // Most datagrams one receive or send call handles.
  virtual size_t BatchSize() const = 0;

  // The device calls this once a datagram that arrived from `source` (an
  // endpoint this bind's receive function produced) has been authenticated
  // as traffic of `peer`, whose configured endpoint is `current` (may be
  // null). It runs on the receive path: no blocking, no calls back into the
  // device. Returns whether the device should adopt `source` as the peer's
  // endpoint (roaming); the standard bind roams, a bind that names peers
  // by identity and chooses paths itself does not.
  virtual bool SourceAuthenticated(const keys::PublicKey& peer,
                                   const EndpointPtr& current,
                                   const EndpointPtr& source) {
    (void)peer;
    (void)current;
    (void)source;
    return true;
  }
};

}  // namespace zarkel::wg
