// Public servers: this device's internet traffic through a second WireGuard
// tunnel (the uplink) to one of the service's exit locations. The choice is
// the State's exit; the uplink comes up with the network, goes down with
// it, and a watchdog run after every poll rebuilds it when it fails or goes
// silent.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/client/daemon.h"
#include "internal/magic/magic.h"
#include "internal/wg/bind_std.h"

namespace zarkel::client {

namespace {

using namespace std::chrono_literals;

constexpr auto kExitConnectTimeout = 30s;
constexpr auto kExitRetry = 60s;
constexpr auto kExitSilence = 180s;
constexpr int kExitMTU = 1420;
constexpr auto kExitKeepalive = 25s;
// Removing routes at teardown must work after the daemon's context ended.
constexpr auto kExitCleanup = 10s;

// An internet address whose route shows where internet traffic goes; only
// the routing table is asked, nothing is sent to it.
const base::Addr kInternetProbe = base::Addr::V4({1, 1, 1, 1});

}  // namespace

base::Time exitTunnel::lastHandshake() const {
  auto stats = eng->Status();
  if (!stats) return {};
  auto it = stats->find(peer);
  return it == stats->end() ? base::Time() : it->second.LastHandshake;
}

std::string Daemon::uplinkRefusal() const {
  if (cfg_.TUNFactory && !cfg_.UplinkTUNFactory) {
    return "public servers need the system's own tunnel; this service runs on a userspace "
           "network";
  }
  return {};
}

base::Result<std::vector<control::Exit>> Daemon::Exits(const base::Context& ctx) {
  std::optional<State> st;
  std::shared_ptr<const control::Client> api;
  {
    std::lock_guard lock(mu_);
    st = st_;
    api = api_;
  }
  if (!st || !api) return std::unexpected(errNotLoggedIn);
  auto op = operation(ctx);
  auto list = api->Exits(op.ctx, st->NodeToken);
  if (!list) return std::unexpected(list.error());
  return std::move(list->Exits);
}

base::Error Daemon::SetExit(const base::Context& ctx, int64_t id, std::string_view country_code,
                            std::string_view city) {
  std::lock_guard life(life_);
  auto op = operation(ctx);
  bool up;
  uint32_t via;
  {
    std::lock_guard lock(mu_);
    if (!st_) return errNotLoggedIn;
    up = eng_ != nullptr;
    via = st_->Via;
  }
  if (id != 0) {
    if (std::string why = uplinkRefusal(); !why.empty()) return base::NewError(why);
  }
  {
    std::lock_guard exit(exit_mu_);
    exitDownLocked();
    {
      std::lock_guard lock(mu_);
      st_->Exit = control::Exit{id, std::string(country_code), std::string(city)};
    }
    exit_.err.clear();
    exit_.retry = base::Time();
  }
  if (id != 0 && via != 0) {
    {
      std::lock_guard v(via_mu_);
      viaDownLocked();
      {
        std::lock_guard lock(mu_);
        st_->Via = 0;
      }
      via_.err.clear();
    }
    // The former via device loses its default route.
    if (up) (void)reapplyPeers();
  }
  {
    std::lock_guard lock(mu_);
    if (auto err = st_->Save(cfg_.StateDir)) cfg_.logf("save state: {}", err);
  }

  base::Error result;
  if (id != 0 && up) {
    std::lock_guard exit(exit_mu_);
    std::optional<State> st;
    {
      std::lock_guard lock(mu_);
      st = st_;
    }
    result = exitUpLocked(op.ctx, *st);
  } else if (id != 0) {
    // The whole network comes up, and the public server with it; no feature
    // lock may be held here, as the sync loop it joins takes them.
    result = upLocked();
    if (!result) {
      std::lock_guard exit(exit_mu_);
      if (!exit_.err.empty()) result = base::NewError(exit_.err);
    }
  }
  routeChanged();
  return result;
}

base::Error Daemon::exitUpLocked(const base::Context& ctx, const State&) {
  auto outcome = [this](base::Error err) {
    if (err) {
      exit_.err = userText(err);
      exit_.retry = clock_->Now().Add(kExitRetry);
    } else {
      exit_.err.clear();
      exit_.retry = base::Time();
    }
    return err;
  };
  if (exit_.tunnel) return outcome({});
  // The choice as it is now: a watchdog that read the State before a change
  // must not connect the location chosen before it.
  std::shared_ptr<const control::Client> api;
  std::string token;
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    api = api_;
    if (st_) {
      token = st_->NodeToken;
      id = st_->Exit.ID;
    }
  }
  if (!api) return outcome(errNotLoggedIn);
  if (id == 0) return {};
  if (std::string why = uplinkRefusal(); !why.empty()) return outcome(base::NewError(why));

