// The sync loop: one poll of the control server at a time, the answer
// handed to the tunnel and the State, and failures turned into the status
// record's last error.

#include <chrono>
#include <string>
#include <utility>

#include "internal/base/text.h"
#include "internal/client/daemon.h"
#include "version.h"

namespace zarkel::client {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultPoll = 15s;
constexpr auto kPollTimeout = 20s;
// Server trouble shorter than this is not shown: a restart of the server or
// a moment without network is not worth a message.
constexpr auto kQuietTrouble = 90s;
constexpr auto kProbeAge = 10min;

constexpr std::string_view kUnauthorizedPrefix = "control: unauthorized: ";

// Whether err is a failure of the HTTP client itself: the request never got
// an answer. Those errors read `Post "URL": ...` (the method word, a blank,
// the quoted URL), carry the errno of a refused connection, or end with a
// time-out.
bool transportError(const base::Error& err) {
  if (base::ErrnoOf(err) != 0 || base::Is(err, base::ErrDeadlineExceeded)) return true;
  const std::string& m = err.Message();
  size_t blank = m.find(' ');
  if (blank == std::string::npos || blank == 0 || blank + 1 >= m.size() || m[blank + 1] != '"') {
    return false;
  }
  if (m[0] < 'A' || m[0] > 'Z') return false;
  for (size_t i = 1; i < blank; i++) {
    if (m[i] < 'a' || m[i] > 'z') return false;
  }
  return true;
}

bool chainHas(const base::Error& err, bool (*pred)(const base::Error&)) {
  if (!err) return false;
  if (pred(err)) return true;
  for (const auto& inner : err.Wrapped()) {
    if (chainHas(inner, pred)) return true;
  }
  return false;
}

}  // namespace

std::string userText(const base::Error& err) {
  if (auto* status = base::As<control::StatusError>(err); status && !status->Text.empty()) {
    return status->Text;
  }
  std::string_view text = err.Message();
  if (text.starts_with(kUnauthorizedPrefix)) text.remove_prefix(kUnauthorizedPrefix.size());
  return std::string(text);
}

bool unreachable(const base::Error& err) {
  if (auto* status = base::As<control::StatusError>(err)) {
    return status->Code >= 500 || status->Code == 429;
  }
  return chainHas(err, transportError);
}

void Daemon::setError(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (err) {
    last_error_ = err.Message();
    return;
  }
  last_error_.clear();
  fail_since_ = base::Time();
  last_sync_ = clock_->Now();
}

void Daemon::syncError(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (!unreachable(err)) {
    last_error_ = err.Message();
    return;
  }
  base::Time now = clock_->Now();
  if (fail_since_.IsZero()) fail_since_ = now;
  if (now.Sub(fail_since_) < kQuietTrouble) return;
  auto since = fail_since_.Local().ToCivil();
  last_error_ = fmt::format(
      "Cannot reach the VELDOR Vrin server since {:02d}:{:02d}. Retrying; devices that are "
      "already connected stay connected.",
      since.hour, since.minute);
}

void Daemon::syncLoop(const base::Context& ctx) {
  int64_t seconds = 0;
  {
    std::lock_guard lock(mu_);
    if (st_) seconds = st_->PollSeconds;
  }
  base::Duration period =
      seconds > 0 ? base::Duration(std::chrono::seconds(seconds)) : base::Duration(kDefaultPoll);
  // The period counts from the start of the loop, not from the end of the
  // first poll. Wakes and ticks that come during a poll wait in their
  // one-slot signals, so a burst adds at most one poll of each.
  base::Ticker ticker(*clock_, period);
  sync(ctx);
  while (ticker.Wait(ctx, &sync_wake_) != base::WaitResult::Canceled) sync(ctx);
}

