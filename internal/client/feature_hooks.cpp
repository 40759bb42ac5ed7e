// The daemon's calls into the features that run beside the tunnel. Backup,
// updates, antivirus, shared programs, via, public servers
// and the public-address probe are not part of this build yet: their calls
// do nothing and report nothing. What the tunnel itself needs now is here
// for real: host routes to guest devices and the sharing layer's status.
#include <set>

#include "internal/client/daemon.h"

namespace zarkel::client {
namespace {

// Host routes are removed with a context of their own: a teardown during
// Stop runs after the daemon context has ended.
constexpr base::Duration kRouteCleanup = std::chrono::seconds(10);

}  // namespace

void Daemon::backupLoop(const base::Context&) {}
void Daemon::updateLoop(const base::Context&) {}
void Daemon::avLoop(const base::Context&) {}

void Daemon::startBackupStore(const base::Addr&) {}
void Daemon::stopBackupStore() {}
void Daemon::startServices(const State&, const base::Addr&) {}
void Daemon::stopServices() {}

void Daemon::applyRoutes(const std::vector<control::Node>& guest_nodes) {
  std::string ifname;
  std::set<std::string> routed;
  {
    std::lock_guard lock(mu_);
    if (!eng_ || cfg_.SkipNetcfg) return;
    ifname = ifname_;
    routed = routes_;
  }
  std::set<std::string> want;
  for (const auto& g : guest_nodes) {
    auto ip = base::ParseAddr(g.IP);
    if (!ip) continue;
    want.insert(ip->String());
    if (routed.contains(ip->String())) continue;
    // A failed route still counts as routed: the next change tries no
    // harder, and teardown removes it either way.
    if (auto err = net_->AddHostRoute(ctx_, ifname, *ip)) {
      cfg_.logf("remote desktop: route to {}: {}", ip->String(), err);
    }
  }
  for (const auto& a : routed) {
    if (want.contains(a)) continue;
    if (auto ip = base::ParseAddr(a)) (void)net_->RemoveHostRoute(ctx_, ifname, *ip);
  }
  std::lock_guard lock(mu_);
  routes_ = std::move(want);
}

void Daemon::dropRoutes() {
  std::set<std::string> routed;
  std::string ifname;
  {
    std::lock_guard lock(mu_);
    routed.swap(routes_);
    ifname = ifname_;
  }
  if (cfg_.SkipNetcfg || routed.empty()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRouteCleanup);
  for (const auto& a : routed) {
    if (auto ip = base::ParseAddr(a)) (void)net_->RemoveHostRoute(ctx, ifname, *ip);
  }
}

std::pair<std::optional<control::AVReport>, int64_t> Daemon::avHeartbeat() {
  return {std::nullopt, 0};
}
void Daemon::avCommand(const std::optional<control::AVCommand>&) {}
std::optional<control::BackupReport> Daemon::backupReport(const State&) { return std::nullopt; }
base::Error Daemon::escrowKey(const base::Context&, const State&,
                              std::shared_ptr<const control::Client>) {
  return {};
}
void Daemon::noteLatest(const std::string&) {}
void Daemon::routeChanged() {}

base::Error Daemon::viaUpLocked(const State&) { return {}; }
void Daemon::viaDownLocked() {}
void Daemon::viaMaintain(const State&) {}
base::Error Daemon::exitUpLocked(const base::Context&, const State&) { return {}; }
void Daemon::exitDownLocked() {}
void Daemon::exitMaintain(const base::Context&, const State&) {}
bool Daemon::exitRunning() { return false; }

std::optional<ExitStatus> Daemon::exitStatus(const std::optional<State>&) { return std::nullopt; }
std::optional<ViaStatus> Daemon::viaStatus(const std::optional<State>&) { return std::nullopt; }
std::vector<ServiceStatus> Daemon::servicesStatus(const std::optional<State>&) { return {}; }
UpdateStatus Daemon::updateStatus() { return {}; }

ShareStatus Daemon::shareStatus(const std::optional<State>& st) {
  ShareStatus s;
  if (!st) return s;
  s.Enabled = !st->ShareOff;
  std::shared_ptr<engine::SharedTUN> share;
  {
    std::lock_guard lock(mu_);
    share = share_;
  }
  if (share) {
    engine::ShareStats stats = share->Stats();
    s.Flows = stats.Flows;
    s.Total = stats.Total;
    s.RxBytes = stats.RxBytes;
    s.TxBytes = stats.TxBytes;
  }
  return s;
}

}  // namespace zarkel::client
