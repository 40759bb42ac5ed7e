// Shared programs: while the tunnel is up, one listener per entry of the
// State's services list on this device's private address, forwarding every
// connection to the program (on this PC or a host of its local network).
//
// Only devices of this network reach a listener: callers outside the
// network's range and guest devices are turned away, and on a system
// interface the listeners take connections from the tunnel alone. Every
// forwarded connection is tracked by its listener, so that removing the
// entry, a logout or the tunnel going down cuts it and joins its thread.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"
#include "internal/client/local.h"
#include "internal/client/local_mux.h"

namespace zarkel::client {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kMaxServices = 20;
constexpr int kListenTries = 10;
constexpr base::Duration kListenRetry = milliseconds(500);
constexpr base::Duration kDialTimeout = seconds(5);
constexpr base::Duration kReachTimeout = seconds(2);
constexpr size_t kCopyBuffer = 64 << 10;
constexpr base::Duration kAcceptPauseMin = milliseconds(5);
constexpr base::Duration kAcceptPauseMax = seconds(1);

bool textHas(const base::Error& err, std::initializer_list<std::string_view> parts) {
  std::string text = base::ToLower(err.Message());
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

bool isInUse(const base::Error& err) { return textHas(err, {"in use", "only one usage", "10048"}); }

bool isAddrNotAvail(const base::Error& err) {
  return textHas(err, {"can't assign", "cannot assign", "not available", "10049"});
}

int64_t portOf(std::string_view host_port) {
  auto hp = base::SplitHostPort(host_port);
  return hp ? hp->second : 0;
}

bool reachable(std::string_view host_port) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kReachTimeout);
  auto fd = base::DialTCP(ctx, host_port);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

}  // namespace

// A connection being forwarded: both descriptors stay open until its
// thread has ended, so that a stop can shut them down at any moment.
struct SvcFlow {
  std::thread thread;
  int in = -1;   // the accepted connection
  int out = -1;  // the connection to the program; -1 while dialing
  bool ended = false;
};

// One shared program being served.
struct SvcListener {
  control::Service svc;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread serving;

  std::mutex mu;  // guards everything below
  std::unique_ptr<base::Listener> ln;
  int64_t flows = 0;
  int64_t total = 0;
  std::string err;
  bool direct = false;
  std::list<SvcFlow> conns;
  base::Duration idle;  // limits of the feature when the listener was made
  size_t cap = 0;

  // Ends serving, cuts every forwarded connection and joins all threads.
  void stop() {
    cancel();
    {
      std::lock_guard lock(mu);
      if (ln) ln->Close();
    }
    if (serving.joinable()) serving.join();
    std::list<SvcFlow> cut;
    {
      std::lock_guard lock(mu);
      for (auto& f : conns) {
        if (f.in >= 0) ::shutdown(f.in, SHUT_RDWR);
        if (f.out >= 0) ::shutdown(f.out, SHUT_RDWR);
      }
      cut.swap(conns);
    }
    for (auto& f : cut) f.thread.join();
  }

  // Joins the threads of connections that have ended; the caller holds mu.
  // Returns the connections still alive.
  size_t reapLocked() {
    size_t alive = 0;
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->ended) {
        it->thread.join();  // its function has returned
        it = conns.erase(it);
      } else {
        ++alive;
        ++it;
      }
    }
    return alive;
  }
};

// The feature's state, owned by the Daemon.
struct SharedPrograms {
  std::mutex mu;  // svcMu: guards the fields below; held for a whole reconciliation
  std::map<int64_t, std::unique_ptr<SvcListener>> svcs;
  base::Addr ip;        // invalid while the tunnel is down
  std::string device;   // the tunnel's system interface; empty in userspace mode
  base::Duration idle;  // a forwarded connection with no traffic this long is closed
  size_t cap;           // connections forwarded at once per program
};

std::shared_ptr<SharedPrograms> newSharedPrograms() {
  auto p = std::make_shared<SharedPrograms>();
  p->idle = std::chrono::hours(2);
  p->cap = 256;
  return p;
}

// A program entry whose target is the service's own local API: sharing it
// would hand every device of the network the root service's controls.
bool Daemon::targetsLocalAPI(const control::Service& s) const {
  if (!s.Host.empty()) return false;
  auto api = base::SplitHostPort(cfg_.LocalAPI.empty() ? kDefaultLocalAPI : cfg_.LocalAPI);
  int64_t api_port = api ? api->second : 0;
  return (s.TargetPort == 0 ? s.Port : s.TargetPort) == api_port;
}