void Daemon::sync(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, kPollTimeout);

  std::optional<State> st;
  std::shared_ptr<const control::Client> api;
  std::shared_ptr<magic::Bind> bind;
  {
    std::lock_guard lock(mu_);
    if (!st_ || !api_) return;
    st = *st_;
    api = api_;
    bind = bind_;
  }

  control::MapRequest req;
  if (bind) req.Endpoints = bind->Endpoints();
  if (exitRunning()) req.Exit = st->Exit.ID;
  bool remote_on;
  {
    std::lock_guard lock(mu_);
    remote_on = st_ && st_->RemoteOn;
  }
  if (remote_on) req.PIN = pinProof();
  std::tie(req.Antivirus, req.AVDone) = avHeartbeat();
  bool escrow_due;
  {
    std::lock_guard lock(mu_);
    if (!st_) return;
    const State& held = *st_;
    req.Backup = backupReport(held);
    req.Version = std::string(zarkel::Version);
    req.Store = held.BackupStore.Enabled;
    req.Share = !held.ShareOff;
    req.Via = held.Via;
    req.Remote = held.RemoteOn;
    req.Services = held.Services;
    escrow_due = held.Backup.Enabled && !held.Backup.KeyEscrowed;
  }

  auto answer = api->Map(ctx, st->NodeToken, req);
  if (!answer) {
    // The watchdogs judge by handshakes, which need no answer: while the
    // uplink or the via device is silent every poll through it fails, and
    // only they can give the device its own connection back.
    const base::Error err = answer.error();
    auto watch = [&] {
      if (parent.Done()) return;  // the loop is ending: nothing to rebuild
      viaMaintain(*st);
      exitMaintain(parent, *st);
    };
    if (base::Is(err, control::ErrUnauthorized)) {
      cfg_.logf("sync: {}; signing in again", err);
      if (auto rerr = reregister(ctx, *st)) {
        setError(base::WrapAs(err, fmt::format("{} (re-register failed: {})", err, rerr)));
      }
      return watch();
    }
    if (!ctx.Done()) cfg_.logf("sync: {}", err);
    syncError(err);
    return watch();
  }
  setError({});
  control::MapResponse& resp = *answer;

  std::vector<control::Session> sessions = mergeSessions(std::move(resp.Sessions));
  bool same, moved, guests_changed;
  {
    std::lock_guard lock(mu_);
    if (!st_) return;
    if (!resp.Node.VrinID.empty()) st_->VrinID = resp.Node.VrinID;
    sessions_ = std::move(sessions);
    guests_changed = !sameGuests(guest_list_, guests(sessions_, resp.Peers, clock_->Now(), st_->NodeIP));
    same = samePeers(peers_, resp.Peers);
    moved = candidatesChanged(peers_, resp.Peers);
    if (same && !moved) peers_ = resp.Peers;
    st_->Peers = resp.Peers;
    st_->PollSeconds = resp.PollSeconds;
    // The file follows every good poll; a failed write is retried by the
    // next one.
    (void)st_->Save(cfg_.StateDir);
    st = *st_;
  }

  if (!same || moved || guests_changed) {
    if (!same) cfg_.logf("sync: peer list changed ({} peers)", resp.Peers.size());
    if (auto err = applyPeers(resp.Peers)) cfg_.logf("sync: apply peers: {}", err);
  }
  if (escrow_due) {
    if (auto err = escrowKey(ctx, *st, api)) cfg_.logf("sync: backup key escrow: {}", err);
  }
  avCommand(resp.AVCommand);
  noteLatest(resp.Latest);
  viaMaintain(*st);
  // The poll's own time may be spent: a reconnect gets the loop's context
  // and its own bound.
  exitMaintain(parent, *st);
  // Without an echo service there is nothing to probe. An address never
  // probed counts as probed long ago.
  if (!cfg_.IPEcho.empty()) {
    base::Time probed = internet().second;
    if (probed.IsZero() || clock_->Now().Sub(probed) > kProbeAge) {
      spawn([this] { refreshInternetIP(base::Duration(0)); });
    }
  }
}

}  // namespace zarkel::client
