// Userspace mode: listeners and dials that hand out plain descriptors.
#include <sys/socket.h>

#include <cerrno>
#include <random>

#include "internal/netstack/stack.h"

namespace zarkel::netstack {
namespace {

// The ports a dial asks for with SourcePort::kPrivileged.
constexpr uint16_t kLowestPrivilegedPort = 512;
// 1024 - 512 gives 512 candidates, ports 512 to 1023.
constexpr uint32_t kPrivilegedSpan = 1024 - kLowestPrivilegedPort;

// Holds the stack weakly, so an open listener does not keep the stack alive. The ListenState is
// shared, so Accept and Addr work on it without the stack.
class StackListener final : public base::Listener {
 public:
  StackListener(std::weak_ptr<LwipStack> stack, std::shared_ptr<ListenState> st)
      : stack_(std::move(stack)), st_(std::move(st)) {}
  ~StackListener() override { Close(); }

  base::Result<int> Accept() override {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->closed || !st_->ready.empty(); });
    // Checked before the queue: once closed, a waiting Accept fails and hands out no connection.
    if (st_->closed) return std::unexpected(base::ErrClosed);
    base::UniqueFD fd = std::move(st_->ready.front());
    st_->ready.pop_front();
    return fd.Release();
  }

  void Close() override {
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
      // Closes the descriptors of connections that nobody accepted.
      st_->ready.clear();
    }
    st_->cv.notify_all();
    // mu is already released here, so this thread never waits for the core lock while holding mu.
    if (auto s = stack_.lock()) {
      CoreLock lock;
      s->CloseListener(st_);
    }
  }

  std::string Addr() const override { return st_->addr; }

 private:
  std::weak_ptr<LwipStack> stack_;
  std::shared_ptr<ListenState> st_;
};

}  // namespace

base::Result<std::unique_ptr<base::Listener>> LwipStack::ListenTCP(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  if (!hp->first.empty() && hp->first != "0.0.0.0") {
    auto a = base::ParseAddr(hp->first);
    if (!a || *a != opts_.addresses[0]) {
      return std::unexpected(base::Errno("listen tcp", std::string(address), EADDRNOTAVAIL));
    }
  }
  auto st = std::make_shared<ListenState>();
  CoreLock lock;
  if (closed_) return std::unexpected(base::ErrClosed);
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return std::unexpected(base::Errno("listen tcp", std::string(address), ENOMEM));
  tcp_bind_netif(pcb, &netif_);
  // The pcb is bound to the inner address, while callers name and see opts_.addresses[0].
  ip_addr_t own = IPADDR4_INIT(inner_.addr);
  if (tcp_bind(pcb, &own, hp->second) != ERR_OK) {
    tcp_close(pcb);
    return std::unexpected(base::Errno("listen tcp", std::string(address), EADDRINUSE));
  }
  // On success lwIP frees pcb and returns a new one for listening; on failure pcb is still ours to
  // close.
  tcp_pcb* lpcb = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
  if (!lpcb) {
    tcp_close(pcb);
    return std::unexpected(base::Errno("listen tcp", std::string(address), ENOMEM));
  }
  st->pcb = lpcb;
  // The port is read back from lwIP, so a request for port 0 reports the port actually picked.
  st->addr = base::JoinHostPort(opts_.addresses[0].String(), lpcb->local_port);
  // lwIP gets a raw pointer; the entry in listeners_ keeps the state alive until CloseListener has
  // detached it.
  tcp_arg(lpcb, st.get());
  tcp_accept(lpcb, &LwipStack::OnAccept);
  listeners_.insert(st);
  return std::make_unique<StackListener>(weak_from_this(), st);
}

// Needs the core lock held. Clearing pcb makes a repeated call harmless.
void LwipStack::CloseListener(const std::shared_ptr<ListenState>& st) {
  if (st->pcb) {
    tcp_arg(st->pcb, nullptr);
    tcp_accept(st->pcb, nullptr);
    tcp_close(st->pcb);
    st->pcb = nullptr;
  }
  listeners_.erase(st);
}