bool Daemon::svcCallerAllowed(int fd) {
  base::AddrPort caller = base::ParseAddrPort(base::RemoteAddr(fd)).value_or(base::AddrPort{});
  base::Addr ip = caller.Unmap().addr;
  if (!ip.IsValid()) return false;
  std::lock_guard lock(mu_);
  if (!st_) return false;
  auto net = base::ParsePrefix(st_->NetworkCIDR);
  if (!net || !net->Masked().Contains(ip)) return false;
  return std::none_of(guest_list_.begin(), guest_list_.end(), [&](const control::Node& g) {
    auto gip = base::ParseAddr(g.IP);
    return gip && *gip == ip;
  });
}

void Daemon::startServices(const State& st, const base::Addr& node_addr) {
  std::string device;
  {
    std::lock_guard lock(mu_);
    if (!cfg_.SkipNetcfg) device = ifname_;
  }
  std::lock_guard lock(svc_->mu);
  svc_->ip = node_addr;
  svc_->device = device;
  (void)st;  // the list is read from the held State, as every reconciliation does
  reconcileServicesLocked();
}

void Daemon::stopServices() {
  std::lock_guard lock(svc_->mu);
  svc_->ip = base::Addr();
  for (auto& [port, l] : svc_->svcs) l->stop();
  svc_->svcs.clear();
}

void Daemon::reconcileServicesLocked() {
  std::map<int64_t, control::Service> want;
  if (svc_->ip.IsValid()) {
    std::lock_guard lock(mu_);
    if (st_) {
      for (const auto& s : st_->Services) want[s.Port] = s;
    }
  }
  auto& svcs = svc_->svcs;
  for (auto it = svcs.begin(); it != svcs.end();) {
    auto w = want.find(it->first);
    if (w == want.end() || !(w->second == it->second->svc)) {
      it->second->stop();
      it = svcs.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [port, s] : want) {
    if (svcs.contains(port)) continue;
    auto l = std::make_unique<SvcListener>();
    l->svc = s;
    l->idle = svc_->idle;
    l->cap = svc_->cap;
    std::tie(l->ctx, l->cancel) = base::WithCancel(base::Context::Background());
    SvcListener* raw = l.get();
    l->serving = std::thread(
        [this, raw, ip = svc_->ip, device = svc_->device] { serveService(*raw, ip, device); });
    svcs.emplace(port, std::move(l));
  }
}

void Daemon::serveService(SvcListener& l, const base::Addr& ip, const std::string& device) {
  const control::Service& s = l.svc;
  std::string target = s.Target();
  std::string addr = base::JoinHostPort(ip.String(), static_cast<uint16_t>(s.Port));
  if (targetsLocalAPI(s)) {
    std::lock_guard lock(l.mu);
    l.err = "the service's own local API cannot be shared";
    cfg_.logf("share program {}: {}", base::Quote(s.Name), l.err);
    return;
  }

  base::Result<std::unique_ptr<base::Listener>> ln = std::unexpected(base::Error());
  for (int i = 0; i < kListenTries; i++) {
    // On a userspace network the private address exists only there.
    ln = cfg_.VrinListen ? cfg_.VrinListen(addr) : base::ListenTCP(addr, device);
    if (ln || !isAddrNotAvail(ln.error())) break;
    if (clock_->WaitFor(l.ctx, kListenRetry) == base::WaitResult::Canceled) return;
  }
  if (!ln) {
    const base::Error& err = ln.error();
    {
      std::lock_guard lock(l.mu);
      if (isInUse(err) && s.Host.empty() && s.TargetPort == 0 && reachable(target)) {
        l.direct = true;
      } else if (isInUse(err)) {
        l.err = fmt::format("port {} is already used on this PC; share it on another port", s.Port);
      } else {
        l.err = fmt::format("cannot listen on {}: {}", addr, err.Message());
      }
    }
    cfg_.logf("share program {}: {}", base::Quote(s.Name), err);
    return;
  }
  base::Listener* listener;
  {
    std::lock_guard lock(l.mu);
    l.ln = std::move(*ln);
    listener = l.ln.get();
    // A stop that came between listening and here found no socket to close.
    if (l.ctx.Done()) return;
  }
  cfg_.logf("share program {}: {} \u2192 {}", base::Quote(s.Name), addr, target);

  base::Duration pause{0};
  std::string failed;  // the accept error being retried
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      if (base::Is(conn.error(), base::ErrClosed) || l.ctx.Done()) return;
      // Out of descriptors, most likely: forwarded connections that end give
      // some back, so the listener tries again after a growing pause.
      pause = std::clamp<base::Duration>(pause * 2, kAcceptPauseMin, kAcceptPauseMax);
      std::string text = fmt::format("cannot take connections: {}", conn.error().Message());
      if (text != failed) {
        failed = text;
        {
          std::lock_guard lock(l.mu);
          l.err = text;
        }
        cfg_.logf("share program {}: {}; trying again", base::Quote(s.Name), text);
      }
      if (clock_->WaitFor(l.ctx, pause) == base::WaitResult::Canceled) return;
      continue;
    }
    if (!failed.empty()) {
      std::lock_guard lock(l.mu);
      if (l.err == failed) l.err.clear();
      failed.clear();
    }
    pause = base::Duration::zero();
    base::UniqueFD in(*conn);
    if (!svcCallerAllowed(in.Get())) continue;
    std::lock_guard lock(l.mu);
    if (l.reapLocked() >= l.cap) continue;  // over the cap: closed at once
    SvcFlow& f = l.conns.emplace_back();
    f.in = in.Release();
    f.thread = std::thread([this, &l, &f, target] { forwardService(l, f, target); });
  }
}

