// The WireGuard engine: one WireGuard device per Engine, configured only
// through the device's configuration text, and the TUN devices the daemon
// runs it over.
//
// Two engines run in the daemon: the mesh engine (peer bind, sharing layer
// as its TUN, one peer per device of the private network, endpoints
// "node:<id>") and, while a public server is in use, the uplink engine
// (standard bind, a TUN of its own, the server as its only peer).
//
// Order of use: New, Up, then SetPeers (mesh) or SetUplink (uplink) as
// often as the peers change, Status at any time, Close once at the end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/time.h"
#include "internal/keys/keys.h"
#include "internal/tun/tun.h"
#include "internal/wg/conn.h"
#include "internal/wg/device.h"

namespace zarkel::netstack {
class Stack;
}

namespace zarkel::engine {

// Keepalive written for a zero or negative Peer::Keepalive.
inline constexpr base::Duration kDefaultKeepalive = std::chrono::seconds(25);
// MTU used for TUN devices when none (0 or less) is given.
inline constexpr int kDefaultMTU = 1280;

// One mesh peer.
struct Peer {
  uint32_t NodeID = 0;  // the endpoint is "node:<NodeID>"
  keys::PublicKey PublicKey;
  std::vector<base::Prefix> AllowedIPs;
  base::Duration Keepalive{};  // 0 or less: 25 s

  friend bool operator==(const Peer&, const Peer&) = default;
};

// One peer as the device reports it.
struct PeerStatus {
  keys::PublicKey PublicKey;
  std::string Endpoint;      // "node:7", "192.0.2.1:51820", or empty
  base::Time LastHandshake;  // whole seconds; zero time when none
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
};

struct KeyLess {
  bool operator()(const keys::PublicKey& a, const keys::PublicKey& b) const {
    return a.Bytes() < b.Bytes();
  }
};
using StatusMap = std::map<keys::PublicKey, PeerStatus, KeyLess>;

class Engine {
 public:
  // A device over tun and bind, down, holding only the private key. From
  // here on the device owns tun and bind (Close closes both, also when New
  // fails after creating it). Errors: "engine: private key required" for
  // an all-zero key (nothing created, tun and bind untouched); "engine:
  // set private key: <device error>".
  static base::Result<std::unique_ptr<Engine>> New(const keys::PrivateKey& key,
                                                   std::shared_ptr<wg::Bind> bind,
                                                   std::shared_ptr<tun::Device> tun, bool verbose);
  // Close().
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Brings the device up (opens the bind); the device's error unchanged.
  base::Error Up();
  // Ends when the device stops for good, with the reason as its error (a
  // read of the TUN device or the bind that failed for good, such as a
  // deleted interface); "context canceled" after Close.
  base::Context Done() const;
  // Closes the device with its TUN and bind. Idempotent; nothing else may
  // be called afterwards.
  void Close();

  // Makes the device's peer set exactly `peers` (all-zero keys skipped;
  // for a key given twice the later entry wins). Only peers that are new
  // or whose node id, keepalive or allowed prefixes changed are written,
  // and peers no longer listed are removed, so the sessions of unchanged
  // peers survive. Error: "engine: set peers: <device error>"; the
  // previous peers are not restored then.
  base::Error SetPeers(const std::vector<Peer>& peers);

  // Makes the server the device's only peer. `psk` is 64 hex digits or
  // empty for none. Error: "engine: set uplink: <device error>".
  base::Error SetUplink(const keys::PublicKey& server, std::string_view psk, const base::Addr& addr,
                        uint16_t port, base::Duration keepalive,
                        const std::vector<base::Prefix>& allowed);

  // The device's peers by key; the device's get error unchanged. Lines
  // that do not parse are skipped or read as zero.
  base::Result<StatusMap> Status();

 private:
  explicit Engine(std::unique_ptr<wg::Device> dev) : dev_(std::move(dev)) {}

  std::unique_ptr<wg::Device> dev_;
  // Serialises SetPeers and holds the peer set last applied (absent until
  // the first SetPeers succeeds or after SetUplink).
  std::mutex peers_mu_;
  std::optional<std::vector<Peer>> applied_;
};

// The system TUN device and the name the system gave it.
struct SystemTUN {
  std::shared_ptr<tun::Device> device;
  std::string name;
};
// Creates the system TUN device `name` ("utun": the system picks the
// unit) with the MTU (1280 for 0 or less). Creation errors unchanged.
base::Result<SystemTUN> NewSystemTUN(std::string_view name, int mtu);

// A TUN device over a userspace TCP/IP stack whose only address is `addr`,
// and the stack itself: userspace mode dials and listens through it. The
// handle is returned, never stored: its holder is the caller's.
struct NetstackTUN {
  std::shared_ptr<tun::Device> device;
  std::shared_ptr<netstack::Stack> net;
};
base::Result<NetstackTUN> NewNetstackTUN(const base::Addr& addr, int mtu);

}  // namespace zarkel::engine
