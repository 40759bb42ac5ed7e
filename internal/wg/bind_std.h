// The standard bind: the device's own UDP sockets, one IPv4 and one IPv6,
// on the same port. Peers are named by address and port, and a peer that
// moves is followed to its new address (roaming).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/netaddr.h"
#include "internal/wg/conn.h"

namespace zarkel::wg {

// An address and port. DstToString is "192.0.2.1:51820" or
// "[2001:db8::1]:51820"; DstToBytes the 4 or 16 address bytes followed by
// the port in network order.
class StdEndpoint final : public Endpoint {
 public:
  StdEndpoint(base::Addr addr, uint16_t port) : addr_(addr), port_(port) {}
  std::string DstToString() const override;
  std::string DstToBytes() const override;
  std::string SourceKey() const override;
  const base::Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }

 private:
  base::Addr addr_;
  uint16_t port_;
};

class StdBind final : public Bind {
 public:
  // Most datagrams one receive or send call moves.
  static constexpr size_t kBatchSize = 128;

  // Runs on every socket an Open makes (to pin it to an interface, for
  // instance); its error fails the Open.
  using SocketHook = std::function<base::Error(int fd)>;

  explicit StdBind(SocketHook prepare = {});
  ~StdBind() override;  // Close()
  StdBind(const StdBind&) = delete;
  StdBind& operator=(const StdBind&) = delete;

  // Binds 0.0.0.0:port and [::]:port (IPv6 only) in the calling thread's
  // network namespace; with port 0 both get the same free port. Where the
  // host has no IPv6 the bind works on IPv4 alone (one receiver). A bind
  // may be opened again after Close.
  base::Result<Opened> Open(uint16_t port) override;
  base::Error Close() override;
  // The routing mark of the sockets (SO_MARK on Linux; no marks elsewhere),
  // now and at every later Open; 0 clears it.
  base::Error SetMark(uint32_t mark) override;
  base::Error Send(std::span<const std::span<const uint8_t>> packets,
                   const EndpointPtr& ep) override;
  // "a.b.c.d:port" or "[v6]:port" (IP literals only; an IPv4-mapped IPv6
  // address becomes the IPv4 one). Port 0 is refused.
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  size_t BatchSize() const override { return kBatchSize; }

 private:
  struct Sockets;
  std::mutex mu_;
  std::shared_ptr<Sockets> open_;  // null while closed
  uint32_t mark_ = 0;
  const SocketHook prepare_;
};

}  // namespace zarkel::wg
