#include "internal/remote/host.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "internal/remote/conn.h"

namespace zarkel::remote {

namespace {

constexpr size_t kTokenSize = 16;
constexpr base::Duration kFirstPause = std::chrono::milliseconds(5);
constexpr base::Duration kLongestPause = std::chrono::seconds(1);

// One accepted connection; its thread owns the descriptor.
struct Conn {
  int fd = -1;
  std::thread thread;
  // Guarded by the host's mu.
  bool pending = true;   // the token has not been read; fd is open
  bool dropped = false;  // shut down to make room for a newer connection
  bool done = false;     // the thread is ending
  std::optional<uint32_t> account;
};

}  // namespace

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

  std::mutex close_mu;  // one Close at a time
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closing = false;                    // guarded by mu
  bool serving = false;                    // guarded by mu
  int active = 0;                          // guarded by mu
  std::list<std::unique_ptr<Conn>> conns;  // guarded by mu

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
  void Handle(Conn* c);
  void Reap();
};

void Host::Impl::Admit(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Reap();
  std::optional<uint32_t> account;
  if (account_of) account = account_of(fd);
  std::lock_guard lock(mu);
  if (closing) {
    ::close(fd);
    return;
  }
  auto waiting = [&](const Conn& c) { return c.pending && !c.dropped && c.account == account; };
  size_t pending = 0;
  for (const auto& c : conns) pending += waiting(*c);
  if (pending >= max_pending) {
    // The oldest of the account's has had the longest to send 16 bytes;
    // the service sends them at once, so it is the likeliest to be a
    // squatter.
    for (auto& c : conns) {
      if (waiting(*c)) {
        c->dropped = true;
        ::shutdown(c->fd, SHUT_RDWR);
        break;
      }
    }
  }
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->account = account;
  Conn* raw = c.get();
  try {
    c->thread = std::thread([this, raw] { Handle(raw); });
  } catch (const std::system_error& e) {
    hooks.logf("remote desktop: cannot serve a connection: {}", e.what());
    ::close(fd);
    return;
  }
  conns.push_back(std::move(c));
}

void Host::Impl::Handle(Conn* c) {
  const int fd = c->fd;
  std::array<uint8_t, kTokenSize> got{};
  base::Error err;
  {
    ShutdownAfter limit(ctx, handshake_timeout, fd);
    SocketStream stream(fd);
    err = ReadFull(stream, got);
  }
  const bool ok = !err && sodium_memcmp(got.data(), token.data(), kTokenSize) == 0;
  if (!err && !ok) hooks.logf("remote desktop: a local connection used the wrong token");
  {
    std::lock_guard lock(mu);
    c->pending = false;
    if (ok) ++active;
  }
  if (ok) {
    ServeSession(ctx, base::UniqueFD(fd), hooks, handshake_timeout);
  } else {
    ::close(fd);
  }
  {
    std::lock_guard lock(mu);
    if (ok) --active;
    c->done = true;
  }
}

// Joins the threads of connections that ended.
void Host::Impl::Reap() {
  std::list<std::unique_ptr<Conn>> ended;
  {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      auto next = std::next(it);
      if ((*it)->done) ended.splice(ended.end(), conns, it);
      it = next;
    }
  }
  for (auto& c : ended) c->thread.join();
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
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.serving; });
    conns = std::move(s.conns);
    s.conns.clear();
  }
  for (auto& c : conns) c->thread.join();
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
  return std::unique_ptr<Host>(new Host(std::move(impl), port->second));
}

}  // namespace zarkel::remote
