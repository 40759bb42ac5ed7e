// The two kinds of WireGuard peer the interop tests pair up: Debian's
// wireguard-go configured with wg, and our device, each on a TUN inside a
// test namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/keys/keys.h"
#include "testing/netns/netns.h"

namespace zarkel::wg::interop {

struct PeerConfig {
  keys::PublicKey key;
  std::string preshared_key;  // 64 hex digits, or empty
  std::string endpoint;       // "ip:port", "[ip6]:port", or empty
  std::string allowed_ip;     // one prefix
  int persistent_keepalive = 0;
};

struct Config {
  keys::PrivateKey key;
  uint16_t listen_port = 0;
  PeerConfig peer;
};

// What a side reports about its one peer.
struct PeerState {
  std::string endpoint;  // empty when none
  int64_t last_handshake_sec = 0;
  uint64_t rx_bytes = 0, tx_bytes = 0;
};

class Side {
 public:
  virtual ~Side() = default;
  // The interface's name inside the namespace.
  virtual const std::string& ifname() const = 0;
  virtual base::Result<PeerState> State() = 0;
};

// wireguard-go in the foreground as a background program of ns, configured
// with `wg setconf`. Its control socket lives in /var/run/wireguard for all
// namespaces, so the interface name is unique to this process and call.
base::Result<std::unique_ptr<Side>> StartWireguardGo(testing::Netns& ns, const Config& cfg);

// Our device on tun::OpenLinux and StdBind, made inside ns and run in this
// process, configured with the configuration text.
base::Result<std::unique_ptr<Side>> StartOurs(testing::Netns& ns, const Config& cfg);

}  // namespace zarkel::wg::interop
