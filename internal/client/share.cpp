// Sharing this device's connection with the other devices of the network
// (they use it as their via device), and the probes of the public address
// that follow every change of the routes.
#include <chrono>

#include "internal/client/daemon.h"

namespace zarkel::client {

namespace {

using namespace std::chrono_literals;

// A route change probes the public address twice: soon, and once more when
// slow networks have settled.
constexpr auto kFirstProbe = 3s;
constexpr auto kSecondProbe = 20s;

}  // namespace

base::Error Daemon::SetShare(bool on) {
  {
    std::lock_guard lock(mu_);
    if (!st_) return errNotLoggedIn;
    bool was_off = st_->ShareOff;
    st_->ShareOff = !on;
    if (auto err = st_->Save(cfg_.StateDir)) {
      // Nothing takes effect that the file would not keep.
      st_->ShareOff = was_off;
      return err;
    }
    // Under mu_, so that a bring-up storing its sharing layer meanwhile
    // either sees the new value or has its layer switched here.
    if (share_) share_->SetEnabled(on);
  }
  // The other devices learn it with the next poll: make that poll now.
  wakeSync();
  return {};
}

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

void Daemon::renewControlClient(const std::string& interface) {
  std::lock_guard lock(mu_);
  if (st_ && api_) api_ = control::NewClient(st_->ServerURL, {.interface = interface});
}

void Daemon::routeChanged() {
  spawn([this] { refreshInternetIP(kFirstProbe); });
  spawn([this] { refreshInternetIP(kSecondProbe); });
}

}  // namespace zarkel::client
