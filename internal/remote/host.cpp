#include "internal/remote/host.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace zarkel::remote {

namespace {

constexpr size_t kTokenSize = 16;
constexpr base::Duration kFirstPause = std::chrono::milliseconds(5);
constexpr base::Duration kLongestPause = std::chrono::seconds(1);

using Steady = std::chrono::steady_clock;

// An accepted connection that has not sent its whole token yet. The door
// thread owns it.
struct Pending {
  int fd = -1;
  std::optional<uint32_t> account;
  Steady::time_point deadline;
  std::array<uint8_t, kTokenSize> got{};
  size_t have = 0;
};

// A verified connection served on a thread of its own.
struct Session {
  std::thread thread;
  bool done = false;  // guarded by the host's mu
};

}  // namespace

// Connections wait for their token in one thread, the door, which polls
// them all: a flood of connections then costs the accepting thread an
// accept and a lookup each, so the accept queue stays short and the
// service's connection is not left behind thousands of others. Only a
// verified connection gets a thread.
struct Host::Impl {
  SessionHooks hooks;
  base::Duration handshake_timeout;
  size_t max_pending;
  std::function<std::optional<uint32_t>(int)> account_of;
  base::Clock& clock;
  std::unique_ptr<base::Listener> ln;
  std::array<uint8_t, kTokenSize> token{};
  // Ends every handshake and session when the host closes.
  base::Context ctx;
  base::CancelFunc cancel;
  base::WakePipe wake;  // new connections, or closing
  std::thread door;

  std::mutex close_mu;  // one Close at a time
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closing = false;           // guarded by mu
  bool door_shut = false;         // the door failed: new connections are closed; guarded by mu
  bool serving = false;           // guarded by mu
  int active = 0;                 // guarded by mu
  std::vector<Pending> incoming;  // guarded by mu
  std::list<std::unique_ptr<Session>> sessions;  // guarded by mu

  Impl(SessionHooks h, HostOptions& o)
      : hooks(std::move(h)),
        handshake_timeout(o.handshake_timeout),
        max_pending(std::max<size_t>(o.max_pending, 1)),
        account_of(std::move(o.account)),
        clock(o.clock != nullptr ? *o.clock : base::SystemClock()),
        ln(std::move(o.listener)) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }

  void Admit(int fd);
  void Door();
  // Reads what a pending connection sent; true once it is done with (served,
  // refused or gone).
  bool Read(Pending& p);
  void StartSession(int fd);
  void Reap();
};

void Host::Impl::Admit(int fd) {
  std::optional<uint32_t> account;
  if (account_of) account = account_of(fd);
  {
    std::lock_guard lock(mu);
    if (!closing && !door_shut) {
      incoming.push_back(
          {.fd = fd, .account = account, .deadline = Steady::now() + handshake_timeout});
      fd = -1;
    }
  }
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  wake.Raise();
}

void Host::Impl::Door() {
  std::list<Pending> pending;  // oldest first
  std::vector<pollfd> polled;
  for (;;) {
    std::vector<Pending> fresh;
    {
      std::lock_guard lock(mu);
      if (closing) break;
      fresh.swap(incoming);
    }
    for (auto& p : fresh) {
      // Beyond the cap the account's oldest goes: it has had the longest
      // to send 16 bytes, and the service sends them at once, so it is the
      // likeliest to be a squatter.
      auto same = [&](const Pending& q) { return q.account == p.account; };
      if (static_cast<size_t>(std::count_if(pending.begin(), pending.end(), same)) >= max_pending) {
        auto oldest = std::find_if(pending.begin(), pending.end(), same);
        ::close(oldest->fd);
        pending.erase(oldest);
      }
      pending.push_back(std::move(p));
    }
    Reap();

    polled.assign(1, pollfd{.fd = wake.Get(), .events = POLLIN, .revents = 0});
    auto first = Steady::time_point::max();
    for (const auto& p : pending) {
      polled.push_back({.fd = p.fd, .events = POLLIN, .revents = 0});
      first = std::min(first, p.deadline);
    }
    int timeout = -1;
    if (!pending.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Steady::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    }
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      hooks.logf("remote desktop: poll: {}; refusing new connections", std::strerror(errno));
      break;
    }
    if (polled[0].revents != 0) wake.Drain();
    const auto now = Steady::now();
    size_t i = 1;
    for (auto it = pending.begin(); it != pending.end(); ++i) {
      bool done = polled[i].revents != 0 && Read(*it);
      if (!done && now >= it->deadline) {
        ::close(it->fd);
        done = true;
      }
      it = done ? pending.erase(it) : std::next(it);
    }
  }
  std::lock_guard lock(mu);
  door_shut = true;
  for (const auto& p : pending) ::close(p.fd);
  for (const auto& p : incoming) ::close(p.fd);
  incoming.clear();
}

