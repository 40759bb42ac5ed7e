// Using another device's network (via): this device's internet traffic goes
// through the private-network tunnel to a device that shares its own
// connection. The choice is the State's via; it comes up with the network,
// and a watchdog run after every poll drops it while the device is gone,
// silent or no longer sharing, and brings it back once the device answers.
#include <chrono>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/client/daemon.h"

namespace zarkel::client {

namespace {

using namespace std::chrono_literals;

constexpr auto kViaSilence = 180s;
constexpr auto kViaRetry = 30s;
constexpr auto kViaCleanup = 10s;
// The physical route is the one the system takes to this internet address.
const base::Addr kViaRouteProbe = base::Addr::V4({1, 1, 1, 1});

const control::Node* findPeer(const std::vector<control::Node>& peers, uint32_t id) {
  for (const auto& n : peers) {
    if (n.ID == id) return &n;
  }
  return nullptr;
}

std::string notSharing(const std::string& name) {
  return name +
         " does not share its network: open VELDOR Vrin there and switch on \"Let other devices "
         "use this PC's network\" in Settings";
}

bool within(base::Time now, base::Time then, base::Duration window) {
  return !then.IsZero() && now.Sub(then) <= window;
}

}  // namespace

void meter::start(uint64_t rx, uint64_t tx) {
  baseRx = lastRx = rx;
  baseTx = lastTx = tx;
  accRx = accTx = 0;
}

std::pair<uint64_t, uint64_t> meter::read(uint64_t rx, uint64_t tx) {
  if (rx < lastRx || tx < lastTx) {
    accRx += lastRx - baseRx;
    accTx += lastTx - baseTx;
    baseRx = baseTx = 0;
  }
  lastRx = rx;
  lastTx = tx;
  return {rx + accRx - baseRx, tx + accTx - baseTx};
}

std::optional<engine::PeerStatus> Daemon::peerWG(const control::Node& node) {
  if (peer_wg_) return peer_wg_(node);
  auto key = keys::ParsePublicKey(node.PublicKey);
  if (!key) return std::nullopt;
  // Held so that a teardown does not close the engine under Status.
  std::shared_lock using_tunnel(tunnel_mu_);
  std::shared_ptr<engine::Engine> eng;
  {
    std::lock_guard lock(mu_);
    eng = eng_;
  }
  if (!eng) return std::nullopt;
  auto stats = eng->Status();
  if (!stats) return std::nullopt;
  auto it = stats->find(*key);
  if (it == stats->end()) return std::nullopt;
  return it->second;
}

base::Error Daemon::reapplyPeers() {
  std::lock_guard apply(apply_mu_);
  std::vector<control::Node> peers;
  {
    std::lock_guard lock(mu_);
    if (!st_) return {};
    peers = st_->Peers;
  }
  return applyPeersLocked(peers);
}

base::Error Daemon::SetVia(const base::Context&, uint32_t id) {
  std::lock_guard life(life_);
  bool up;
  {
    std::lock_guard lock(mu_);
    if (!st_) return errNotLoggedIn;
    up = eng_ != nullptr;
    if (id != 0) {
      if (id == st_->NodeID) return base::NewError("that is this PC itself; pick another device");
      const control::Node* dev = findPeer(st_->Peers, id);
      if (!dev) return base::NewError("that device is not on your network");
      if (!dev->ShareNet) return base::NewError(notSharing(dev->Name));
    }
  }
  if (id != 0) {
    std::lock_guard exit(exit_mu_);
    bool chosen;
    {
      std::lock_guard lock(mu_);
      chosen = st_->Exit.ID != 0;
      if (chosen) st_->Exit = control::Exit{};
    }
    if (chosen) {
      exitDownLocked();
      exit_.err.clear();
      exit_.retry = base::Time();
    }
  }
  {
    std::lock_guard v(via_mu_);
    viaDownLocked();
    {
      std::lock_guard lock(mu_);
      st_->Via = id;
    }
    via_.err.clear();
    via_.retry = base::Time();
  }
  {
    std::lock_guard lock(mu_);
    (void)st_->Save(cfg_.StateDir);
  }
  if (up) {
    if (auto err = reapplyPeers()) return err;
    if (id != 0) {
      std::lock_guard v(via_mu_);
      if (auto err = viaUpLocked(State{})) return err;
    }
  } else {
    if (id == 0) return {};
    // No feature lock may be held here: the sync loop it joins takes them.
    if (auto err = upLocked()) return err;
  }
  routeChanged();
  std::lock_guard v(via_mu_);
  if (!via_.err.empty()) return base::NewError(via_.err);
  return {};
}

base::Error Daemon::viaUpLocked(const State&) {
  if (via_.active) return {};
  // The choice and the peers as they are now, not as a caller read them.
  uint32_t id = 0;
  std::optional<control::Node> dev;
  std::string ifname;
  std::shared_ptr<magic::Bind> bind;
  {
    std::lock_guard lock(mu_);
    if (st_) {
      id = st_->Via;
      if (auto* n = findPeer(st_->Peers, id)) dev = *n;
    }
    ifname = ifname_;
    bind = bind_;
  }
  if (id == 0) return {};
  if (!dev) {
    via_.err = "the device is not on your network";
    return base::NewError(via_.err);
  }
  if (!dev->ShareNet) {
    via_.err = notSharing(dev->Name);
    return base::NewError(via_.err);
  }
  base::Time now = clock_->Now();
  if (!cfg_.SkipNetcfg) {
    auto route = net_->BestRoute(ctx_, kViaRouteProbe);
    if (!route || route->IfIndex == 0) {
      // Without a way out beside the tunnel the tunnel's own packets would
      // be routed into it: wait for the network instead.
      via_.err = "no route to the internet over this PC's own connection";
      via_.retry = now.Add(kViaRetry);
      return base::NewError(via_.err);
    }
    if (bind) {
      if (auto err = bind->BindToInterface(route->IfIndex)) {
        cfg_.logf("use network: pin socket to interface {}: {}", route->IfIndex, err);
      } else {
        via_.pinned = true;
      }
    }
    netcfg::ViaConfig v{.Interface = ifname, .DNS = {}, .Via = *route};
    for (auto d : kViaDNS) v.DNS.push_back(*base::ParseAddr(d));
    if (auto err = net_->ApplyVia(ctx_, v)) {
      if (via_.pinned && bind) (void)bind->BindToInterface(0);
      via_.pinned = false;
      via_.err = userText(err);
      via_.retry = now.Add(kViaRetry);
      return err;
    }
    via_.cfg = v;
    // The control server is reached over this PC's own connection: a device
    // that stops sharing drops what it would forward, and the poll that
    // tells of it must still get through.
    auto physical = netcfg::SystemInterfaces().NameOf(route->IfIndex);
    renewControlClient(physical ? *physical : std::string());
  }
  via_.active = true;
  via_.since = now;
  via_.err.clear();
  auto wg = peerWG(*dev);
  via_.counters.start(wg ? wg->RxBytes : 0, wg ? wg->TxBytes : 0);
  cfg_.logf("use network: internet traffic now goes through {} ({})", dev->Name, dev->IP);
  return {};
}

void Daemon::viaDownLocked() {
  if (!via_.active) return;
  std::shared_ptr<magic::Bind> bind;
  {
    std::lock_guard lock(mu_);
    bind = bind_;
  }
  if (!cfg_.SkipNetcfg) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kViaCleanup);
    if (auto err = net_->RemoveVia(ctx, via_.cfg)) cfg_.logf("use network: remove routes: {}", err);
    if (via_.pinned && bind) (void)bind->BindToInterface(0);
    renewControlClient();
  }
  via_.active = false;
  via_.pinned = false;
  cfg_.logf("use network: back to the normal internet connection");
}