namespace {

// Copies both ways until both have ended, the connection has been idle for
// `idle`, or a stop shut the sockets down. End of stream from one side is
// passed on as a half-close of the other. A side that stops reading counts
// as idle: a send that moves nothing for `idle` ends the connection.
void copyBothWays(int a, int b, base::Duration idle) {
  std::vector<char> buf(kCopyBuffer);
  bool a_open = true, b_open = true;
  int idle_ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(idle).count());
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(idle).count();
  timeval tv{.tv_sec = static_cast<time_t>(us / 1'000'000),
             .tv_usec = static_cast<suseconds_t>(us % 1'000'000)};
  for (int fd : {a, b}) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (a_open || b_open) {
    pollfd fds[2];
    int n = 0;
    if (a_open) fds[n++] = {a, POLLIN, 0};
    if (b_open) fds[n++] = {b, POLLIN, 0};
    int rc = ::poll(fds, n, idle_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;  // idle (or poll failed)
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      int src = fds[i].fd;
      int dst = src == a ? b : a;
      ssize_t got = ::recv(src, buf.data(), buf.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0 && base::SendAll(dst, std::string_view(buf.data(), got)) == 0) continue;
      if (got > 0) return;  // the other side is gone
      ::shutdown(dst, SHUT_WR);
      (src == a ? a_open : b_open) = false;
    }
  }
}

}  // namespace

void Daemon::forwardService(SvcListener& l, SvcFlow& f, const std::string& target) {
  auto [ctx, cancel] = base::WithTimeout(l.ctx, kDialTimeout);
  auto out = base::DialTCP(ctx, target);
  std::unique_lock lock(l.mu);
  // Stopped while dialing: the stop did not see this connection's socket.
  if (out && l.ctx.Done()) {
    ::close(*out);
    out = std::unexpected(base::ErrCanceled);
  }
  if (!out) {
    const control::Service& s = l.svc;
    if (!l.ctx.Done()) {
      l.err = fmt::format("{} is not answering on port {} ({})",
                          s.Host.empty() ? "the program" : s.Host, portOf(target),
                          out.error().Message());
    }
    ::close(std::exchange(f.in, -1));
    f.ended = true;
    return;
  }
  f.out = *out;
  l.flows++;
  l.total++;
  l.err.clear();
  int in = f.in;
  lock.unlock();

  copyBothWays(in, *out, l.idle);

  lock.lock();
  l.flows--;
  ::close(std::exchange(f.out, -1));
  ::close(std::exchange(f.in, -1));
  f.ended = true;
}