bool Host::Impl::Read(Pending& p) {
  ssize_t n = ::recv(p.fd, p.got.data() + p.have, kTokenSize - p.have, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) {
    ::close(p.fd);
    return true;
  }
  p.have += static_cast<size_t>(n);
  if (p.have < kTokenSize) return false;
  if (sodium_memcmp(p.got.data(), token.data(), kTokenSize) != 0) {
    hooks.logf("remote desktop: a local connection used the wrong token");
    ::close(p.fd);
    return true;
  }
  StartSession(p.fd);
  return true;
}

void Host::Impl::StartSession(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard lock(mu);
  auto s = std::make_unique<Session>();
  Session* raw = s.get();
  try {
    s->thread = std::thread([this, raw, fd] {
      ServeSession(ctx, base::UniqueFD(fd), hooks, handshake_timeout);
      std::lock_guard lock(mu);
      --active;
      raw->done = true;
      wake.Raise();  // to be joined
    });
  } catch (const std::system_error& e) {
    hooks.logf("remote desktop: cannot serve a connection: {}", e.what());
    ::close(fd);
    return;
  }
  ++active;
  sessions.push_back(std::move(s));
}

// Joins the threads of sessions that ended.
void Host::Impl::Reap() {
  std::list<std::unique_ptr<Session>> ended;
  {
    std::lock_guard lock(mu);
    for (auto it = sessions.begin(); it != sessions.end();) {
      auto next = std::next(it);
      if ((*it)->done) ended.splice(ended.end(), sessions, it);
      it = next;
    }
  }
  for (auto& s : ended) s->thread.join();
}

Host::Host(std::unique_ptr<Impl> impl, uint16_t port) : impl_(std::move(impl)), port_(port) {}

Host::~Host() { Close(); }

void Host::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closing || s.serving) return;
    s.serving = true;
  }
  base::Duration pause{0};
  for (;;) {
    auto fd = s.ln->Accept();
    if (fd) {
      pause = base::Duration::zero();
      s.Admit(*fd);
      continue;
    }
    if (base::Is(fd.error(), base::ErrClosed) || !base::TemporaryAcceptError(fd.error())) break;
    pause = std::clamp<base::Duration>(pause * 2, kFirstPause, kLongestPause);
    s.hooks.logf("remote desktop: accept: {}; retrying in {}ms", fd.error(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    if (s.clock.WaitFor(s.ctx, pause) == base::WaitResult::Canceled) break;
  }
  {
    std::lock_guard lock(s.mu);
    s.serving = false;
  }
  s.cv.notify_all();
}

std::string Host::Token() const {
  char hex[kTokenSize * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, impl_->token.data(), kTokenSize);
  return hex;
}

int Host::Active() const {
  std::lock_guard lock(impl_->mu);
  return impl_->active;
}

void Host::Close() {
  Impl& s = *impl_;
  std::lock_guard once(s.close_mu);
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
  }
  s.cancel();
  if (s.ln) s.ln->Close();
  s.wake.Raise();
  if (s.door.joinable()) s.door.join();
  std::list<std::unique_ptr<Session>> sessions;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.serving; });
    sessions = std::move(s.sessions);
    s.sessions.clear();
  }
  for (auto& c : sessions) c->thread.join();
  s.ln.reset();  // frees the port
}

base::Result<std::unique_ptr<Host>> NewHostWith(SessionHooks hooks, HostOptions options) {
  if (!options.listener) {
    auto ln = base::ListenTCP("127.0.0.1:0");
    if (!ln) return std::unexpected(ln.error());
    options.listener = std::move(*ln);
  }
  auto port = base::SplitHostPort(options.listener->Addr());
  if (!port) return std::unexpected(port.error());
  if (sodium_init() < 0) return std::unexpected(base::NewError("remote: no random source"));
  auto impl = std::make_unique<Host::Impl>(std::move(hooks), options);
  randombytes_buf(impl->token.data(), kTokenSize);
  if (auto err = impl->wake.Open()) return std::unexpected(err);
  try {
    impl->door = std::thread([s = impl.get()] { s->Door(); });
  } catch (const std::system_error& e) {
    return std::unexpected(base::Errorf("remote: cannot start: {}", e.what()));
  }
  return std::unique_ptr<Host>(new Host(std::move(impl), port->second));
}

}  // namespace zarkel::remote
