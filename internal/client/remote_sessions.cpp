// Remote-desktop sessions with PCs outside the network: asking the control
// server for one, its heartbeats and its end, and the session list the sync
// loop keeps.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/client/daemon.h"
#include "internal/client/remote_desk.h"

namespace zarkel::client {

namespace {

constexpr base::Duration kDefaultBeat = std::chrono::seconds(30);
// Looked at only on ticks, so a session nobody views can last up to about one beat longer than
// this.
constexpr base::Duration kNeverViewed = std::chrono::seconds(60);
constexpr base::Duration kBeatLimit = std::chrono::seconds(15);
constexpr base::Duration kEndLimit = std::chrono::seconds(10);

}  // namespace

base::Result<control::Session> RemoteDesk::ConnectRemote(const base::Context& ctx,
                                                         std::string_view vrin_id,
                                                         std::string_view pin) {
  std::optional<State> st;
  std::shared_ptr<const control::Client> api;
  bool up;
  {
    // Copies are taken so that the request below runs without the lock, and the shared pointer
    // keeps the client alive if the daemon drops its own meanwhile.
    std::lock_guard lock(d_.mu_);
    st = d_.st_;
    api = d_.api_;
    up = d_.eng_ != nullptr;
  }
  // The order of the checks picks the message: with the network off, a malformed Vrin ID is
  // answered with "switched off", not with the nine-digit hint.
  if (!st || !api || st->Anonymous) {
    return std::unexpected(base::NewError(
        "log in to VELDOR Vrin to connect to other PCs (no account yet? sign up on the VELDOR "
        "Vrin web site)"));
  }
  if (!up) {
    return std::unexpected(
        base::NewError("VELDOR Vrin is switched off on this PC: switch it on first"));
  }
  auto [id, ok] = control::NormalizeVrinID(vrin_id);
  if (!ok) return std::unexpected(base::NewError("a Vrin ID has nine digits, like 123 456 789"));
  if (id == st->VrinID) return std::unexpected(base::NewError("that is this PC's own Vrin ID"));
  std::string digits;
  // Only white space is dropped: "123 456" becomes "123456", while "123-456" keeps its dash and is
  // refused below.
  for (char c : pin) {
    if (!base::IsSpace(c)) digits.push_back(c);
  }
  if (digits.size() != 6 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(base::NewError("the PIN is six digits"));
  }
  control::SessionRequest req;
  req.VrinID = id;
  req.PIN = digits;
  auto sess = api->RemoteSession(ctx, st->NodeToken, req);
  if (!sess) return std::unexpected(base::NewError(userText(sess.error())));
  // Registered before the ID is returned, so a caller who opens a view at once finds the session
  // in outs.
  addOut(digits, *sess);
  d_.cfg_.logf("remote desktop: session {} with {} (Vrin ID {})", sess->ID, sess->Peer.Name,
               control::FormatVrinID(id));
  return *sess;
}

std::shared_ptr<outSession> RemoteDesk::addOut(std::string pin, const control::Session& sess) {
  auto out = std::make_shared<outSession>();
  out->sess = sess;
  out->pin = std::move(pin);
  out->created = d_.clock().Now();
  // Fired by endOut through close_stop. It does not descend from the daemon's context; beatLoop
  // joins the two.
  std::tie(out->stop, out->close_stop) = base::WithCancel(base::Context::Background());
  {
    // The session lives in two lists, outs under rmMu and sessions_ under d_.mu_. The locks are
    // taken one after the other, not nested; keep it so, as no order between them is set here.
    std::lock_guard lock(rmMu);
    outs[sess.ID] = out;
  }
  std::vector<control::Node> peers;
  {
    std::lock_guard lock(d_.mu_);
    d_.sessions_.push_back(sess);
    peers = d_.peers_;
  }
  // Runs after the push, with both locks released. A failure is only logged: the session stays and
  // its heartbeats still start.
  if (auto err = d_.applyPeers(peers)) d_.cfg_.logf("remote desktop: apply peers: {}", err);
  // The captured shared pointer keeps the session alive for the loop after endOut has erased it
  // from outs.
  d_.spawn([this, out] { beatLoop(out); });
  return out;
}

void RemoteDesk::beatLoop(std::shared_ptr<outSession> out) {
  base::Duration period = d_.cfg_.RemoteBeat > base::Duration::zero() ? d_.cfg_.RemoteBeat
                                                                       : kDefaultBeat;
  // The loop ends with its session or with the daemon.
  auto [ctx, cancel] = base::WithCancel(d_.ctx_);
  base::CancelHook on_stop = out->stop.OnCancel([cancel] { cancel(); });
  base::Ticker tick(d_.clock(), period);
  while (tick.Wait(ctx) != base::WaitResult::Canceled) {
    bool finished;
    {
      // The verdict is formed under rmMu but acted on after its release, since endOut takes the
      // same mutex. An open view keeps the session whatever its age.
      std::lock_guard lock(rmMu);
      finished = out->conns == 0 &&
                 (out->used || d_.clock().Now().Sub(out->created) > kNeverViewed);
    }
    if (finished) return endOut(out, "");
    std::string token;
    std::shared_ptr<const control::Client> api;
    {
      // Read afresh on each beat, because the login can change during a session. The reason given
      // below is not empty, so endOut sends the server nothing.
      std::lock_guard lock(d_.mu_);
      if (d_.st_) token = d_.st_->NodeToken;
      api = d_.api_;
    }
    if (token.empty() || !api) return endOut(out, "VELDOR Vrin logged out");
    // A child of the loop's context, so ending the session or the daemon also breaks off a beat
    // under way.
    auto [beat_ctx, beat_cancel] = base::WithTimeout(ctx, kBeatLimit);
    auto sess = api->BeatSession(beat_ctx, token, out->sess.ID);
    beat_cancel();
    if (!sess) {
      const auto* status = base::As<control::StatusError>(sess.error());
      // Only these three answers end the session. A 500, a timeout or a lost network is tried
      // again at the next tick, with Until left as it was.
      if (status && (status->Code == 402 || status->Code == 404 || status->Code == 410)) {
        return endOut(out, status->Text);
      }
      continue;
    }
    {
      // Until is kept twice and both copies must move: mergeSessions reads the one in outs,
      // guestViewer and sessionStatus the one in sessions_.
      std::lock_guard lock(rmMu);
      out->sess.Until = sess->Until;
    }
    std::lock_guard lock(d_.mu_);
    for (auto& s : d_.sessions_) {
      if (s.ID == out->sess.ID) s.Until = sess->Until;
    }
  }
}

// May be called by several threads for one session: the first sets ended and its reason stands,
// later calls return at once. Pass a pointer of your own, not a reference to the entry in outs,
// which is erased while out is still needed.
void RemoteDesk::endOut(const std::shared_ptr<outSession>& out, const std::string& reason) {
  {
    std::lock_guard lock(rmMu);
    if (out->ended) return;
    out->ended = true;
    out->why = reason;
    outs.erase(out->sess.ID);
  }
  // Comes after ended and why are set, so whoever wakes on stop can already read the reason.
  out->close_stop();
  std::optional<State> st;
  std::shared_ptr<const control::Client> api;
  std::vector<control::Node> peers;
  {
    std::lock_guard lock(d_.mu_);
    std::erase_if(d_.sessions_, [&](const control::Session& s) { return s.ID == out->sess.ID; });
    st = d_.st_;
    api = d_.api_;
    peers = d_.peers_;
  }
  // An empty reason means this side ends the session, so the server has to be told. The context
  // starts from Background because the beat loop's own was cancelled just above; the result is
  // ignored, and the local clean-up goes on regardless.
  if (reason.empty() && st && api) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEndLimit);
    (void)api->EndSession(ctx, st->NodeToken, out->sess.ID);
  }
  if (auto err = d_.applyPeers(peers)) d_.cfg_.logf("remote desktop: apply peers: {}", err);
  d_.cfg_.logf("remote desktop: session {} with {} ended{}", out->sess.ID, out->sess.Peer.Name,
               reason.empty() ? "" : ": " + reason);
}