std::optional<std::vector<ServiceStatus>> Daemon::servicesStatus(
    const std::optional<State>& st) {
  if (!st) return std::nullopt;
  std::vector<ServiceStatus> out;
  std::lock_guard lock(svc_->mu);
  for (const auto& s : st->Services) {
    ServiceStatus ss;
    static_cast<control::Service&>(ss) = s;
    ss.Address = s.Address(st->NodeIP);
    if (auto it = svc_->svcs.find(s.Port); it != svc_->svcs.end()) {
      SvcListener& l = *it->second;
      std::lock_guard ll(l.mu);
      ss.Flows = l.flows;
      ss.Total = l.total;
      ss.Error = l.err;
      ss.Direct = l.direct;
    }
    out.push_back(std::move(ss));
  }
  return out;
}

base::Error Daemon::changeServices(const std::function<base::Result<std::vector<control::Service>>(
                                       const std::vector<control::Service>&)>& change) {
  {
    std::lock_guard lock(mu_);
    if (!st_) return errNotLoggedIn;
    auto list = change(st_->Services);
    if (!list) return list.error();
    std::swap(st_->Services, *list);
    // A list the file would not keep is not served either.
    if (auto err = st_->Save(cfg_.StateDir)) {
      std::swap(st_->Services, *list);
      return err;
    }
  }
  {
    std::lock_guard lock(svc_->mu);
    reconcileServicesLocked();
  }
  wakeSync();
  return {};
}

base::Error Daemon::AddService(const control::Service& entry) {
  auto s = control::NormalizeService(entry);
  if (!s) return s.error();
  if (targetsLocalAPI(*s)) {
    return base::NewError("the service's own local API cannot be shared");
  }
  return changeServices([&](const std::vector<control::Service>& old)
                            -> base::Result<std::vector<control::Service>> {
    std::vector<control::Service> list;
    for (const auto& e : old) {
      if (e.Port != s->Port) list.push_back(e);
    }
    list.push_back(*s);
    if (list.size() > kMaxServices) {
      return std::unexpected(base::Errorf("at most {} programs can be shared", kMaxServices));
    }
    return list;
  });
}

base::Error Daemon::RemoveService(int64_t port) {
  return changeServices([&](const std::vector<control::Service>& old)
                            -> base::Result<std::vector<control::Service>> {
    std::vector<control::Service> list;
    for (const auto& e : old) {
      if (e.Port != port) list.push_back(e);
    }
    if (list.size() == old.size()) {
      return std::unexpected(base::Errorf("no program is shared on port {}", port));
    }
    return list;
  });
}

void Daemon::setServiceLimits(base::Duration idle, size_t cap) {
  std::lock_guard lock(svc_->mu);
  svc_->idle = idle;
  svc_->cap = cap;
}

// Routes of the shared programs and the shared-folder refusal.
namespace {

struct PortBody {
  int64_t Port = 0;
};
struct EnabledBody {
  bool Enabled = false;
};

}  // namespace
}  // namespace zarkel::client

namespace zarkel::base::json {
template <>
struct Record<zarkel::client::PortBody> {
  using R = zarkel::client::PortBody;
  static constexpr std::string_view name = "PortBody";
  static constexpr auto fields = std::tuple(F("port", &R::Port));
};
template <>
struct Record<zarkel::client::EnabledBody> {
  using R = zarkel::client::EnabledBody;
  static constexpr std::string_view name = "EnabledBody";
  static constexpr auto fields = std::tuple(F("enabled", &R::Enabled));
};
}  // namespace zarkel::base::json

namespace zarkel::client {

void sharedProgramRoutes(Mux& mux, Daemon& d) {
  mux.Handle("POST /services/add", [&d](Call& c) {
    control::Service body;
    if (!decodeBody(c, kBodyCap, body)) return;
    if (auto err = d.AddService(body)) return writeError(c.res, 409, err.Message());
    writeStatus(c, d.GetStatus());
  });
  mux.Handle("POST /services/remove", [&d](Call& c) {
    PortBody body;
    if (!decodeBody(c, kBodyCap, body)) return;
    if (auto err = d.RemoveService(body.Port)) return writeError(c.res, 409, err.Message());
    writeStatus(c, d.GetStatus());
  });
  mux.Handle("POST /fileshare", [](Call& c) {
    EnabledBody body;
    if (!decodeBody(c, kBodyCap, body)) return;
    writeError(c.res, 409, "shared folders over VELDOR Vrin are set up on Windows PCs");
  });
}

}  // namespace zarkel::client
