// The status record, renaming the device, shared folders and the host name.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <tuple>

#include "internal/base/text.h"
#include "internal/client/daemon.h"
#include "internal/keys/keys.h"
#include "version.h"

namespace zarkel::client {
namespace {

// A peer counts as connected while its last handshake is this fresh.
constexpr base::Duration kConnectedWindow = std::chrono::seconds(180);

control::Node selfNode(const State& st) {
  control::Node n;
  n.ID = st.NodeID;
  n.Name = st.DeviceName;
  n.IP = st.NodeIP;
  n.OS = std::string(control::kOS);
  n.VrinID = control::FormatVrinID(st.VrinID);
  return n;
}

// The snapshot name of a ransomware alert the user has not acknowledged.
std::string backupAlert(const State& st) {
  if (!st.LastBackup || !st.LastBackup->Alert) return "";
  const auto& alert = *st.LastBackup->Alert;
  if (alert.Level != "ransomware") return "";
  const auto& acked = st.Backup.Acked;
  if (std::find(acked.begin(), acked.end(), alert.First) != acked.end()) return "";
  return alert.First;
}

}  // namespace

Status Daemon::GetStatus() {
  Status s;
  s.Version = std::string(zarkel::Version);
  std::optional<State> st;
  std::vector<control::Node> peers;
  std::vector<std::string> paths;
  std::optional<engine::StatusMap> stats;
  bool have_bind = false;
  {
    // Held shared while the engine and the bind are used, so that a
    // teardown waits instead of closing them under these calls.
    std::shared_lock using_tunnel(tunnel_mu_);
    std::shared_ptr<engine::Engine> eng;
    std::shared_ptr<magic::Bind> bind;
    {
      std::lock_guard lock(mu_);
      eng = eng_;
      bind = bind_;
      peers = peers_;
      st = st_;
      s.Running = eng != nullptr;
      s.Since = since_;
      s.Interface = ifname_;
      s.LastSync = last_sync_;
      s.LastError = last_error_;
    }
    if (eng && status_holds_tunnel_) status_holds_tunnel_();
    if (bind) {
      have_bind = true;
      s.RelayConnected = bind->RelayConnected();
      if (auto pub = bind->PublicAddr()) s.PublicAddr = pub->String();
      s.Endpoints = bind->Endpoints();
      for (const auto& n : peers) paths.push_back(bind->PeerPath(n.ID));
    }
    if (eng) {
      if (auto got = eng->Status()) stats = std::move(*got);
    }
  }
  s.LoggedIn = st && !st->Anonymous;
  if (st) {
    s.RelayAddr = st->RelayAddr;
    s.ServerURL = st->ServerURL;
    s.Email = st->Email;
    s.Node = selfNode(*st);
    s.Network = control::Network{st->NetworkID, st->NetworkName, st->NetworkCIDR};
    s.BackupAlert = backupAlert(*st);
  }

  s.Exit = exitStatus(st);
  s.Via = viaStatus(st);
  s.Share = shareStatus(st);
  s.Remote = remoteStatus(st);
  s.Services = servicesStatus(st);
  s.FileShare = fileShareStatus(st);
  if (auto host = osHostname()) s.Hostname = *host;
  std::tie(s.InternetIP, s.InternetAt) = internet();
  s.Update = updateStatus();

  if (!s.LoggedIn) {
    s.State = "needs_login";
  } else {
    s.State = s.Running ? "connecting" : "disconnected";
  }
  if (have_bind && s.Running && s.LoggedIn) {
    bool direct = std::any_of(paths.begin(), paths.end(),
                              [](const auto& p) { return p.starts_with("direct"); });
    if (s.RelayConnected || direct || !s.PublicAddr.empty() || peers.empty()) s.State = "connected";
  }

  base::Time now = clock_->Now();
  for (size_t i = 0; i < peers.size(); i++) {
    s.Peers.push_back(
        peerStatus(peers[i], have_bind ? paths[i] : "", stats ? &*stats : nullptr, now));
  }
  return s;
}

PeerStatus peerStatus(const control::Node& node, std::string path, const engine::StatusMap* stats,
                      base::Time now) {
  PeerStatus p;
  static_cast<control::Node&>(p) = node;
  p.Path = std::move(path);
  auto key = keys::ParsePublicKey(node.PublicKey);
  if (!stats || !key) return p;
  auto it = stats->find(*key);
  if (it == stats->end()) return p;
  p.LastHandshake = it->second.LastHandshake;
  p.RxBytes = it->second.RxBytes;
  p.TxBytes = it->second.TxBytes;
  p.Connected = !p.LastHandshake.IsZero() && now.Sub(p.LastHandshake) < kConnectedWindow;
  return p;
}

base::Error Daemon::Rename(const base::Context& ctx, std::string_view name) {
  std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty() || trimmed.size() > 64) {
    return base::NewError("a device name has 1 to 64 characters");
  }
  std::string token;
  std::shared_ptr<const control::Client> api;
  {
    std::lock_guard lock(mu_);
    if (!st_ || !api_) return errNotLoggedIn;
    // The name is saved before anyone is told: a name the file would not
    // keep is not given to the control server either.
    State next = *st_;
    next.DeviceName = trimmed;
    if (auto err = next.Save(cfg_.StateDir)) return err;
    token = st_->NodeToken;
    api = api_;
  }
  base::Error told = api->Rename(ctx, token, trimmed);
  {
    std::lock_guard lock(mu_);
    // A logout meanwhile took the identity away: nothing is left to name.
    if (st_) {
      if (!told) st_->DeviceName = trimmed;
      // The file holds the new name; it holds the one in effect again.
      if (auto err = st_->Save(cfg_.StateDir)) cfg_.logf("save state: {}", err);
    }
  }
  if (told) return told;
  cfg_.logf("renamed this device to {}", base::Quote(trimmed));
  return {};
}

FileShareStatus Daemon::fileShareStatus(const std::optional<State>& st) {
  FileShareStatus fs;
  if (!st) return fs;
  fs.Enabled = st->FileShareOn;
  std::lock_guard lock(fs_mu_);
  fs.Error = fs_err_;
  return fs;
}

// Shared folders are not offered on this platform.
void Daemon::syncFileShare(const std::optional<State>&) {}

std::string withoutLocal(std::string_view host) {
  constexpr std::string_view kLocal = ".local";
  if (host.ends_with(kLocal)) host.remove_suffix(kLocal.size());
  return std::string(host);
}

base::Result<std::string> osHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) {
    return std::unexpected(base::Errno("gethostname", "", errno));
  }
  return withoutLocal(buf);
}

std::string hostnameOr() {
  auto host = osHostname();
  if (!host || host->empty()) return "device";
  return *host;
}

}  // namespace zarkel::client
