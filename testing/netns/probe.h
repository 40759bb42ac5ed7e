// Traffic probes between namespaces: ping and a TCP echo stream, made of
// sockets created inside the namespaces (no ping or nc binaries needed).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "testing/netns/netns.h"

namespace zarkel::testing {

// Sends ICMP echo requests from inside `ns` to the IPv4 or IPv6 address
// `dst`, one every 200 ms, until one is answered (no error) or `timeout`
// has passed (an error saying so).
base::Error Ping(const Netns& ns, std::string_view dst, base::Duration timeout);

// A TCP server inside a namespace that sends back whatever it receives,
// one connection at a time, until it goes away.
class EchoServer {
 public:
  // Listens on `addr` (an IP literal of ns) and a free port.
  static base::Result<std::unique_ptr<EchoServer>> Start(const Netns& ns, std::string_view addr);
  // Wakes the server's thread (shutdown of its sockets) and joins it.
  ~EchoServer();
  uint16_t port() const { return port_; }

 private:
  EchoServer(base::UniqueFD listener, uint16_t port);
  void Serve();

  base::UniqueFD listener_;
  uint16_t port_;
  std::mutex mu_;
  bool stopping_ = false;
  int conn_ = -1;  // the connection being served, for shutdown
  std::jthread thread_;
};

// Connects from inside `ns` to host:port (an IP literal), writes `bytes`
// pseudo-random bytes while reading the echo, and checks that every byte
// came back in order, all within `timeout`.
base::Error EchoStream(const Netns& ns, std::string_view host, uint16_t port, size_t bytes,
                       base::Duration timeout);

}  // namespace zarkel::testing
