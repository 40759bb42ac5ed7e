// The daemon's life: making it, starting and stopping it, bringing the
// tunnel up from the State and down again, and handing the peer list to
// the engine, the bind and the sharing layer.
#include "internal/client/daemon.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include "internal/base/text.h"
#include "internal/client/local_server.h"
#include "internal/keys/keys.h"
#include "internal/relay/relay.h"

namespace zarkel::client {

const base::Error errNotLoggedIn = base::NewError("not logged in; run: zarkel login --server URL");

namespace {

base::Prefix hostPrefix(const base::Addr& a) { return base::Prefix(a, a.BitLen()); }

}  // namespace

Daemon::Daemon(std::optional<State> state, Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.MTU <= 0) cfg_.MTU = engine::kDefaultMTU;
  if (cfg_.TUNName.empty()) cfg_.TUNName = "utun";
  clock_ = cfg_.Clock ? cfg_.Clock : &base::SystemClock();
  net_ = cfg_.Network ? cfg_.Network : std::shared_ptr<netcfg::Network>(netcfg::NewSystem());
  st_ = std::move(state);
  if (st_) api_ = control::NewClient(st_->ServerURL);
  // The daemon context exists from the start, so that a task begun before
  // Start (a logout's registration loop) still ends with Stop.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  // A checked restore scans with the antivirus engine, and a backup names
  // what the last antivirus report found in its folders.
  SetBackupAntivirus([this] { return avEngine(); }, [this] { return avHeartbeat().first; });
}

Daemon::~Daemon() {
  Stop();
  // A daemon stopped before it was started has no context to refuse a
  // later Up with: whatever that brought up goes now.
  Down();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void Daemon::spawn(std::function<void()> fn) {
  std::vector<Task> ended;
  {
    std::lock_guard lock(tasks_mu_);
    auto running = std::partition(tasks_.begin(), tasks_.end(),
                                  [](const Task& t) { return !t.ended->load(); });
    std::move(running, tasks_.end(), std::back_inserter(ended));
    tasks_.erase(running, tasks_.end());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), flag] {
                            fn();
                            flag->store(true);
                          }),
                          flag});
  }
  // Their functions have returned: these joins do not wait.
  for (auto& t : ended) t.thread.join();
}

base::Error Daemon::Start(const base::Context& parent) {
  parent_hook_ = parent.OnCancel([cancel = cancel_] { cancel(); });
  if (!cfg_.LocalAPI.empty()) {
    auto srv = newLocalServer(*this, cfg_.LocalAPI);
    if (srv) {
      std::lock_guard lock(stop_mu_);
      // A Stop that came first has nobody left to close it.
      if (stopped_) {
        (*srv)->Close();
      } else {
        api_srv_ = std::move(*srv);
      }
    } else {
      cfg_.logf("local API disabled: {}", srv.error());
    }
  }
  // DNS settings and routes a crashed run left behind go back before
  // anything new is brought up.
  if (!cfg_.SkipNetcfg) {
    if (auto err = net_->RestoreLeftoverDNS(ctx_)) cfg_.logf("dns: restoring settings: {}", err);
    if (auto err = net_->RemoveLeftoverRoutes(ctx_)) {
      cfg_.logf("routes: removing leftovers: {}", err);
    }
  }
  spawn([this] {
    ctx_.Wait();
    Stop();
  });
  spawn([this] { backupLoop(ctx_); });
  spawn([this] { updateLoop(ctx_); });
  spawn([this] { avLoop(ctx_); });

  std::optional<State> st;
  {
    std::lock_guard lock(mu_);
    st = st_;
  }
  spawn([this, st] { syncFileShare(st); });

  bool has_state;
  {
    std::lock_guard lock(mu_);
    has_state = st_.has_value();
  }
  if (has_state) return Up();
  cfg_.logf("idle: no identity yet, waiting for login");
  if (cfg_.Anonymous) spawn([this] { anonLoop(); });
  return {};
}

base::Error Daemon::Up() {
  std::lock_guard life(life_);
  return upLocked();
}

void Daemon::Down() {
  std::lock_guard life(life_);
  downLocked();
}