  auto [cctx, cancel] = base::WithTimeout(ctx, kExitConnectTimeout);
  auto x = api->ExitConnect(cctx, token, id);
  cancel();
  if (!x) return outcome(x.error());
  auto t = buildExit(*x);
  if (!t) return outcome(t.error());
  exit_.tunnel = std::move(*t);
  cfg_.logf("public server: {}, {} via {} on {}", x->Exit.City, x->Exit.CountryCode,
            exit_.tunnel->endpoint, exit_.tunnel->ifname);
  return outcome({});
}

base::Result<exitTunnel> Daemon::buildExit(const control::ExitConfig& x) {
  auto fail = [](const char* text) { return std::unexpected(base::NewError(text)); };
  auto key = keys::ParsePrivateKey(x.PrivateKey);
  if (!key) return fail("public server: the private key is unusable");
  auto server = keys::ParsePublicKey(x.PeerPublicKey);
  if (!server) return fail("public server: the server key is unusable");
  std::string psk;
  if (!x.PresharedKey.empty()) {
    // Standard base64 of exactly 32 bytes, as a key is.
    auto bytes = keys::ParsePublicKey(x.PresharedKey);
    if (!bytes) return fail("public server: the preshared key is unusable");
    psk = bytes->Hex();
  }
  std::optional<base::Prefix> addr;
  for (const auto& a : x.Addresses) {
    auto p = base::ParsePrefix(a);
    if (p && p->Address().Is4()) {
      addr = *p;
      break;
    }
  }
  if (!addr) return fail("public server: no IPv4 address in the configuration");
  auto endpoint = resolveUDP(x.Endpoint);
  if (!endpoint) {
    return std::unexpected(base::WrapAs(
        endpoint.error(),
        fmt::format("public server: endpoint {}: {}", base::Quote(x.Endpoint), endpoint.error())));
  }
  std::vector<base::Prefix> allowed;
  for (const auto& a : x.AllowedIPs) {
    if (auto p = base::ParsePrefix(a)) allowed.push_back(*p);
  }
  if (allowed.empty()) {
    allowed = {base::Prefix(base::Addr::V4({0, 0, 0, 0}), 0), base::Prefix(base::Addr::V6({}), 0)};
  }
  std::vector<base::Addr> dns;
  for (const auto& d : x.DNS) {
    if (auto a = base::ParseAddr(d)) dns.push_back(*a);
  }
  netcfg::Route route;
  if (!cfg_.SkipNetcfg) {
    auto r = net_->BestRoute(ctx_, endpoint->addr);
    if (!r) return std::unexpected(base::Wrap(r.error(), "public server"));
    route = *r;
  }
  int mtu = x.MTU > 0 ? static_cast<int>(x.MTU) : kExitMTU;

  auto tun = cfg_.UplinkTUNFactory ? cfg_.UplinkTUNFactory(addr->String(), mtu)
                                   : engine::NewSystemTUN("utun", mtu);
  if (!tun) return std::unexpected(base::Wrap(tun.error(), "public server: create tun"));
  // The uplink's sockets are pinned to the physical interface towards the
  // server: whatever routes come and go, its own packets never loop into
  // the tunnel they carry.
  wg::StdBind::SocketHook pin;
  if (route.IfIndex != 0) {
    pin = [index = route.IfIndex](int fd) { return magic::PinToInterface(fd, index); };
  }
  auto made = engine::Engine::New(*key, std::make_shared<wg::StdBind>(std::move(pin)),
                                  tun->device, cfg_.Verbose);
  if (!made) {
    (void)tun->device->Close();
    return std::unexpected(made.error());
  }
  std::shared_ptr<engine::Engine> eng = std::move(*made);
  if (auto err = eng->Up()) {
    eng->Close();
    return std::unexpected(base::Wrap(err, "public server: bring up device"));
  }
  if (auto err =
          eng->SetUplink(*server, psk, endpoint->addr, endpoint->port, kExitKeepalive, allowed)) {
    eng->Close();
    return std::unexpected(err);
  }

  exitTunnel t;
  t.loc = x.Exit;
  t.eng = eng;
  t.peer = *server;
  t.ifname = tun->name;
  t.endpoint = endpoint->String();
  t.since = clock_->Now();
  t.net = netcfg::ExitConfig{.Interface = tun->name,
                             .Addr = *addr,
                             .DNS = dns,
                             .MTU = mtu,
                             .Endpoint = endpoint->addr,
                             .Via = route};
  if (!cfg_.SkipNetcfg) {
    auto undo = [&](base::Error err, std::string_view what) {
      auto [cctx, cancel] = base::WithTimeout(base::Context::Background(), kExitCleanup);
      (void)net_->RemoveExit(cctx, t.net);
      eng->Close();
      return std::unexpected(base::WrapAs(err, fmt::format("public server: {}: {}", what, err)));
    };
    if (auto err = net_->ApplyExit(ctx_, t.net)) {
      return undo(err, fmt::format("configure {}", tun->name));
    }
    // Another program's routes (a VPN of its own, a more specific default
    // route) can still win: then "connected" would be shown while traffic
    // bypasses the uplink.
    auto r = net_->BestRoute(ctx_, kInternetProbe);
    auto index = netcfg::SystemInterfaces().IndexOf(tun->name);
    if (!r || !index || r->IfIndex != *index) {
      return undo(base::NewError("another route takes precedence"),
                  fmt::format("internet traffic does not go through {}", tun->name));
    }
    t.routed = true;
    renewControlClient();
  }
  return t;
}