// Starts the connection under the core lock, then waits without it, so lwIP can go on. The
// DialWait is shared by this thread, the connection and the cancel hook, so it outlives whichever
// ends first.
base::Result<base::UniqueFD> LwipStack::DialTCP(const base::Context& ctx, std::string_view address,
                                                SourcePort from) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto a = base::ParseAddr(hp->first);
  if (!a || !a->Is4()) {
    return std::unexpected(
        base::Errorf("dial tcp {}: the userspace network only reaches IPv4 addresses", address));
  }
  if (auto err = ctx.Err())
    return std::unexpected(base::Wrap(err, "dial tcp " + std::string(address)));
  base::UniqueFD ours, theirs;
  if (auto err = SocketPair(SOCK_STREAM, ours, theirs)) return std::unexpected(err);
  // Privileged ports are tried from a random one on.
  const uint32_t start =
      from == SourcePort::kPrivileged ? std::random_device()() % kPrivilegedSpan : 0;
  auto wait = std::make_shared<DialWait>();
  {
    CoreLock lock;
    if (closed_) return std::unexpected(base::ErrClosed);
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return std::unexpected(base::Errno("dial tcp", std::string(address), ENOMEM));
    tcp_bind_netif(pcb, &netif_);
    ip_addr_t own = IPADDR4_INIT(inner_.addr);
    bool bound = false;
    if (from == SourcePort::kPrivileged) {
      for (uint32_t i = 0; i < kPrivilegedSpan && !bound; i++) {
        // Wraps around within the range: with start 510, the tries go 1022, 1023, 512, 513 and so
        // on, each port once.
        uint16_t port = kLowestPrivilegedPort + (start + i) % kPrivilegedSpan;
        bound = tcp_bind(pcb, &own, port) == ERR_OK;
      }
    }
    if (!bound && tcp_bind(pcb, &own, 0) != ERR_OK) {
      tcp_close(pcb);
      return std::unexpected(base::Errno("dial tcp", std::string(address), EADDRINUSE));
    }
    Conn* c = AddConn(pcb, std::move(ours));
    // Set before tcp_connect, so the callback finds the waiter to wake.
    c->dial = wait;
    auto b = a->As4();
    ip_addr_t dst = IPADDR4_INIT_BYTES(b[0], b[1], b[2], b[3]);
    if (ip4_addr_get_u32(ip_2_ip4(&dst)) == own_) dst = IPADDR4_INIT(inner_.addr);
    err_t err = tcp_connect(pcb, &dst, hp->second, [](void* arg, tcp_pcb*, err_t) -> err_t {
      auto* c = static_cast<Conn*>(arg);
      if (auto w = std::exchange(c->dial, nullptr)) {
        std::lock_guard l(w->mu);
        w->done = true;
        w->cv.notify_all();
      }
      // ERR_ABRT tells lwIP that the pcb is gone and must not be touched after the callback.
      return c->stack->Pump(c) ? ERR_ABRT : ERR_OK;
    });
    if (err != ERR_OK) {
      c->dial.reset();
      Finish(c, true);
      return std::unexpected(base::Errno("dial tcp", std::string(address), EHOSTUNREACH));
    }
  }
  base::CancelHook hook = ctx.OnCancel([wait] {
    // Taking mu keeps a cancellation from slipping in between the waiter's check and its sleep,
    // where the wakeup would be lost.
    std::lock_guard l(wait->mu);
    wait->cv.notify_all();
  });
  bool done;
  {
    std::unique_lock l(wait->mu);
    wait->cv.wait(l, [&] { return wait->done || ctx.Done(); });
    done = wait->done;
  }
  if (!done) {
    // The conn is alive while the wait is not done (Finish completes it).
    CoreLock lock;
    std::unique_lock l(wait->mu);
    // Checked again because the connection may have completed before the core lock was taken; its
    // result then counts, despite the cancellation.
    if (!wait->done) {
      l.unlock();  // Finish takes it
      // Found by its wait object, as a Conn pointer kept from before could be stale once the core
      // lock was released.
      for (auto& [p, c] : conns_) {
        if (c->dial == wait) {
          c->dial.reset();
          Finish(c.get(), true);
          break;
        }
      }
      return std::unexpected(base::Wrap(ctx.Err(), "dial tcp " + std::string(address)));
    }
  }
  std::lock_guard l(wait->mu);
  // On failure, returning closes theirs as well.
  if (wait->err) return std::unexpected(base::Wrap(wait->err, "dial tcp " + std::string(address)));
  return theirs;
}

}  // namespace zarkel::netstack
