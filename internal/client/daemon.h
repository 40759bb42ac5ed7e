// The background service's core: one Daemon owns the State, the control
// client, the tunnel (engine, bind, sharing layer) and the tasks that keep
// them in step with the control server. The service program and the
// foreground `zarkel up` run the same daemon; the local API calls into it.
//
// Lock order: life_, then exit_mu_ or via_mu_ (never both), then mu_. mu_ is
// innermost and held only for short sections, never across a network call
// or a wait. The feature locks (backup, shared programs, remote desktop,
// antivirus, public address, update) are taken with no other daemon lock
// held. Every State field is read and written under mu_, and every Save of
// the held State runs under mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/restore.h"
#include "internal/backup/snapshot.h"
#include "internal/backup/store.h"
#include "internal/backup/store_server.h"
#include "internal/base/clock.h"
#include "internal/base/fd.h"
#include "internal/base/http.h"
#include "internal/base/http_server.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/client/antivirus.h"
#include "internal/client/config.h"
#include "internal/client/exit_via.h"
#include "internal/client/state.h"
#include "internal/client/status.h"
#include "internal/control/control.h"
#include "internal/control/records.h"
#include "internal/engine/engine.h"
#include "internal/engine/shared_tun.h"
#include "internal/magic/magic.h"
#include "internal/netcfg/netcfg.h"

namespace zarkel::antivirus {
class Engine;
}

namespace zarkel::client {

// Every operation that needs an identity (and, for server calls, a control
// client) fails with it when there is none; the local API tells it apart by
// identity. Its text names the login command with its server flag.
extern const base::Error errNotLoggedIn;

// The text shown to a user for an error: the control server's own text when
// the error is or wraps a StatusError with a non-empty text, else the
// error's text without a leading "control: unauthorized: ".
std::string userText(const base::Error& err);

// The body of POST /login.
struct LoginRequest {
  std::string ServerURL;
  std::string Email;
  std::string Password;  // secret: memory only
  std::string DeviceName;

  friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

// The body of POST /rename.
struct RenameRequest {
  std::string Name;
};

// The stack traces of the service's tasks as text, for GET /debug/stacks:
// the number of threads, then for every thread of this process a line with
// its id, name and state and its frames, innermost first, one a line with
// the function's name (where the program exports it). Symbol names need
// the executable linked with its symbols exported (ENABLE_EXPORTS).
std::string Stacks();

// Registers this device with an account (e-mail and password) or with a
// node token, and saves the result to state.json in cfg.StateDir. Takes no
// lock: it works on the State of the state folder (or a new one).
base::Result<State> Login(const base::Context& ctx, const Config& cfg);

// Registers this device without an account (state may be none: the State
// of the state folder, or a new one) and saves the result.
base::Result<State> RegisterAnonymous(const base::Context& ctx, std::optional<State> state,
                                      const Config& cfg);

// Copies a registration answer into the State; does not save.
void applyRegister(State& st, const control::RegisterResponse& r, bool accountless);

// The host name (osHostname), or "device" when the system gives an error
// or an empty name.
std::string hostnameOr();

// The system's host name with a trailing ".local" removed, and the
// system's error.
base::Result<std::string> osHostname();
// host without a trailing ".local" (exactly these lower-case letters).
std::string withoutLocal(std::string_view host);

// UDP address and port of "ip:port" or "host:port" (the system resolver);
// an IPv4-mapped IPv6 address becomes plain IPv4.
base::Result<base::AddrPort> resolveUDP(std::string_view text);

// True when a node of `now` has endpoints (joined with ",") that differ
// from those of the same node in `before` (a new node counts as having
// none before).
bool candidatesChanged(const std::vector<control::Node>& before,
                       const std::vector<control::Node>& now);

// Same length, and every node of `now` is in `before` with the same id,
// public key and IP (order does not matter).
bool samePeers(const std::vector<control::Node>& before, const std::vector<control::Node>& now);

// The guest peers of unexpired guest sessions that are not in `nodes`,
// each node id once, in session order; a guest whose address equals that
// of a node, of this device (self_ip) or of another guest is left out.
std::vector<control::Node> guests(const std::vector<control::Session>& sessions,
                                  const std::vector<control::Node>& nodes, base::Time now,
                                  std::string_view self_ip = {});
bool sameGuests(const std::vector<control::Node>& before, const std::vector<control::Node>& now);

// One peer of the status record: the node's keys, its path (empty while
// the network is down) and, when stats (may be null) hold its key, the
// engine's counters; connected while the last handshake is less than
// 180 s old at `now`.
PeerStatus peerStatus(const control::Node& node, std::string path, const engine::StatusMap* stats,
                      base::Time now);

// A failure of the control server or the way to it (5xx, 429, no
// connection, name resolution, TLS, a request time-out).
bool unreachable(const base::Error& err);

class LocalServer;  // local_server.h
class Mux;          // local_mux.h

// Shared programs (services.cpp): the feature's record and its parts.
struct SharedPrograms;
struct SvcListener;
struct SvcFlow;
std::shared_ptr<SharedPrograms> newSharedPrograms();

// Self-update (update.cpp, update_download.cpp): the updater's record.
struct UpdateFeature;
std::shared_ptr<UpdateFeature> newUpdateFeature();

// Backup (backup.h).
struct BackupFeature;
struct BackupView;
struct SourceView;
struct EntryView;
struct bkPlace;
struct bkJob;
struct bkInputs;
class holding;
std::shared_ptr<BackupFeature> newBackupFeature();
class Daemon;
class RemoteDesk;  // remote_desk.h
std::shared_ptr<RemoteDesk> newRemoteDesk(Daemon& d);

class Daemon {
 public:
  // A daemon holding `state` (none before the first login); starts
  // nothing. MTU 0 or less becomes 1280, an empty TUNName "utun"; with a
  // State a control client for its server is made.
  Daemon(std::optional<State> state, Config cfg);
  // Stop().
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the local API (when cfg.LocalAPI is set; a failure is only
  // logged), the watcher that stops the daemon when parent ends, the
  // feature loops, and with a State the network (the result is Up's).
  // Without one, waits idle (registering without an account when
  // cfg.Anonymous is set).
  base::Error Start(const base::Context& parent);
  // Brings the network up from the held State: errNotLoggedIn without
  // one, else bringUp's error (also recorded as the last error).
  base::Error Up();
  void Down();
  // Stops everything once: cancels the daemon context, Down, closes the
  // local API (2 s grace), then closes done. A concurrent second call waits
  // for the first; later calls return at once.
  void Stop();
  // Waits until Stop has finished.
  void Wait();

  Status GetStatus();
  base::Error Rename(const base::Context& ctx, std::string_view name);
  base::Error Login(const base::Context& ctx, std::string_view server_url, std::string_view email,
                    std::string_view password, std::string_view device_name);
  base::Error Logout(const base::Context& ctx);
  // The control server to use: the held State's, else the configured
  // default, else the built-in one.
  std::string defaultServerURL();

  // Polls the control server at once (a pending wake counts once).
  void wakeSync() { sync_wake_.Notify(); }

  // Public servers, another device's network, sharing this device's
  // connection (exit.cpp, via.cpp, share.cpp).
  base::Result<std::vector<control::Exit>> Exits(const base::Context& ctx);
  base::Error SetExit(const base::Context& ctx, int64_t id, std::string_view country_code,
                      std::string_view city);
  base::Error SetVia(const base::Context& ctx, uint32_t id);
  base::Error SetShare(bool on);
  // Backup: settings, runs, the store for other devices, browsing and
  // restoring (backup*.cpp).
  base::Error SetBackup(const base::Context& ctx, bool enabled, uint32_t target,
                        std::string local, std::vector<std::string> folders, std::string every);
  base::Error SetBackupStore(const base::Context& ctx, bool enabled, std::string folder,
                             int64_t lock_days);
  client::BackupView GetBackupView();
  base::Error AckBackupAlert();
  base::Error BackupNow();
  void CancelBackup();
  base::Result<std::vector<client::SourceView>> BackupSources(const base::Context& ctx);
  base::Result<std::vector<backup::Snapshot>> BackupSnapshots(const base::Context& ctx,
                                                              uint32_t source);
  base::Result<std::vector<client::EntryView>> BackupBrowse(const base::Context& ctx,
                                                            uint32_t source,
                                                            const std::string& snapshot,
                                                            const std::string& dir);
  base::Error StartRestore(const base::Context& ctx, uint32_t source, const std::string& snapshot,
                           std::vector<std::string> paths, std::string dest, bool scan);
  // A backup job or a restore runs.
  bool backupBusy();
  // The antivirus engine a checked restore uses, and the last antivirus
  // report whose findings a backup mentions (either may be empty).
  void SetBackupAntivirus(std::function<std::shared_ptr<antivirus::Engine>()> engine,
                          std::function<std::optional<control::AVReport>()> report);
  // Remote desktop: settings, sessions, views and viewers (remote_desk.h).
  RemoteDesk& remote() { return *rm_; }

  const Config& config() const { return cfg_; }
  // The daemon's clock (cfg.Clock, else the system clock).
  base::Clock& clock() const { return *clock_; }

  // Antivirus (antivirus.cpp, antivirus_routes.cpp).
  // The view now; starts a reading in the background when the report is
  // missing or older than a minute.
  AVView AntivirusView();
  // Reads the protection now (with automatic care) and returns the view.
  // The reading runs on the daemon's context with its own limit: ctx only
  // bounds how long the caller waits for it.
  AVView AntivirusCheck(const base::Context& ctx);
  // Starts an action for the user; the refusal when it cannot start.
  base::Error AntivirusRun(const std::string& kind, const std::string& path);
  void SetAntivirusAuto(bool on);
  // The four antivirus routes of the local API.
  void avRoutes(Mux& mux);

 private:
  friend class DaemonTest;  // unit tests reach into the private steps
  friend class BackupTest;

  // A context for one operation a caller asked for (a local API request):
  // it ends with the caller's context or with the daemon's, whichever
  // ends first, so that Stop never waits behind a login.
  struct Operation {
    base::Context ctx;
    base::CancelFunc cancel;
    base::CancelHook hook;
    ~Operation() { cancel(); }
  };
  Operation operation(const base::Context& ctx);

  base::Error upLocked();
  void downLocked();
  // Cancels the sync loop, if one was started, and joins its thread (also
  // one that already ended on its own); never called on that thread.
  void stopSyncLoop();
  base::Error bringUp(const State& st);
  void teardown();
  // Takes the network down after its engine ended on its own (the TUN
  // device or the bind failed for good), keeping why as the last error.
  // Does nothing when that engine is no longer the one running.
  void tunnelEnded(const std::weak_ptr<engine::Engine>& ended, const base::Error& why);
  // The same for the engine running now, which ended with why (holds life_).
  void endedDownLocked(const base::Error& why);
  base::Error applyPeers(const std::vector<control::Node>& nodes);

  // Registration and the sync loop.
  void anonLoop();
  void syncLoop(const base::Context& ctx);
  void sync(const base::Context& ctx);
  base::Error reregister(const base::Context& ctx, const State& old);
  // Saves st and, when that worked, holds it with a control client for its
  // server: one step under mu_.
  base::Error install(State st);
  void setError(const base::Error& err);
  void syncError(const base::Error& err);

  FileShareStatus fileShareStatus(const std::optional<State>& st);
  void syncFileShare(const std::optional<State>& st);

  // Calls into the features that run beside the tunnel. Those not built yet
  // do nothing and report zero values (feature_hooks.cpp).
  void backupLoop(const base::Context& ctx);
  void updateLoop(const base::Context& ctx);
  void avLoop(const base::Context& ctx);
  void startBackupStore(const base::Addr& node_addr);
  void stopBackupStore();
  void startRemote(const base::Addr& node_addr);
  void stopRemote();
  void startServices(const State& st, const base::Addr& node_addr);
  void stopServices();
  void applyRoutes(const std::vector<control::Node>& guest_nodes);
  void dropRoutes();
  std::vector<control::Session> mergeSessions(std::vector<control::Session> sessions);
  void endAllOut();
  std::optional<control::PINProof> pinProof();
  std::pair<std::optional<control::AVReport>, int64_t> avHeartbeat();
  void avCommand(const std::optional<control::AVCommand>& cmd);
  std::optional<control::BackupReport> backupReport(const State& st);
  base::Error escrowKey(const base::Context& ctx, const State& st,
                        std::shared_ptr<const control::Client> api);
  void noteLatest(const std::string& version);
  void routeChanged();
  // The public address last probed and when that probe ended (the zero
  // time before the first).
  std::pair<std::string, base::Time> internet();
  // One probe of the public address after delay (when above 0); dropped
  // when another probe runs. Each caller runs it as a task of its own.
  void refreshInternetIP(base::Duration delay);
  base::Error viaUpLocked(const State& st);
  void viaDownLocked();
  void viaMaintain(const State& st);
  base::Error exitUpLocked(const base::Context& ctx, const State& st);
  void exitDownLocked();
  void exitMaintain(const base::Context& ctx, const State& st);
  bool exitRunning();  // a public-server tunnel exists; takes exit_mu_
  std::optional<ExitStatus> exitStatus(const std::optional<State>& st);
  std::optional<ViaStatus> viaStatus(const std::optional<State>& st);
  ShareStatus shareStatus(const std::optional<State>& st);
  RemoteStatus remoteStatus(const std::optional<State>& st);
  std::optional<std::vector<ServiceStatus>> servicesStatus(const std::optional<State>& st);
  UpdateStatus updateStatus();

  // Antivirus (antivirus.cpp): the engine, readings, automatic care and
  // actions. avLoop, avHeartbeat and avCommand are declared above.
  friend class AVTest;
  std::shared_ptr<antivirus::Engine> avEngine();
  bool avSignedIn();
  avConf& avConfLocked();
  void avSaveLocked();
  void avPoke();
  void avCheck(const base::Context& ctx, bool care);
  bool avRead(const base::Context& ctx, const std::shared_ptr<antivirus::Engine>& engine,
              bool care);
  void avCare(base::Time now, const antivirus::Status& status);
  base::Error avStart(const std::string& kind, const std::string& path, const std::string& by);
  // Backup's private steps (backup*.cpp).
  bkInputs backupInputs();
  bool maybeBackup(const base::Context& ctx);
  void runBackup(const base::Context& ctx, const State& st, const bkPlace& place);
  base::Result<backup::Manifest> backupOnce(const base::Context& ctx, const State& st,
                                            std::shared_ptr<const backup::Manifest> parent,
                                            bkJob& job, const bkPlace& place);
  std::vector<std::string> backupThreats(const std::vector<std::string>& folders,
                                         base::Time parent_time);
  void setBackupResult(const State& st, BackupResult result);
  std::map<uint32_t, backup::Cipher> ciphers(const base::Context& ctx, const State& st);
  base::Result<backup::Cipher> cipherFor(const base::Context& ctx, const State& st,
                                         uint32_t node);
  void wakeBackup() { bk_wake_.Notify(); }
  base::Result<std::pair<State, bkPlace>> backupPlace();
  base::Result<std::unique_ptr<backup::Store>> placeStore(uint32_t source,
                                                          std::string_view device, bool create,
                                                          const bkPlace& place);
  base::Result<std::vector<backup::Source>> placeSources(const base::Context& ctx,
                                                         const bkPlace& place);
  base::Result<std::pair<std::shared_ptr<const backup::Manifest>, backup::Cipher>> manifest(
      const base::Context& ctx, const State& st, uint32_t source, const std::string& name,
      const bkPlace& place);
  base::Error scanRestore(const base::Context& ctx, antivirus::Engine& engine, holding& hold,
                          backup::RestoreResult& result, bkJob& job);
  backup::Caller authorizeStore(const base::ServerRequest& req, uint32_t source);
  base::Result<std::unique_ptr<base::Listener>> vrinListen(std::string_view address);
  base::Result<base::UniqueFD> vrinDial(const base::Context& ctx, std::string_view address);
  std::shared_ptr<const base::HTTPClient> storeHTTP();
  std::shared_ptr<BackupFeature> bk_ = newBackupFeature();

  // Starts fn on a thread; the threads of tasks that have ended are joined
  // first, so short tasks started again and again hold nothing. The rest
  // are joined by the destructor (after Stop). Tasks end with the daemon
  // context; Stop itself may run on one of them (the watcher), so it never
  // joins them.
  void spawn(std::function<void()> fn);

  // Public servers and another device's network (exit.cpp, via.cpp).
  friend class ExitViaTest;
  // One uplink from the control server's answer, configured and routed.
  base::Result<exitTunnel> buildExit(const control::ExitConfig& x);
  // Why a public server cannot run here; empty when it can.
  std::string uplinkRefusal() const;
  // applyPeers with the peer list as it is now, read under its lock.
  base::Error reapplyPeers();
  base::Error applyPeersLocked(const std::vector<control::Node>& nodes);  // holds apply_mu_
  // A control client without connections kept open: called after the
  // system's routes changed, as a kept connection may carry a source address
  // that no longer routes back here. Bound to interface when not empty.
  void renewControlClient(const std::string& interface = "");
  // The engine's entry for a device (test hook first).
  std::optional<engine::PeerStatus> peerWG(const control::Node& node);
  exitRecord exit_;  // guarded by exit_mu_
  viaRecord via_;    // guarded by via_mu_
  // Serialises applyPeers, so that a list read under it is never applied
  // after a newer one.
  std::mutex apply_mu_;
  // Set only by tests: the engine's entry for a device instead of the
  // engine's own (a handshake at a time of the fake clock).
  std::function<std::optional<engine::PeerStatus>(const control::Node&)> peer_wg_;

  Config cfg_;
  base::Clock* clock_;
  std::shared_ptr<netcfg::Network> net_;  // addresses, routes and DNS

  std::mutex life_;
  std::mutex mu_;
  // Guarded by mu_.
  std::optional<State> st_;
  std::shared_ptr<const control::Client> api_;
  // The tunnel: all set while the network is up, all unset while down.
  // Shared so that a status read that raced with teardown holds a closed
  // but living object.
  std::shared_ptr<engine::Engine> eng_;
  std::shared_ptr<magic::Bind> bind_;
  std::shared_ptr<engine::SharedTUN> share_;
  std::string ifname_;
  // Watches eng_ ending on its own; released by teardown before it closes
  // the engine.
  base::CancelHook eng_end_;
  // Held shared by whoever uses eng_ or bind_ outside the sync loop (the
  // status, applyPeers) from reading them under mu_ until done with them;
  // teardown takes it exclusively to close them, so nothing touches a
  // closed engine. Taken before mu_, never while a feature lock is wanted.
  std::shared_mutex tunnel_mu_;
  // Set only by tests: called by a status read once it holds the engine and
  // the bind, and by teardown with "waiting" when such a reader holds it
  // back and with "closed" once the engine is closed.
  std::function<void()> status_holds_tunnel_;
  std::function<void(std::string_view)> teardown_step_;
  // Set only by tests: applyPeers fails with it before the engine sees
  // the peers (the WireGuard device refusing them).
  base::Error peers_fault_;
  base::Time since_;
  base::Time last_sync_;
  std::string last_error_;
  base::Time fail_since_;
  std::vector<control::Node> peers_;
  std::vector<control::Node> guest_list_;
  std::vector<control::Session> sessions_;
  std::set<std::string> routes_;  // guest addresses with a host route
  // The running sync loop: its stop function and its thread (joined by
  // downLocked after taking both out under mu_); unset when none runs.
  base::CancelFunc up_cancel_;
  std::thread sync_task_;

  // The daemon context: made with the daemon, ended by Stop or by the end
  // of Start's parent (through parent_hook_).
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::CancelHook parent_hook_;
  std::mutex stop_mu_;  // held by the one Stop that runs; guards the two below
  std::unique_ptr<LocalServer> api_srv_;
  bool stopped_ = false;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;

  base::Wake sync_wake_;
  base::Wake bk_wake_;
  base::Wake up_wake_;

  avState av_;  // antivirus, under av_.mu

  std::mutex exit_mu_;
  std::mutex via_mu_;
  std::mutex fs_mu_;
  std::string fs_err_;

  // The public address (guarded by net_mu_, held for no request).
  std::mutex net_mu_;
  std::string internet_ip_;
  base::Time internet_at_;
  bool internet_busy_ = false;

  // Remote desktop (remote*.cpp): its fields under its own lock.
  friend class RemoteDesk;
  friend class RemoteTest;
  std::shared_ptr<RemoteDesk> rm_ = newRemoteDesk(*this);

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;

  // Shared programs (services.cpp). Lock order: the record's lock, then
  // mu_ (only to read the list) or a listener's lock.
 public:
  // Shares a program (the entry is cleaned by NormalizeService) or replaces
  // the entry on its port; the list is saved and the listeners follow it.
  base::Error AddService(const control::Service& entry);
  // Stops sharing the program on a port.
  base::Error RemoveService(int64_t port);

 private:
  void reconcileServicesLocked();
  base::Error changeServices(const std::function<base::Result<std::vector<control::Service>>(
                                 const std::vector<control::Service>&)>& change);
  bool targetsLocalAPI(const control::Service& s) const;
  // A caller inside the network's range that is not a guest device.
  bool svcCallerAllowed(int fd);
  void serveService(SvcListener& l, const base::Addr& ip, const std::string& device);
  void forwardService(SvcListener& l, SvcFlow& f, const std::string& target);
  void setServiceLimits(base::Duration idle, size_t cap);  // tests
  std::shared_ptr<SharedPrograms> svc_ = newSharedPrograms();

  // Self-update (update.cpp, update_download.cpp). The record's lock is
  // taken after autoUpdate (mu_) and the busy tests, never around them.
 public:
  UpdateStatus GetUpdateStatus();
  // One check of the manifest; may start an automatic installation. The
  // status comes back with the error too.
  std::pair<UpdateStatus, base::Error> CheckUpdate(const base::Context& ctx);
  // Downloads, verifies and starts installing the update the last check
  // found; returns once the installer has been handed the package.
  base::Error InstallUpdate(const base::Context& ctx);
  // InstallUpdate on a task of the daemon: a refusal (nothing to install,
  // one under way, a backup running, a system that cannot install) comes
  // back at once; a later failure is logged and shows in the status.
  base::Error startInstall();
  base::Error SetAutoUpdate(bool on);

 private:
  base::Error installUpdate(const base::Context& ctx, bool automatic);
  // The update to download, marked as downloading; or why none may start.
  struct UpdateClaim {
    control::UpdateFile file;
    std::string version;
  };
  base::Result<UpdateClaim> claimInstall();
  base::Error finishInstall(const base::Context& ctx, bool automatic, const UpdateClaim& claim);
  const base::HTTPClient& updateHTTP();
  std::string manifestURL();
  std::pair<std::string, std::string> updateBlocker();
  void waitForQuiet(const std::string& version, const std::string& reason,
                    const std::string& note);
  bool remoteBusy();
  bool autoUpdate();
  void setUpdateNote(const std::string& note);
  base::Result<std::string> downloadUpdate(const base::Context& ctx, const std::string& file,
                                           const std::string& url, const std::string& sha256,
                                           int64_t size);
  base::Error downloadAttempt(const base::Context& ctx, const std::string& url,
                              const std::string& part, int64_t size, bool& reported);
  base::Error fetchInstaller(const base::Context& ctx, const std::string& url,
                             const std::string& part, int64_t have, int64_t size);
  void saveStacks(const std::string& name, const std::string& message);
  base::Error runInstaller(const std::string& package_path);
  std::shared_ptr<UpdateFeature> up_ = newUpdateFeature();
};

}  // namespace zarkel::client

namespace zarkel::base::json {

template <>
struct Record<zarkel::client::LoginRequest> {
  using R = zarkel::client::LoginRequest;
  static constexpr std::string_view name = "LoginRequest";
  static constexpr auto fields =
      std::tuple(F("server_url", &R::ServerURL), F("email", &R::Email, kOmitEmpty),
                 F("password", &R::Password, kOmitEmpty), F("device_name", &R::DeviceName));
};

template <>
struct Record<zarkel::client::RenameRequest> {
  using R = zarkel::client::RenameRequest;
  static constexpr std::string_view name = "RenameRequest";
  static constexpr auto fields = std::tuple(F("name", &R::Name));
};

}  // namespace zarkel::base::json