void Daemon::exitDownLocked() {
  if (!exit_.tunnel) return;
  exitTunnel t = std::move(*exit_.tunnel);
  exit_.tunnel.reset();
  if (t.routed) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kExitCleanup);
    if (auto err = net_->RemoveExit(ctx, t.net)) cfg_.logf("public server: remove route: {}", err);
    renewControlClient();
  }
  t.eng->Close();
  cfg_.logf("public server: down");
}

void Daemon::exitMaintain(const base::Context& ctx, const State& st) {
  std::lock_guard exit(exit_mu_);
  {
    std::lock_guard lock(mu_);
    if (!st_ || st_->Exit.ID == 0) return;
  }
  base::Time now = clock_->Now();
  bool removed = false;
  if (exit_.tunnel) {
    base::Time shook = exit_.tunnel->lastHandshake();
    bool silent = shook.IsZero() || now.Sub(shook) > kExitSilence;
    if (now.Sub(exit_.tunnel->since) <= kExitSilence || !silent) return;
    cfg_.logf("public server: no handshake for {}; reconnecting",
              base::FormatDuration(kExitSilence));
    exitDownLocked();
    removed = true;
    exit_.retry = base::Time();
  }
  if (now.Before(exit_.retry)) return;
  base::Error err = exitUpLocked(ctx, st);
  if (err) cfg_.logf("public server: {}", err);
  // The internet traffic takes another way now: the public address shown
  // must not wait for the next stale-address poll.
  if (!err || removed) routeChanged();
}

bool Daemon::exitRunning() {
  std::lock_guard exit(exit_mu_);
  return exit_.tunnel.has_value();
}

std::optional<ExitStatus> Daemon::exitStatus(const std::optional<State>& st) {
  if (!st || st->Exit.ID == 0) return std::nullopt;
  std::lock_guard exit(exit_mu_);
  ExitStatus s;
  s.Location = st->Exit;
  s.Error = exit_.err;
  if (!exit_.tunnel) return s;
  const exitTunnel& t = *exit_.tunnel;
  s.Location = t.loc;
  s.Running = true;
  s.Since = t.since;
  s.Endpoint = t.endpoint;
  if (auto stats = t.eng->Status()) {
    if (auto it = stats->find(t.peer); it != stats->end()) {
      s.LastHandshake = it->second.LastHandshake;
      s.RxBytes = it->second.RxBytes;
      s.TxBytes = it->second.TxBytes;
      s.Connected = !s.LastHandshake.IsZero() &&
                    clock_->Now().Sub(s.LastHandshake) < base::Duration(kExitSilence);
    }
  }
  return s;
}

}  // namespace zarkel::client