void RemoteDesk::endAllOut() {
  std::vector<std::shared_ptr<outSession>> all;
  {
    std::lock_guard lock(rmMu);
    // Copied first, as endOut locks rmMu and erases from outs, which would break this loop. The
    // sessions then end in turn, each waiting up to 10 seconds for the server: three can take 30.
    for (const auto& [id, out] : outs) all.push_back(out);
  }
  for (const auto& out : all) endOut(out, "");
  // Whoever was let in under this account is let go with it.
  cutViewers("", true);
}

// The given list wins and is only added to. If it holds session 3 while 7 was just made here, the
// result is 3 and 7, so a list asked for before addOut does not lose 7. Ended or expired sessions
// are not put back.
std::vector<control::Session> RemoteDesk::mergeSessions(std::vector<control::Session> sessions) {
  base::Time now = d_.clock().Now();
  std::lock_guard lock(rmMu);
  for (const auto& [id, out] : outs) {
    bool listed = std::any_of(sessions.begin(), sessions.end(),
                              [&](const control::Session& s) { return s.ID == id; });
    if (!listed && !out->ended && out->sess.Until.After(now)) sessions.push_back(out->sess);
  }
  return sessions;
}

std::optional<control::Session> RemoteDesk::guestViewer(const std::string& address) {
  base::Time now = d_.clock().Now();
  std::lock_guard lock(d_.mu_);
  for (const auto& s : d_.sessions_) {
    // A session whose Until equals now is already over here. The search goes on after a mismatch,
    // since one guest may have several sessions.
    if (s.Viewer || !s.Guest || s.Peer.IP != address || !s.Until.After(now)) continue;
    // Only a guest the tunnel took: one whose address collides with
    // another device's was left out of it.
    bool taken = std::any_of(d_.guest_list_.begin(), d_.guest_list_.end(),
                             [&](const control::Node& g) { return g.ID == s.Peer.ID; });
    if (taken) return s;
  }
  return std::nullopt;
}

std::vector<SessionStatus> RemoteDesk::sessionStatus() {
  base::Time now = d_.clock().Now();
  std::vector<SessionStatus> out;
  std::lock_guard lock(d_.mu_);
  for (const auto& s : d_.sessions_) {
    // Expired entries can still be in sessions_, so they are filtered on reading.
    if (now.After(s.Until)) continue;
    // Filled by position: the order must follow the fields of SessionStatus.
    out.push_back(SessionStatus{s.ID, s.Peer.Name, s.Peer.ID, s.Viewer, s.Guest, s.Until, s.Who});
  }
  return out;
}

}  // namespace zarkel::client
