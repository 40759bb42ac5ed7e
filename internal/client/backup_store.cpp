// Keeping other devices' backups: the setting, the store service on the
// private address (port 41822), who may read and write, and the service's
// connections into the private network.
#include <algorithm>
#include <chrono>

#include "internal/backup/store_client.h"
#include "internal/backup/store_server.h"
#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/client/backup.h"
#include "internal/client/daemon.h"

namespace zarkel::client {

namespace {

using std::chrono::seconds;

// Bounds for the wait between attempts to listen. The wait doubles after a failed attempt while it
// is still below the cap, giving 2, 4, 8, 16 and then 32 seconds.
constexpr base::Duration kFirstPause = seconds(2);
constexpr base::Duration kPauseCap = seconds(30);
constexpr base::Duration kHeaderTimeout = seconds(30);
constexpr base::Duration kShutdownGrace = seconds(3);
constexpr base::Duration kDialTimeout = seconds(10);

}  // namespace

// Both fields change under one lock, so state() cannot pair a new listening flag with the error of
// an earlier attempt.
void bkStore::set(bool listening, std::string err) {
  std::lock_guard lock(mu_);
  listening_ = listening;
  err_ = std::move(err);
}

std::pair<bool, std::string> bkStore::state() {
  std::lock_guard lock(mu_);
  return {listening_, err_};
}

// Works in three steps: copy the state under mu_, check the folder with no lock held because that
// touches the disk, then lock again to store. Switching off skips the folder checks and stores the
// trimmed path as given.
base::Error Daemon::SetBackupStore(const base::Context&, bool enabled, std::string folder,
                                   int64_t lock_days) {
  bool up;
  std::optional<State> st;
  std::string node_ip;
  {
    std::lock_guard lock(mu_);
    // Without an engine the setting is only saved; a later startBackupStore call picks it up.
    up = eng_ != nullptr;
    st = st_;
    if (st_) node_ip = st_->NodeIP;
  }
  if (!st) return errNotLoggedIn;
  folder = std::string(base::TrimSpace(folder));
  if (enabled) {
    if (st->Anonymous) return errLoginRequired;
    if (folder.empty()) folder = defaultStorePath();
    folder = cleanPath(folder);
    if (!folder.starts_with('/')) {
      return base::NewError(
          "the backup folder must be a full path, such as D:\\VELDOR Vrin Backups");
    }
    if (auto err = base::MkdirAll(folder, 0700)) {
      return base::WrapAs(err, fmt::format("cannot create {}: {}", folder, err));
    }
    if (auto err = writeCheck(folder)) return err;
  }
  {
    // The setting and the service change together: a start that follows
    // reads the setting again under the same lock.
    std::lock_guard set(bk_->storeSetMu);
    std::lock_guard lock(mu_);
    // mu_ was free during the folder checks, so a logout or another login may have happened; the
    // setting must not land in a different identity's state.
    if (!st_ || !sameIdentity(*st_, *st)) return errNotLoggedIn;
    StoreSettings before = st_->BackupStore;
    // The lock is kept within -1 to 365 days: 400 becomes 365, -5 becomes -1, and 0 stays 0.
    st_->BackupStore = {enabled, folder, std::clamp<int64_t>(lock_days, -1, 365)};
    // If saving fails, the old setting returns, so memory does not run ahead of the state file.
    if (auto err = st_->Save(cfg_.StateDir)) {
      st_->BackupStore = before;
      return err;
    }
  }
  // Also needed when the store stays enabled: startBackupStore returns early while a service
  // exists, so a new folder or lock would not take effect.
  stopBackupStore();  // takes storeSetMu
  if (enabled && up) {
    if (auto ip = base::ParseAddr(node_ip)) startBackupStore(*ip);
  }
  return {};
}

// Does nothing when the setting is off or a service already exists. It returns before the thread
// has a listener; success or failure shows up later through bkStore::state().
void Daemon::startBackupStore(const base::Addr& node_addr) {
  std::lock_guard set(bk_->storeSetMu);
  StoreSettings settings;
  {
    std::lock_guard lock(mu_);
    if (!st_ || !st_->BackupStore.Enabled) return;
    settings = st_->BackupStore;
  }
  std::lock_guard lock(bk_->mu);
  if (bk_->store) return;
  // Derived from ctx_, so the thread ends with the daemon's context as well as through
  // stopBackupStore.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto s = std::make_shared<bkStore>();
  s->cancel = cancel;
  s->root = settings.Path;
  s->lockDays = storeLockDays(settings);
  auto server = std::make_shared<backup::Server>(
      settings.Path,
      [this](const base::ServerRequest& req, uint32_t id) { return authorizeStore(req, id); },
      *clock_);
  base::Duration lock_period = storeLock(settings);
  server->SetLock(lock_period);
  bk_->store = s;
  std::string address = base::JoinHostPort(node_addr.String(), backup::kStorePort);
  // Each round opens a listener, serves until it ends, and pauses before trying again. The backup
  // server is shared by the rounds, while the HTTP server is new each time.
  s->task = std::thread([this, ctx, s, server, address] {
    base::Duration pause = kFirstPause;
    while (!ctx.Done()) {
      auto ln = vrinListen(address);
      if (!ln) {
        s->set(false, ln.error().Message());
        if (!clock_->Sleep(ctx, pause)) return;
        if (pause < kPauseCap) pause *= 2;
        continue;
      }
      s->set(true, "");
      // Read now, because the listener is moved into http.Start below and the address is still
      // needed for the later log line.
      std::string at = (*ln)->Addr();
      cfg_.logf("backup store: keeping other devices' backups in {}, listening on {}, locked for "
                "{} days",
                s->root, at, s->lockDays);
      base::HTTPServerOptions hopts;
      hopts.header_timeout = kHeaderTimeout;
      hopts.logf = cfg_.Logf;
      base::HTTPServer http(server->Handler(), hopts);
      if (auto err = http.Start(std::move(*ln))) {
        s->set(false, err.Message());
        if (!clock_->Sleep(ctx, pause)) return;
        continue;
      }
      // Serve until the service ends or the listener fails under the server.
      {
        // Two events end this wait: cancelling ctx, the parent, or the HTTP server finishing by
        // itself, which the hook turns into a stop.
        auto [serving, stop] = base::WithCancel(ctx);
        auto hook = http.Done().OnCancel([stop = stop] { stop(); });
        serving.Wait();
      }
      http.Shutdown(kShutdownGrace);
      // A requested stop clears the error, while a listener that failed leaves its reason for the
      // view and goes round again.
      if (ctx.Done()) {
        s->set(false, "");
        return;
      }
      base::Error ended = http.Done().Err();
      s->set(false, ended.Message());
      cfg_.logf("backup store: serving on {} ended: {}; listening again in {}", at, ended,
                base::FormatDuration(pause));
      if (!clock_->Sleep(ctx, pause)) return;
    }
  });
}

// Returns once the thread has ended. storeSetMu is held throughout, so a new start cannot overlap
// the old service. Callers must not hold mu_, since requests still being served take it in
// authorizeStore.
void Daemon::stopBackupStore() {
  std::lock_guard set(bk_->storeSetMu);
  std::shared_ptr<bkStore> s;
  {
    std::lock_guard lock(bk_->mu);
    s = std::exchange(bk_->store, nullptr);
  }
  if (!s) return;
  // Must come before the join, as the thread loops until its context is cancelled.
  s->cancel();
  if (s->task.joinable()) s->task.join();
}

// A device of the network is known by its private address; with a source
// id only that device itself is allowed.
backup::Caller Daemon::authorizeStore(const base::ServerRequest& req, uint32_t source) {
  // An address that cannot be parsed gets the default Caller, which is not allowed.
  auto hp = base::SplitHostPort(req.remote_addr);
  if (!hp) return {};
  auto ip = base::ParseAddr(hp->first);
  if (!ip) return {};
  std::string text = base::AddrPort{*ip, hp->second}.Unmap().addr.String();
  // Asked on every request of the store: looked up in place, not copied.
  std::lock_guard lock(mu_);
  for (const auto& p : peers_) {
    if (p.IP != text) continue;
    // Source 0 admits any known peer. Otherwise the ids must agree: peer 5 asking for source 6 is
    // refused.
    if (source != 0 && source != p.ID) return {};
    return {p.Name, true};
  }
  return {};
}

base::Result<std::unique_ptr<base::Listener>> Daemon::vrinListen(std::string_view address) {
  if (cfg_.VrinListen) return cfg_.VrinListen(address);
  return base::ListenTCP(address);
}

// The dial timeout covers only the built-in TCP connect; a configured VrinDial receives the
// caller's context unchanged.
base::Result<base::UniqueFD> Daemon::vrinDial(const base::Context& ctx, std::string_view address) {
  if (cfg_.VrinDial) return cfg_.VrinDial(ctx, address);
  auto [dctx, cancel] = base::WithTimeout(ctx, kDialTimeout);
  auto fd = base::DialTCP(dctx, address);
  if (!fd) return std::unexpected(fd.error());
  return base::UniqueFD(*fd);
}

// Built on first use and then shared, so callers reuse the same idle connections. bk_->mu keeps
// two first callers from each making one.
std::shared_ptr<const base::HTTPClient> Daemon::storeHTTP() {
  std::lock_guard lock(bk_->mu);
  if (!bk_->http) {
    base::HTTPClientOptions opts{.header_timeout = backup::kStoreAnswerTimeout,
                                 .idle_timeout = backup::kStoreIdleTimeout,
                                 .max_idle = backup::kStoreConnections};
    if (cfg_.VrinDial) {
      opts.dial = [this](const base::Context& ctx,
                         const std::string& address) -> base::Result<int> {
        auto fd = vrinDial(ctx, address);
        if (!fd) return std::unexpected(fd.error());
        // Release hands the descriptor over to the client; otherwise UniqueFD would close it on
        // return.
        return fd->Release();
      };
    } else {
      // vrinDial's plain TCP connect, made by the client itself: no relay
      // between it and the connection.
      opts.connect_timeout = kDialTimeout;
    }
    bk_->http = std::make_shared<base::HTTPClient>(opts);
  }
  return bk_->http;
}

}  // namespace zarkel::client