void Daemon::viaMaintain(const State&) {
  std::lock_guard v(via_mu_);
  uint32_t id = 0;
  std::optional<control::Node> dev;
  bool up;
  {
    std::lock_guard lock(mu_);
    if (st_) {
      id = st_->Via;
      if (auto* n = findPeer(st_->Peers, id)) dev = *n;
    }
    up = eng_ != nullptr;
  }
  if (id == 0) {
    viaDownLocked();
    return;
  }
  // Back to this PC's own connection: the public address changes with it.
  auto drop = [&](std::string why) {
    viaDownLocked();
    via_.err = std::move(why);
    routeChanged();
  };
  if (!dev || !up) {
    if (via_.active) drop("the device is no longer on your network");
    return;
  }
  // A device that stopped sharing still answers handshakes, but drops
  // what it would have forwarded.
  if (!dev->ShareNet) {
    if (via_.active) drop(notSharing(dev->Name));
    return;
  }
  auto wg = peerWG(*dev);
  base::Time shook = wg ? wg->LastHandshake : base::Time();
  base::Time now = clock_->Now();
  if (via_.active) {
    if (now.Sub(via_.since) <= base::Duration(kViaSilence) || within(now, shook, kViaSilence)) {
      return;
    }
    cfg_.logf("use network: no handshake with {} for {}", dev->Name,
              base::FormatDuration(kViaSilence));
    drop(dev->Name + " is not answering; using the normal internet connection until it is back");
    via_.retry = now.Add(kViaRetry);
    return;
  }
  if (now.Before(via_.retry) || !within(now, shook, kViaSilence)) return;
  if (!viaUpLocked(State{})) routeChanged();
}

std::optional<ViaStatus> Daemon::viaStatus(const std::optional<State>& st) {
  if (!st || st->Via == 0) return std::nullopt;
  const control::Node* dev = findPeer(st->Peers, st->Via);
  std::optional<engine::PeerStatus> wg;
  if (dev) wg = peerWG(*dev);
  std::lock_guard v(via_mu_);
  ViaStatus s;
  s.Active = via_.active;
  s.Error = via_.err;
  if (!dev) {
    s.Device.ID = st->Via;
    s.Device.Name = "device " + std::to_string(st->Via);
    return s;
  }
  s.Device = *dev;
  if (wg) {
    s.LastHandshake = wg->LastHandshake;
    s.Connected = !wg->LastHandshake.IsZero() &&
                  clock_->Now().Sub(wg->LastHandshake) < base::Duration(kViaSilence);
  }
  if (via_.active) {
    s.Since = via_.since;
    if (wg) std::tie(s.RxBytes, s.TxBytes) = via_.counters.read(wg->RxBytes, wg->TxBytes);
  }
  return s;
}

}  // namespace zarkel::client
