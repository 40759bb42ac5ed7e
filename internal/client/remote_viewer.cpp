// The viewer listener on this PC's private address: who a connecting
// viewer is, whether it may view this PC (an unattended grant or the PIN),
// and the bridge between it and the screen agent.
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/client/daemon.h"
#include "internal/client/remote_desk.h"
#include "internal/remote/conn.h"
#include "internal/remote/host.h"

namespace zarkel::client {

namespace {

constexpr base::Duration kFirstListenPause = std::chrono::seconds(2);
constexpr base::Duration kListenPauseGrowsBelow = std::chrono::seconds(30);
constexpr base::Duration kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr base::Duration kLongestAcceptPause = std::chrono::seconds(1);
constexpr base::Duration kPINWait = std::chrono::seconds(180);
constexpr base::Duration kBetweenTries = std::chrono::seconds(1);
constexpr base::Duration kSessionWatch = std::chrono::seconds(1);
constexpr int kTries = 3;

base::Error sendEnd(remote::Writer& w, std::string_view text) {
  return w.Write(remote::kEnd, remote::Encode(text));
}

// The PIN a viewer types: its answer, ping answered, its giving up, or
// nothing within the deadline (then it is told so).
// One time limit for the whole wait: pings do not extend it.
std::optional<std::string> readPIN(int fd, remote::Writer& w, const base::Context& parent,
                                   base::Clock& clock) {
  remote::SocketStream s(fd);
  clockLimit limit(clock, parent, kPINWait);
  base::CancelHook hook = limit.ctx().OnCancel([fd] { ::shutdown(fd, SHUT_RD); });
  for (;;) {
    auto m = remote::ReadLimit(s, remote::kMaxPINAnswerPayload);
    if (!m) {
      hook.Release();
      if (limit.passed()) (void)sendEnd(w, "no PIN was typed");
      return std::nullopt;
    }
    switch (m->type) {
      case remote::kPINAnswer: {
        auto text = remote::DecodeText(m->payload);
        if (!text) return std::nullopt;
        return *text;
      }
      case remote::kPing:
        if (w.Write(remote::kPong)) return std::nullopt;
        break;
      case remote::kEnd:
        return std::nullopt;
      default:
        break;
    }
  }
}

}  // namespace

void RemoteDesk::startRemote(const std::string& address) {
  std::lock_guard lock(rmMu);
  if (rmListen) return;
  auto ln = std::make_shared<rmListener>();
  auto [ctx, cancel] = base::WithCancel(d_.ctx_);
  ln->cancel = cancel;
  rmListen = ln;
  d_.spawn([this, ctx = ctx, ln, address] { serve(ctx, ln, address); });
}

void RemoteDesk::stopRemote() {
  std::shared_ptr<rmListener> ln;
  {
    std::lock_guard lock(rmMu);
    ln = std::exchange(rmListen, nullptr);
  }
  if (!ln) return;
  ln->cancel();
  std::unique_lock lock(ln->mu);
  ln->cv.wait(lock, [&] { return ln->done; });
}

void RemoteDesk::serve(const base::Context& ctx, std::shared_ptr<rmListener> ln,
                       std::string address) {
  std::string hostport = base::JoinHostPort(address, kViewerPort);
  base::Duration pause = kFirstListenPause;
  while (!ctx.Done()) {
    auto made = d_.cfg_.VrinListen ? d_.cfg_.VrinListen(hostport) : base::ListenTCP(hostport);
    if (!made) {
      if (d_.clock().WaitFor(ctx, pause) == base::WaitResult::Canceled) break;
      if (pause < kListenPauseGrowsBelow) pause *= 2;
      continue;
    }
    pause = kFirstListenPause;
    std::shared_ptr<base::Listener> l = std::move(*made);
    d_.cfg_.logf("remote desktop: ready for viewers on {}", l->Addr());
    // Close wakes a blocked accept (the socket is shut down under it).
    base::CancelHook closer = ctx.OnCancel([l] { l->Close(); });
    base::Duration backoff{0};
    for (;;) {
      auto fd = l->Accept();
      if (fd) {
        backoff = base::Duration::zero();
        base::UniqueFD conn(*fd);
        auto ap = base::ParseAddrPort(base::RemoteAddr(conn.Get()));
        if (!ap) continue;
        std::string source = ap->Unmap().addr.String();
        if (!takeSlot(source)) continue;
        d_.spawn([this, c = std::make_shared<base::UniqueFD>(std::move(conn)), source] {
          bridge(std::move(*c), source);
        });
        continue;
      }
      if (ctx.Done() || base::Is(fd.error(), base::ErrClosed)) break;
      if (!remote::TemporaryAcceptError(fd.error())) break;
      // Out of descriptors or memory for now: keep the listener and wait.
      backoff = std::clamp<base::Duration>(backoff * 2, kFirstAcceptPause, kLongestAcceptPause);
      if (d_.clock().WaitFor(ctx, backoff) == base::WaitResult::Canceled) break;
    }
    closer.Release();
    l->Close();
  }
  std::lock_guard lock(ln->mu);
  ln->done = true;
  ln->cv.notify_all();
}

bool RemoteDesk::takeSlot(const std::string& source) {
  std::lock_guard lock(rmMu);
  int& mine = unadmitted[source];
  if (mine >= kUnadmittedPerSource || unadmitted_all >= kUnadmittedTotal) {
    if (mine == 0) unadmitted.erase(source);
    return false;
  }
  mine++;
  unadmitted_all++;
  return true;
}

void RemoteDesk::freeSlot(const std::string& source) {
  std::lock_guard lock(rmMu);
  if (--unadmitted[source] <= 0) unadmitted.erase(source);
  unadmitted_all--;
}

void RemoteDesk::bridge(base::UniqueFD conn, const std::string& address) {
  const int fd = conn.Get();
  // The daemon's end ends every viewer.
  base::CancelHook on_stop = d_.ctx_.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  remote::SocketStream vs(fd);
  remote::Writer w(vs);
  bool counted = true;  // still among the unadmitted
  auto uncount = [&] {
    if (counted) freeSlot(address);
    counted = false;
  };
  auto refuse = [&](std::string_view text) {
    uncount();
    (void)sendEnd(w, text);
    on_stop.Release();
    remote::CloseAfterLastMessage(d_.ctx_, std::move(conn));
  };

  control::Node viewer;
  bool found = false, remote_on = false, granted = false;
  std::string grant_key;
  {
    std::lock_guard lock(d_.mu_);
    for (const auto& p : d_.peers_) {
      if (p.IP == address) {
        viewer = p;
        found = !p.Name.empty();
        break;
      }
    }
    if (d_.st_) {
      remote_on = d_.st_->RemoteOn;
      if (found && !viewer.PublicKey.empty()) {
        granted = std::any_of(d_.st_->RemoteUnattended.begin(), d_.st_->RemoteUnattended.end(),
                              [&](const RemoteGrant& g) { return g.Key == viewer.PublicKey; });
      }
    }
  }
  std::optional<control::Session> guest;
  if (!found) {
    guest = guestViewer(address);
    if (guest) viewer = guest->Peer;
    granted = false;  // guests always type the PIN
  }
  if (!found && !guest) return refuse("that device is not on this network");
  if (!remote_on) return refuse("remote control is turned off on this PC");
  if (!d_.cfg_.RemoteAgent && !trayFresh()) {
    return refuse("nobody is signed in at this PC to share its screen");
  }
  std::string label = viewer.Name;
  if (guest && !guest->Who.empty()) label += " (" + guest->Who + ")";

  std::string way;
  if (granted) {
    way = "with unattended access";
    grant_key = viewer.PublicKey;
  } else {
    if (!askPIN(fd, w, label, address)) {
      uncount();
      return;
    }
    way = "with the PIN";
  }
  if (guest) way += ", by Vrin ID";
  uncount();

  // From here on a change of the settings cuts this viewer; one made
  // before it was listed is caught by looking again.
  std::shared_ptr<rmListener> ln;
  uint64_t me;
  {
    std::lock_guard lock(rmMu);
    ln = rmListen;
    me = next_viewer++;
    admitted[me] = admittedViewer{grant_key, fd};
  }
  struct unlist {
    RemoteDesk& rm;
    uint64_t me;
    ~unlist() {
      std::lock_guard lock(rm.rmMu);
      rm.admitted.erase(me);
    }
  } listed{*this, me};
  if (!stillAllowed(grant_key)) return;

  auto agent = openAgent(label);
  if (!agent) {
    (void)sendEnd(w, agent.error().Message());
    d_.cfg_.logf("remote desktop: no session for {}: {}", viewer.Name, agent.error());
    return;
  }
  agentSlot slot;
  slot.set(std::make_shared<agentConn>(std::move(agent->conn)));
  // Counted before the viewer hears the hello, so that whoever it tells
  // finds it counted.
  auto count = [&](int64_t by) {
    if (!ln) return;
    std::lock_guard lock(ln->mu);
    ln->active += by;
  };
  count(1);
  if (w.Write(remote::kHello, agent->hello)) {
    count(-1);
    slot.close();
    return;
  }
  d_.cfg_.logf("remote desktop: {} is viewing this PC ({})", label, way);

  firstEnd ended;
  auto [stop, close_stop] = base::WithCancel(base::Context::Background());
  std::vector<std::thread> tasks;
  tasks.emplace_back([&, name = viewer.Name] {
    relayViewer(vs, slot, w, name);
    ended.Signal();
  });
  tasks.emplace_back([&] {
    followAgent(slot, w);
    ended.Signal();
  });
  if (guest) {
    tasks.emplace_back([&, id = guest->ID, stop = stop] {
      std::string why = watchSession(id, stop);
      if (!why.empty()) {
        (void)sendEnd(w, why);
        d_.cfg_.logf("remote desktop: session {} for {} cut: {}", id, label, why);
      }
      ended.Signal();
    });
  }
  ended.Wait();

  close_stop();
  count(-1);
  d_.cfg_.logf("remote desktop: {} stopped viewing this PC", label);
  slot.close();
  // Every task is woken and joined before the descriptor goes.
  ::shutdown(fd, SHUT_RDWR);
  for (auto& t : tasks) t.join();
}

bool RemoteDesk::stillAllowed(const std::string& grant_key) {
  std::lock_guard lock(d_.mu_);
  if (!d_.st_ || !d_.st_->RemoteOn) return false;
  if (grant_key.empty()) return true;
  const auto& grants = d_.st_->RemoteUnattended;
  return std::any_of(grants.begin(), grants.end(),
                     [&](const RemoteGrant& g) { return g.Key == grant_key; });
}

bool RemoteDesk::askPIN(int fd, remote::Writer& w, const std::string& label,
                        const std::string& source) {
  std::string prompt;
  for (int tryNo = 1; tryNo <= kTries; tryNo++) {
    if (w.Write(remote::kPINPrompt, remote::Encode(prompt))) return false;
    auto typed = readPIN(fd, w, d_.ctx_, d_.clock());
    if (!typed) return false;
    switch (checkPIN(d_.ctx_, *typed, source)) {
      case PINCheck::kRight:
        return true;
      case PINCheck::kTooMany:
        d_.cfg_.logf("remote desktop: too many wrong PINs; made a new one");
        (void)sendEnd(w,
                      "too many wrong PINs, so this PC made a new one: ask the person at the PC "
                      "for it");
        return false;
      case PINCheck::kWrong:
        break;
    }
    d_.cfg_.logf("remote desktop: {} typed a wrong PIN", label);
    if (tryNo == kTries) {
      (void)sendEnd(w, "that PIN is not right");
      return false;
    }
    if (d_.clock().WaitFor(d_.ctx_, kBetweenTries) == base::WaitResult::Canceled) return false;
    prompt = retryPrompt(kTries - tryNo);
  }
  return false;
}

std::string RemoteDesk::watchSession(int64_t id, const base::Context& stop) {
  for (;;) {
    if (d_.clock().WaitFor(stop, kSessionWatch) == base::WaitResult::Canceled) return "";
    base::Time now = d_.clock().Now();
    std::lock_guard lock(d_.mu_);
    auto it = std::find_if(d_.sessions_.begin(), d_.sessions_.end(),
                           [&](const control::Session& s) { return s.ID == id; });
    if (it == d_.sessions_.end()) return "the session ended";
    if (!it->Until.After(now)) return "the session's time ran out";
  }
}

}  // namespace zarkel::client
