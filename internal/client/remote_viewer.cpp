// The viewer listener on this PC's private address: who a connecting
// viewer is, whether it may view this PC (an unattended grant or the PIN),
// and the bridge between it and the screen agent.
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/client/caller.h"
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

// A context that ends when the viewer's side of the connection closes or
// fails, or with parent: a try whose viewer has gone is not waited out.
class hangupWatch {
 public:
  hangupWatch(const base::Context& parent, int fd) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
    if (wake_.Open()) return;  // no watch: the try ends with its deadline
    thread_ = std::thread([this, fd] {
      // Data waiting is not asked about: only the end wakes this.
      pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake_.Get(), POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      if (p[0].revents != 0) cancel_();
    });
  }
  ~hangupWatch() {
    if (thread_.joinable()) {
      wake_.Raise();
      thread_.join();
    }
    cancel_();
  }
  hangupWatch(const hangupWatch&) = delete;
  hangupWatch& operator=(const hangupWatch&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::WakePipe wake_;
  std::thread thread_;
};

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

void RemoteDesk::holdViewerPort() {
#ifdef SO_BINDTODEVICE
  if (d_.cfg_.VrinListen) return;  // the userspace network is the service's alone
  std::lock_guard lock(rmMu);
  if (rmHold) return;
  base::UniqueFD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  // Bound to another device than the tunnel's, it does not stand in the
  // way of the listener there; bound without SO_REUSEADDR, it stands in the
  // way of everyone else's socket on that port.
  static constexpr char kLoopback[] = "lo";
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_BINDTODEVICE, kLoopback, sizeof kLoopback - 1) != 0) {
    return;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kViewerPort);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return;
  rmHold = std::move(fd);
#endif
}

namespace {

// The account whose program holds the viewer port on address, all
// addresses or all IPv6 ones; empty when none is found.
std::string viewerPortOwner(const std::string& address) {
  auto own = base::ParseAddr(address);
  const base::Addr any4 = base::Addr::V4({0, 0, 0, 0});
  const base::Addr any6 = base::Addr::V6({});
  std::vector<std::pair<base::AddrPort, base::AddrPort>> wants = {
      {{any4, kViewerPort}, {any4, 0}}, {{any6, kViewerPort}, {any6, 0}}};
  if (own) wants.push_back({{*own, kViewerPort}, {any4, 0}});
  for (const char* path : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    auto table = base::ReadFile(path);
    if (!table) continue;
    for (const auto& [local, remote] : wants) {
      auto uid = findSocketUID(*table, local, remote);
      if (!uid) continue;
      std::vector<char> buf(16 << 10);
      passwd pw{};
      passwd* found = nullptr;
      if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return fmt::format("{} (uid {})", pw.pw_name, *uid);
      }
      return fmt::format("uid {}", *uid);
    }
  }
  return "";
}

}  // namespace

void RemoteDesk::serve(const base::Context& ctx, std::shared_ptr<rmListener> ln,
                       std::string address) {
  std::string hostport = base::JoinHostPort(address, kViewerPort);
  std::string device;
  {
    std::lock_guard lock(d_.mu_);
    device = d_.ifname_;
  }
  auto failed = [&](const std::string& why) {
    bool changed;
    {
      std::lock_guard lock(rmMu);
      changed = rmListenErr != why;
      rmListenErr = why;
    }
    if (changed && !why.empty()) d_.cfg_.logf("remote desktop: {}", why);
  };
  base::Duration pause = kFirstListenPause;
  while (!ctx.Done()) {
    holdViewerPort();
    // Only viewers arriving through the tunnel reach the listener.
    auto made = d_.cfg_.VrinListen ? d_.cfg_.VrinListen(hostport)
                                   : base::ListenTCP(hostport, device);
    if (!made) {
      std::string why = "cannot listen for viewers on " + hostport + ": " + made.error().Message();
      if (base::ErrnoOf(made.error()) == EADDRINUSE) {
        std::string owner = viewerPortOwner(address);
        why = fmt::format("cannot listen for viewers on {}: another program holds port {}{}",
                          hostport, kViewerPort, owner.empty() ? "" : ", one of " + owner);
      }
      failed(why);
      if (d_.clock().WaitFor(ctx, pause) == base::WaitResult::Canceled) break;
      if (pause < kListenPauseGrowsBelow) pause *= 2;
      continue;
    }
    failed("");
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
        viewerSource from{ap->Unmap().addr.String(),
                          ap->port != 0 && ap->port < kServicePortsBelow};
        // A viewer with a grant is known before any slot is taken, so that
        // others' unanswered tries never keep it out.
        bool counted = !identify(from).granted;
        if (counted && !takeSlot(from.address)) continue;
        d_.spawn([this, c = std::make_shared<base::UniqueFD>(std::move(conn)), from, counted] {
          bridge(std::move(*c), from, counted);
        });
        continue;
      }
      if (ctx.Done() || base::Is(fd.error(), base::ErrClosed)) break;
      if (!base::TemporaryAcceptError(fd.error())) break;
      // Out of descriptors or memory for now: keep the listener and wait.
      backoff = std::clamp<base::Duration>(backoff * 2, kFirstAcceptPause, kLongestAcceptPause);
      if (d_.clock().WaitFor(ctx, backoff) == base::WaitResult::Canceled) break;
    }
    closer.Release();
    l->Close();
  }
  failed("");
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

