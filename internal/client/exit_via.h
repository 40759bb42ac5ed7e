// The daemon's records of a public server (a second WireGuard tunnel that
// carries this device's internet traffic) and of another device's network
// in use (via). The Daemon holds one of each, each under its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/time.h"
#include "internal/control/records.h"
#include "internal/engine/engine.h"
#include "internal/keys/keys.h"
#include "internal/netcfg/netcfg.h"

namespace zarkel::client {

// One uplink to a public server.
struct exitTunnel {
  control::Exit loc;  // as the control server named it
  std::shared_ptr<engine::Engine> eng;
  keys::PublicKey peer;  // the server's key
  std::string ifname;
  std::string endpoint;  // "192.0.2.1:51820", "[2001:db8::1]:51820"
  base::Time since;      // when it was built
  netcfg::ExitConfig net;
  bool routed = false;  // ApplyExit succeeded: RemoveExit is owed

  // The last handshake with the server; the zero time when unknown.
  base::Time lastHandshake() const;
};

// The public server's side of the daemon (guarded by Daemon::exit_mu_).
struct exitRecord {
  std::optional<exitTunnel> tunnel;
  std::string err;   // the last connect failure as the user sees it
  base::Time retry;  // no watchdog connect before; zero: at once
};

// Byte counters that keep growing when the engine's start again from zero.
struct meter {
  uint64_t baseRx = 0, baseTx = 0;
  uint64_t lastRx = 0, lastTx = 0;
  uint64_t accRx = 0, accTx = 0;

  void start(uint64_t rx, uint64_t tx);
  std::pair<uint64_t, uint64_t> read(uint64_t rx, uint64_t tx);
};

// Another device's network in use (guarded by Daemon::via_mu_).
struct viaRecord {
  bool active = false;    // internet traffic goes through the device now
  bool pinned = false;    // the peer bind's socket is pinned to the physical interface
  netcfg::ViaConfig cfg;  // what ApplyVia was given
  base::Time since;
  meter counters;
  std::string err;   // shown to the user; empty when nothing is wrong
  base::Time retry;  // no watchdog bring-up before; zero: at once
};

}  // namespace zarkel::client