Daemon::Operation Daemon::operation(const base::Context& ctx) {
  auto [op, cancel] = base::WithCancel(ctx);
  base::CancelHook hook = ctx_.OnCancel([cancel] { cancel(); });
  return Operation{op, cancel, std::move(hook)};
}

void Daemon::Stop() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  // Ends the daemon's tasks and every operation in flight (a login holds
  // the state-change lock for its whole registration), so Down below
  // does not wait behind them.
  cancel_();
  Down();
  if (api_srv_) api_srv_->Close();
  stopped_ = true;
  {
    std::lock_guard done(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

void Daemon::Wait() {
  std::unique_lock lock(done_mu_);
  done_cv_.wait(lock, [this] { return done_; });
}

base::Error Daemon::upLocked() {
  std::optional<State> st;
  base::Error ended;
  {
    std::lock_guard lock(mu_);
    // The engine leaves eng_ before the daemon closes it: one that has
    // ended here ended on its own, and its task may not have run yet.
    if (eng_) {
      ended = eng_->Done().Err();
      if (!ended) return {};
    }
    st = st_;
  }
  if (ended) endedDownLocked(ended);
  if (!st) return errNotLoggedIn;
  // A request that raced with Stop must not start a loop nobody joins.
  if (ctx_.Done()) return base::NewError("client: the service is stopping");
  // A loop that ended itself after a failed restart of the identity is
  // still to be joined before its successor starts.
  stopSyncLoop();
  // That loop may have finished bringing a new identity up meanwhile:
  // then only the loop is missing.
  bool up;
  {
    std::lock_guard lock(mu_);
    up = eng_ != nullptr;
    st = st_;
  }
  if (!st) return errNotLoggedIn;
  if (!up) {
    if (auto err = bringUp(*st)) {
      setError(err);
      return err;
    }
  }

  auto [sync_ctx, cancel] = base::WithCancel(ctx_);
  {
    std::lock_guard lock(mu_);
    up_cancel_ = cancel;
    sync_task_ = std::thread([this, sync_ctx] { syncLoop(sync_ctx); });
  }
  routeChanged();
  if (st->Via != 0) {
    std::lock_guard via(via_mu_);
    if (auto err = viaUpLocked(*st)) cfg_.logf("use network: {}", err);
  }
  {
    std::lock_guard exit(exit_mu_);
    if (st->Exit.ID != 0) {
      if (auto err = exitUpLocked(ctx_, *st)) cfg_.logf("public server: {}", err);
    }
  }
  return {};
}

void Daemon::stopSyncLoop() {
  base::CancelFunc cancel;
  std::thread task;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(up_cancel_, {});
    task = std::move(sync_task_);
  }
  cancel();
  if (task.joinable()) task.join();
}

void Daemon::downLocked() {
  stopSyncLoop();
  {
    std::lock_guard via(via_mu_);
    viaDownLocked();
  }
  {
    std::lock_guard exit(exit_mu_);
    exitDownLocked();
  }
  teardown();
}

base::Error Daemon::bringUp(const State& st) {
  std::optional<relay::AddrPort> relay_addr;
  relay::Token relay_token{};
  if (!st.RelayAddr.empty()) {
    auto addr = resolveUDP(st.RelayAddr);
    if (!addr) {
      cfg_.logf("relay address {} unusable ({}); continuing without a relay",
                base::Quote(st.RelayAddr), addr.error());
    } else if (auto token = relay::ParseToken(st.RelayToken)) {
      relay_addr = *addr;
      relay_token = *token;
    }
  }

  auto key = keys::ParsePrivateKey(st.PrivateKey);
  if (!key) return base::NewError("invalid private key in state; log in again");
  auto ip = base::ParseAddr(st.NodeIP);
  if (!ip) return base::Wrap(ip.error(), "node ip");
  auto network = base::ParsePrefix(st.NetworkCIDR);
  if (!network) return base::Wrap(network.error(), "network cidr");
  base::Prefix prefix(*ip, network->Bits());

  magic::Config bcfg;
  bcfg.NodeID = st.NodeID;
  if (relay_addr) {
    bcfg.RelayAddr = *relay_addr;
    bcfg.RelayToken = relay_token;
  }
  bcfg.STUNServers = cfg_.STUNServers;
  bcfg.IncludeLoopback = cfg_.TestLoopback;
  bcfg.Logf = cfg_.Logf;
  auto bind = std::make_shared<magic::Bind>(std::move(bcfg), *clock_);

  auto tun = cfg_.TUNFactory ? cfg_.TUNFactory(prefix.String(), cfg_.MTU)
                             : engine::NewSystemTUN(cfg_.TUNName, cfg_.MTU);
  if (!tun) return base::Wrap(tun.error(), "create tun");

  auto share = engine::NewSharedTUN(tun->device, *ip, *network, cfg_.MTU, cfg_.Logf);
  if (!share) {
    (void)tun->device->Close();
    return base::Wrap(share.error(), "network sharing");
  }
  std::shared_ptr<engine::SharedTUN> shared = *share;
  shared->SetEnabled(!st.ShareOff);

  auto made = engine::Engine::New(*key, bind, shared, cfg_.Verbose);
  if (!made) {
    (void)shared->Close();
    return made.error();
  }
  std::shared_ptr<engine::Engine> eng = std::move(*made);
  if (auto err = eng->Up()) {
    eng->Close();
    return base::Wrap(err, "bring up device");
  }
  if (!cfg_.SkipNetcfg) {
    if (auto err = net_->Apply(ctx_, tun->name, prefix, cfg_.MTU)) {
      eng->Close();
      return base::Wrap(err, fmt::format("configure {}", tun->name));
    }
  }

  // An engine that ends on its own (its TUN device was deleted) takes the
  // network down. The hook runs on one of the engine's threads, which
  // teardown joins while it may hold the daemon's locks: it only hands the
  // work to a task.
  base::Context done = eng->Done();
  base::CancelHook ended = done.OnCancel([this, done, weak = std::weak_ptr<engine::Engine>(eng)] {
    base::Error why = done.Err();
    if (base::Is(why, base::ErrCanceled)) return;  // closed by the daemon
    spawn([this, weak, why] { tunnelEnded(weak, why); });
  });

  bool store_on;
  {
    std::lock_guard lock(mu_);
    eng_ = eng;
    eng_end_ = std::move(ended);
    bind_ = bind;
    share_ = shared;
    // SetShare may have switched sharing since st was read.
    if (st_) shared->SetEnabled(!st_->ShareOff);
    ifname_ = tun->name;
    since_ = clock_->Now();
    last_error_.clear();
    store_on = st.BackupStore.Enabled;
  }
  if (store_on) startBackupStore(*ip);
  startRemote(*ip);
  startServices(st, *ip);

  if (relay_addr) {
    cfg_.logf("up: {} is {} on network {} ({}), direct peer-to-peer with relay fallback {}",
              tun->name, prefix.String(), base::Quote(st.NetworkName), st.NetworkCIDR,
              relay_addr->String());
  } else {
    cfg_.logf("up: {} is {} on network {} ({}), direct peer-to-peer", tun->name, prefix.String(),
              base::Quote(st.NetworkName), st.NetworkCIDR);
  }
  // A network without its peers and without a sync loop to bring them
  // later would look up while reaching nobody: take it down again.
  if (auto err = applyPeers(st.Peers)) {
    teardown();
    return err;
  }
  return {};
}

void Daemon::teardown() {
  stopBackupStore();
  stopRemote();
  stopServices();
  dropRoutes();
  std::shared_ptr<engine::Engine> eng;
  base::CancelHook ended;
  {
    std::lock_guard lock(mu_);
    eng = std::move(eng_);
    eng_.reset();
    ended = std::move(eng_end_);
    bind_.reset();
    share_.reset();
    ifname_.clear();
    guest_list_.clear();
  }
  // From here the engine ends by the daemon's hand: that end is no news.
  // A hook running now only starts a task, which finds the engine gone.
  ended.Release();
  if (!eng) return;
  {
    std::unique_lock closing(tunnel_mu_, std::try_to_lock);
    if (!closing.owns_lock()) {
      if (teardown_step_) teardown_step_("waiting");
      closing.lock();
    }
    eng->Close();  // the WireGuard device closes the bind and the TUN devices
  }
  if (teardown_step_) teardown_step_("closed");
  cfg_.logf("down");
}

void Daemon::tunnelEnded(const std::weak_ptr<engine::Engine>& ended, const base::Error& why) {
  std::lock_guard life(life_);
  {
    std::lock_guard lock(mu_);
    // Down, an Up that found it ended, or a restart of the identity came
    // first.
    bool running = eng_ && !ended.owner_before(eng_) && !eng_.owner_before(ended);
    if (!running) return;
  }
  endedDownLocked(why);
}

void Daemon::endedDownLocked(const base::Error& why) {
  std::string ifname;
  {
    std::lock_guard lock(mu_);
    ifname = ifname_;
  }
  base::Error err = base::Wrap(why, fmt::format("the tunnel device {} stopped", ifname));
  cfg_.logf("{}", err);
  // Once the sync loop has ended no poll clears the error, and a status
  // that shows the network down shows why.
  stopSyncLoop();
  setError(err);
  downLocked();
}

base::Error Daemon::applyPeers(const std::vector<control::Node>& nodes) {
  std::lock_guard apply(apply_mu_);
  return applyPeersLocked(nodes);
}

base::Error Daemon::applyPeersLocked(const std::vector<control::Node>& nodes) {
  uint32_t via;
  std::vector<control::Node> guest_nodes;
  {
    std::lock_guard lock(mu_);
    via = st_ ? st_->Via : 0;
    guest_nodes = guests(sessions_, nodes, clock_->Now(), st_ ? st_->NodeIP : "");
  }

  std::vector<engine::Peer> peers;
  auto add_peer = [&peers](const control::Node& n, bool via_node) -> std::optional<base::Addr> {
    auto key = keys::ParsePublicKey(n.PublicKey);
    auto ip = base::ParseAddr(n.IP);
    if (!key || !ip) return std::nullopt;
    engine::Peer p{.NodeID = n.ID, .PublicKey = *key, .AllowedIPs = {hostPrefix(*ip)}};
    if (via_node) p.AllowedIPs.push_back(base::Prefix(base::Addr::V4({0, 0, 0, 0}), 0));
    peers.push_back(std::move(p));
    return *ip;
  };
  for (const auto& n : nodes) add_peer(n, via != 0 && n.ID == via);
  std::vector<base::Addr> guest_addrs;
  for (const auto& g : guest_nodes) {
    if (auto ip = add_peer(g, false)) guest_addrs.push_back(*ip);
  }

  // Readers of the tunnel hold it shared until done, so teardown cannot
  // close the engine under SetPeers.
  std::shared_lock using_tunnel(tunnel_mu_);
  std::vector<control::Node> before;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<magic::Bind> bind;
  std::shared_ptr<engine::SharedTUN> share;
  {
    std::lock_guard lock(mu_);
    before = peers_;
    before.insert(before.end(), guest_list_.begin(), guest_list_.end());
    peers_ = nodes;
    guest_list_ = guest_nodes;
    eng = eng_;
    bind = bind_;
    share = share_;
  }

  if (share) share->SetGuests(engine::kGuestPort, guest_addrs);
  if (bind) {
    std::set<uint32_t> ids;
    auto set_candidates = [&](const control::Node& n) {
      std::vector<relay::AddrPort> addrs;
      for (const auto& e : n.Endpoints) {
        if (auto a = base::ParseAddrPort(e)) addrs.push_back(*a);
      }
      bind->SetPeerCandidates(n.ID, addrs);
      ids.insert(n.ID);
    };
    for (const auto& n : nodes) set_candidates(n);
    for (const auto& g : guest_nodes) set_candidates(g);
    for (const auto& n : before) {
      if (!ids.contains(n.ID)) bind->RemovePeer(n.ID);
    }
  }
  applyRoutes(guest_nodes);
  base::Error fault;
  {
    std::lock_guard lock(mu_);
    fault = peers_fault_;
  }
  if (fault) return fault;
  if (eng) return eng->SetPeers(peers);
  return {};
}

}  // namespace zarkel::client
