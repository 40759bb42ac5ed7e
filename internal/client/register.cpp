// Registration with the control server: the package functions that turn a
// State into a registered one and save it, and the daemon's login, logout
// and account-less registration loop around them.

#include <chrono>
#include <string>
#include <utility>

#include "internal/base/text.h"
#include "internal/client/daemon.h"
#include "version.h"

// The build's own default control server (CMake cache ZARKEL_DEFAULT_SERVER_URL).
#ifndef ZARKEL_DEFAULT_SERVER_URL
#error "ZARKEL_DEFAULT_SERVER_URL is set by internal/client/CMakeLists.txt"
#endif

namespace zarkel::client {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBuiltinServerURL = ZARKEL_DEFAULT_SERVER_URL;
constexpr auto kAnonTryTimeout = 30s;
constexpr auto kAnonFirstRetry = 5s;
constexpr auto kAnonDoubleBelow = 300s;

// The server URL as the control client uses it (trailing "/" removed), so
// that "https://a/" and "https://a" count as one server.
std::string_view serverKey(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// A node token is a credential of the server that issued it: before a State
// registered with one server registers with another, everything that server
// gave it goes. The device key stays, so the device keeps its key pair.
void moveToServer(State& st, const std::string& url) {
  if (url.empty() || st.ServerURL.empty() || serverKey(url) == serverKey(st.ServerURL)) return;
  st.Email.clear();
  st.NodeToken.clear();
  st.NodeID = 0;
  st.NodeIP.clear();
  st.NetworkID = 0;
  st.NetworkName.clear();
  st.NetworkCIDR.clear();
  st.RelayAddr.clear();
  st.RelayToken.clear();
  st.PollSeconds = 0;
  st.Peers.clear();
  st.Anonymous = false;
  st.VrinID.clear();
  // Node ids and escrowed keys belong to the old server too: a via or a
  // public server id would name whatever node has that id on the new one.
  st.Backup.KeyEscrowed = false;
  st.Backup.Target = 0;
  st.Via = 0;
  st.Exit = {};
  st.RemoteUnattended.clear();
}

// The State of the state folder, or a new one when there is none that reads.
State loadOrNew(const std::string& dir) {
  auto st = LoadState(dir);
  return st ? std::move(*st) : State{};
}

control::RegisterRequest requestFor(const State& st, const keys::PrivateKey& key) {
  control::RegisterRequest req;
  req.DeviceName = st.DeviceName;
  req.PublicKey = key.Public().String();
  req.OS = std::string(control::kOS);
  req.Version = std::string(zarkel::Version);
  return req;
}

// What survives a logout that keeps the device registered without an
// account, and a re-registration after the device left its account.
State accountlessBase(const State& old) {
  State st;
  st.ServerURL = old.ServerURL;
  st.DeviceName = old.DeviceName;
  st.PrivateKey = old.PrivateKey;
  st.Update = old.Update;
  return st;
}

// Login without saving: the daemon installs and saves the result in one
// step under its lock.
base::Result<State> loginUnsaved(const base::Context& ctx, const Config& cfg) {
  State st = loadOrNew(cfg.StateDir);
  moveToServer(st, cfg.ServerURL);
  if (!cfg.ServerURL.empty()) st.ServerURL = cfg.ServerURL;
  if (!cfg.Email.empty()) st.Email = cfg.Email;
  if (!cfg.DeviceName.empty()) st.DeviceName = cfg.DeviceName;

  bool account = !cfg.Email.empty() && !cfg.Password.empty();
  bool token = !cfg.NodeToken.empty();
  if (st.ServerURL.empty() || (!account && !token)) {
    return std::unexpected(
        base::NewError("a server URL and an e-mail with a password are required to log in"));
  }
  if (st.DeviceName.empty()) st.DeviceName = hostnameOr();
  auto key = st.EnsureKey();
  if (!key) return std::unexpected(key.error());

  auto api = control::NewClient(st.ServerURL);
  control::RegisterRequest req = requestFor(st, *key);
  if (account) {
    req.Email = cfg.Email;
    req.Password = cfg.Password;
    req.NodeToken = st.NodeToken;
  } else {
    req.NodeToken = cfg.NodeToken;
  }
  auto answer = api->Register(ctx, req);
  if (!answer) return std::unexpected(answer.error());

  applyRegister(st, *answer, false);
  return st;
}

// RegisterAnonymous without saving.
base::Result<State> registerAnonymousUnsaved(const base::Context& ctx, std::optional<State> state,
                                             const Config& cfg) {
  State st = state ? std::move(*state) : loadOrNew(cfg.StateDir);
  moveToServer(st, cfg.ServerURL);
  if (!cfg.ServerURL.empty()) st.ServerURL = cfg.ServerURL;
  if (st.ServerURL.empty())
    return std::unexpected(base::NewError("no control server to register with"));
  if (!cfg.DeviceName.empty()) st.DeviceName = cfg.DeviceName;
  if (st.DeviceName.empty()) st.DeviceName = hostnameOr();

  auto api = control::NewClient(st.ServerURL);
  for (int attempt = 0; attempt < 2; attempt++) {
    auto key = st.EnsureKey();
    if (!key) return std::unexpected(key.error());
    control::RegisterRequest req = requestFor(st, *key);
    req.Anonymous = true;
    // A token from an account registration would sign the device back into
    // that account; only an account-less one is sent along.
    if (st.Anonymous) req.NodeToken = st.NodeToken;

    auto answer = api->Register(ctx, req);
    if (answer) {
      applyRegister(st, *answer, true);
      return st;
    }
    const base::Error& err = answer.error();
    if (base::Is(err, control::ErrUnauthorized) && !req.NodeToken.empty()) {
      st.Anonymous = false;  // the server forgot the device: register afresh
    } else if (auto* status = base::As<control::StatusError>(err); status && status->Code == 409) {
      st.PrivateKey.clear();  // the key is taken: make another
    } else {
      return std::unexpected(err);
    }
  }
  return std::unexpected(base::NewError("could not register this PC"));
}

base::Result<State> saved(base::Result<State> st, const std::string& dir) {
  if (!st) return st;
  if (auto err = st->Save(dir)) return std::unexpected(err);
  return st;
}

}  // namespace

base::Result<State> Login(const base::Context& ctx, const Config& cfg) {
  return saved(loginUnsaved(ctx, cfg), cfg.StateDir);
}

base::Result<State> RegisterAnonymous(const base::Context& ctx, std::optional<State> state,
                                      const Config& cfg) {
  return saved(registerAnonymousUnsaved(ctx, std::move(state), cfg), cfg.StateDir);
}

base::Error Daemon::install(State st) {
  std::lock_guard lock(mu_);
  if (auto err = st.Save(cfg_.StateDir)) return err;
  api_ = control::NewClient(st.ServerURL);
  st_ = std::move(st);
  return {};
}

void applyRegister(State& st, const control::RegisterResponse& r, bool accountless) {
  st.NodeToken = r.NodeToken;
  if (!r.Email.empty()) st.Email = r.Email;
  st.Anonymous = accountless;
  if (accountless) st.Email.clear();
  if (!r.Node.VrinID.empty()) st.VrinID = r.Node.VrinID;
  st.NodeID = r.Node.ID;
  st.NodeIP = r.Node.IP;
  st.NetworkID = r.Network.ID;
  st.NetworkName = r.Network.Name;
  st.NetworkCIDR = r.Network.CIDR;
  st.RelayAddr = r.Relay.Addr;
  st.RelayToken = r.Relay.Token;
  st.PollSeconds = r.PollSeconds;
  st.Peers = r.Peers;
}

std::string Daemon::defaultServerURL() {
  std::lock_guard lock(mu_);
  if (st_ && !st_->ServerURL.empty()) return st_->ServerURL;
  if (!cfg_.DefaultServerURL.empty()) return cfg_.DefaultServerURL;
  return std::string(kBuiltinServerURL);
}

void Daemon::anonLoop() {
  base::Duration delay{0};
  for (;;) {
    if (clock_->WaitFor(ctx_, delay) == base::WaitResult::Canceled) return;
    if (delay < kAnonFirstRetry) {
      delay = kAnonFirstRetry;
    } else if (delay < kAnonDoubleBelow) {
      delay *= 2;
    }

    std::unique_lock life(life_);
    if (ctx_.Done()) return;
    {
      std::lock_guard lock(mu_);
      if (st_) return;  // a login or another registration came first
    }
    Config cfg = cfg_;
    cfg.ServerURL = defaultServerURL();
    auto [ctx, cancel] = base::WithTimeout(ctx_, kAnonTryTimeout);
    auto st = registerAnonymousUnsaved(ctx, std::nullopt, cfg);
    cancel();
    base::Error err = st ? install(*st) : st.error();
    if (err) {
      life.unlock();
      cfg_.logf("vrin id: {}", err);
      continue;
    }
    std::string vrin_id = st->VrinID;
    cfg_.logf("this PC's Vrin ID is {}; nobody is logged in yet", control::FormatVrinID(vrin_id));
    if (auto err = upLocked()) cfg_.logf("up: {}", err);
    return;
  }
}

base::Error Daemon::Login(const base::Context& ctx, std::string_view server_url,
                          std::string_view email, std::string_view password,
                          std::string_view device_name) {
  Operation op = operation(ctx);
  std::lock_guard life(life_);
  bool was_up;
  {
    std::lock_guard lock(mu_);
    was_up = eng_ != nullptr;
  }
  downLocked();

  Config cfg = cfg_;
  cfg.ServerURL = std::string(server_url);
  cfg.Email = std::string(email);
  cfg.Password = std::string(password);
  cfg.DeviceName = std::string(device_name);
  auto st = loginUnsaved(op.ctx, cfg);
  base::Error err = st ? install(*st) : st.error();
  if (err) {
    // A mistyped password must not cost a working tunnel: the State held
    // before is still held, so the network comes back as it was.
    if (was_up) {
      if (auto up_err = upLocked()) cfg_.logf("up: {}", up_err);
    }
    setError(err);
    return err;
  }

  std::string name = st->DeviceName, network = st->NetworkName, ip = st->NodeIP;
  {
    std::lock_guard lock(mu_);
    last_error_.clear();
  }
  cfg_.logf("logged in as {} on {} ({})", base::Quote(name), base::Quote(network), ip);
  return upLocked();
}

base::Error Daemon::Logout(const base::Context& parent) {
  Operation op = operation(parent);
  const base::Context& ctx = op.ctx;
  std::lock_guard life(life_);
  endAllOut();
  // A backup or restore of the identity that leaves ends with it.
  CancelBackup();
  downLocked();

  std::optional<State> st;
  std::shared_ptr<const control::Client> api;
  {
    std::lock_guard lock(mu_);
    st = std::exchange(st_, std::nullopt);
    api = std::exchange(api_, nullptr);
    peers_.clear();
    last_error_.clear();
    sessions_.clear();
  }

  // Nobody is logged in on an account-less registration: nothing to leave.
  if (st && st->Anonymous) {
    {
      std::lock_guard lock(mu_);
      st_ = std::move(st);
      api_ = std::move(api);
    }
    return upLocked();
  }

  bool restart_anon = false;
  if (cfg_.Anonymous && st && api) {
    auto kept = api->LogoutAnonymous(ctx, st->NodeToken);
    if (kept && !kept->NodeToken.empty()) {
      State next = accountlessBase(*st);
      applyRegister(next, *kept, true);
      std::string vrin_id = next.VrinID;
      base::Error err;
      {
        std::lock_guard lock(mu_);
        err = next.Save(cfg_.StateDir);
        if (!err) {
          api_ = control::NewClient(next.ServerURL);
          st_ = std::move(next);
        }
      }
      if (!err) {
        cfg_.logf("logged out; this PC keeps Vrin ID {}", control::FormatVrinID(vrin_id));
        return upLocked();
      }
      cfg_.logf("logout: keeping this PC registered failed ({}); removing it", err);
      restart_anon = true;
    } else if (kept) {
      base::Error err = Delete(cfg_.StateDir);
      spawn([this] { anonLoop(); });
      return err;
    } else {
      cfg_.logf("logout: keeping this PC registered failed ({}); removing it", kept.error());
      restart_anon = true;
    }
  }

  base::Error result;
  if (st && api) result = api->Logout(ctx, st->NodeToken);
  base::Error deleted = Delete(cfg_.StateDir);
  if (!deleted) cfg_.logf("logged out");
  if (restart_anon) spawn([this] { anonLoop(); });
  return deleted ? deleted : result;
}

base::Error Daemon::reregister(const base::Context& ctx, const State& old) {
  Config cfg = cfg_;
  cfg.ServerURL = old.ServerURL;
  cfg.DeviceName = old.DeviceName;
  cfg.NodeToken = old.NodeToken;
  cfg.Email.clear();
  cfg.Password.clear();

  base::Result<State> got;
  if (old.Anonymous) {
    got = registerAnonymousUnsaved(ctx, std::nullopt, cfg);
  } else {
    got = loginUnsaved(ctx, cfg);
    if (!got && base::Is(got.error(), control::ErrUnauthorized) && cfg_.Anonymous) {
      cfg_.logf("this PC was removed from its account ({}); keeping a Vrin ID", got.error());
      got = registerAnonymousUnsaved(ctx, accountlessBase(old), cfg);
    }
  }
  if (!got) return got.error();

  State st = std::move(*got);
  bool restart =
      st.NodeID != old.NodeID || st.NodeIP != old.NodeIP || st.RelayToken != old.RelayToken;
  {
    // Held and saved in one step, carried-over settings included, so that no
    // other save of the held State (a rename) can come between them. The
    // settings are the held ones now, not those of the poll's snapshot: a
    // switch turned during the registration stays turned.
    std::lock_guard lock(mu_);
    const State& now = st_ ? *st_ : old;
    st.Exit = now.Exit;
    st.Backup = now.Backup;
    st.BackupStore = now.BackupStore;
    st.LastBackup = now.LastBackup;
    st.Via = now.Via;
    st.ShareOff = now.ShareOff;
    st.Update = now.Update;
    st.RemoteOn = now.RemoteOn;
    st.RemoteUnattended = now.RemoteUnattended;
    st.Services = now.Services;
    if (st.Anonymous && !now.Anonymous) {
      // Without an account there is no network to back up to or through.
      st.Backup = {};
      st.BackupStore = {};
      st.Via = 0;
      st.RemoteUnattended.clear();
    }
    if (auto err = st.Save(cfg_.StateDir)) return err;
    api_ = control::NewClient(st.ServerURL);
    st_ = st;
  }
  if (!restart) return applyPeers(st.Peers);

  cfg_.logf("identity changed (node {}, ip {}); restarting engine", st.NodeID, st.NodeIP);
  // Via and the public server ride on the tunnel: they go down with it and
  // come back on the new one.
  {
    std::lock_guard lock(via_mu_);
    viaDownLocked();
  }
  {
    std::lock_guard lock(exit_mu_);
    exitDownLocked();
  }
  teardown();
  if (auto err = bringUp(st)) {
    // The network is down now. This loop must not poll on without a tunnel
    // (and a later Up starts a loop of its own): end it. downLocked still
    // joins it.
    base::CancelFunc stop;
    {
      std::lock_guard lock(mu_);
      stop = up_cancel_;
    }
    stop();
    return err;
  }
  if (st.Via != 0) {
    std::lock_guard lock(via_mu_);
    if (auto err = viaUpLocked(st)) cfg_.logf("use network: {}", err);
  }
  if (st.Exit.ID != 0) {
    std::lock_guard lock(exit_mu_);
    if (auto err = exitUpLocked(ctx_, st)) cfg_.logf("public server: {}", err);
  }
  return {};
}

}  // namespace zarkel::client
