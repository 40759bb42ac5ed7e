// Host routes to guest devices: the tunnel's own part of remote desktop.
#include <set>

#include "internal/client/daemon.h"

namespace zarkel::client {
namespace {

// Host routes are removed with a context of their own: a teardown during
// Stop runs after the daemon context has ended.
constexpr base::Duration kRouteCleanup = std::chrono::seconds(10);

}  // namespace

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

}  // namespace zarkel::client