RemoteDesk::viewerIdentity RemoteDesk::identify(const viewerSource& from) {
  viewerIdentity who;
  {
    std::lock_guard lock(d_.mu_);
    for (const auto& p : d_.peers_) {
      if (p.IP == from.address) {
        who.node = p;
        who.found = !p.Name.empty();
        break;
      }
    }
    if (d_.st_) {
      who.remote_on = d_.st_->RemoteOn;
      // Another local account of the granted device connects from a port
      // of its own: it types the PIN like anyone else.
      if (who.found && from.service && !who.node.PublicKey.empty()) {
        const auto& grants = d_.st_->RemoteUnattended;
        who.granted = std::any_of(grants.begin(), grants.end(), [&](const RemoteGrant& g) {
          return g.Key == who.node.PublicKey;
        });
      }
    }
  }
  if (!who.found) {
    who.guest = guestViewer(from.address);
    if (who.guest) who.node = who.guest->Peer;
    who.granted = false;  // guests always type the PIN
  }
  return who;
}

void RemoteDesk::bridge(base::UniqueFD conn, const viewerSource& from, bool counted) {
  const int fd = conn.Get();
  keepAlive(fd);
  const std::string& address = from.address;
  // The daemon's end ends every viewer.
  base::CancelHook on_stop = d_.ctx_.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  remote::SocketStream vs(fd);
  remote::Writer w(vs);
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

  viewerIdentity who = identify(from);
  const control::Node& viewer = who.node;
  const bool found = who.found;
  const std::optional<control::Session>& guest = who.guest;
  const bool granted = who.granted;
  std::string grant_key;
  if (!found && !guest) return refuse("that device is not on this network");
  if (!who.remote_on) return refuse("remote control is turned off on this PC");
  if (!d_.cfg_.RemoteAgent && !trayFresh()) {
    return refuse("nobody is signed in at this PC to share its screen");
  }
  // The grant went or came since the listener looked.
  if (granted) uncount();
  if (!granted && !counted) {
    if (!takeSlot(address)) return;
    counted = true;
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
  tasks.emplace_back([&, id = guest ? guest->ID : 0, stop = stop] {
    std::string why = watchViewer(address, id, stop);
    if (!why.empty()) {
      (void)sendEnd(w, why);
      if (id != 0) {
        d_.cfg_.logf("remote desktop: session {} for {} cut: {}", id, label, why);
      } else {
        d_.cfg_.logf("remote desktop: {} cut: {}", label, why);
      }
    }
    ended.Signal();
  });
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
  hangupWatch here(d_.ctx_, fd);
  for (int tryNo = 1; tryNo <= kTries; tryNo++) {
    if (w.Write(remote::kPINPrompt, remote::Encode(prompt))) return false;
    auto typed = readPIN(fd, w, here.ctx(), d_.clock());
    if (!typed) return false;
    switch (checkPIN(here.ctx(), *typed, source)) {
      case PINCheck::kGone:
        return false;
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
    if (d_.clock().WaitFor(here.ctx(), kBetweenTries) == base::WaitResult::Canceled) return false;
    prompt = retryPrompt(kTries - tryNo);
  }
  return false;
}

std::string RemoteDesk::watchViewer(const std::string& address, int64_t session,
                                    const base::Context& stop) {
  for (;;) {
    if (d_.clock().WaitFor(stop, kSessionWatch) == base::WaitResult::Canceled) return "";
    base::Time now = d_.clock().Now();
    std::lock_guard lock(d_.mu_);
    if (session == 0) {
      bool still = std::any_of(d_.peers_.begin(), d_.peers_.end(), [&](const control::Node& p) {
        return p.IP == address && !p.Name.empty();
      });
      if (!still) return "that device left this network";
      continue;
    }
    auto it = std::find_if(d_.sessions_.begin(), d_.sessions_.end(),
                           [&](const control::Session& s) { return s.ID == session; });
    if (it == d_.sessions_.end()) return "the session ended";
    if (!it->Until.After(now)) return "the session's time ran out";
  }
}

}  // namespace zarkel::client
