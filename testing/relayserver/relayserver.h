// A relay for tests, in-process or stand-alone (relay-server).
//
// One UDP socket. A hello whose token matches the node's registers the
// node at the address it came from and is acknowledged with that address;
// a data message from a registered address goes to the named node's
// address, framed with the sender's id. Tests can make it stop
// acknowledging, acknowledge another address, or drop data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/relay/relay.h"

namespace zarkel::testing {

class FakeControl;

struct RelayServerOptions {
  // "ip:port" to listen on (port 0 picks one).
  std::string listen = "127.0.0.1:0";
  // The token a node must present; none refuses the node. Unset: every
  // token is taken.
  std::function<std::optional<relay::Token>(uint32_t node)> token_of;
  base::Logf logf;
};

// Tokens as the fake control server issued them.
std::function<std::optional<relay::Token>(uint32_t node)> TokensOf(const FakeControl& control);

class RelayServer {
 public:
  RelayServer();
  ~RelayServer();  // Stop()
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds the socket (in the calling thread's network namespace) and starts
  // serving.
  base::Error Start(RelayServerOptions options = {});
  // Stops serving and closes the socket. Idempotent.
  void Stop();
  relay::AddrPort Addr() const;

  // Whether hellos are acknowledged (they still register the node).
  void SetAcknowledge(bool on);
  // Acknowledge with this address instead of the one seen; none restores.
  void SetAckAddr(std::optional<relay::AddrPort> addr);
  // Drop every data message instead of forwarding it.
  void SetDropData(bool on);

  // Hellos accepted so far, and data messages forwarded.
  size_t Hellos() const;
  size_t Forwarded() const;
  // Where a node registered from, if it did.
  std::optional<relay::AddrPort> AddrOf(uint32_t node) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarkel::testing
