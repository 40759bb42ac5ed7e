// Forwarding of the flows the stack terminates: each TCP connection and UDP
// flow a peer opens to the outside is opened again from this computer.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "internal/base/net.h"
#include "internal/engine/shared_tun.h"

namespace zarkel::engine {

namespace {

using Clock = std::chrono::steady_clock;

std::string fullAddr(const netstack::AddrPort& ap) {
  return base::JoinHostPort(ap.addr.String(), ap.port);
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int PollMillis(base::Duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
}

// One direction of a TCP pipe: bytes read from `from` wait in buf until
// `to` takes them.
struct Half {
  int from, to;
  std::atomic<uint64_t>* counter;
  std::vector<uint8_t> buf = std::vector<uint8_t>(64 * 1024);
  size_t off = 0, len = 0;
  bool eof = false;  // `from` ended and `to` was half-closed
};

int64_t Now() { return Clock::now().time_since_epoch().count(); }

}  // namespace

SharedTUN::FlowThread* SharedTUN::admitFlow() {
  std::lock_guard lock(flows_mu_);
  if (flows_closed_) return nullptr;
  // Join the threads of flows that ended, so they do not pile up.
  size_t taken = 0;
  FlowThread* idlest = nullptr;
  for (auto it = flow_threads_.begin(); it != flow_threads_.end();) {
    FlowThread* ft = it->get();
    if (ft->done.load()) {
      ft->thread.join();
      it = flow_threads_.erase(it);
      continue;
    }
    if (!ft->evicted) {
      taken++;
      if (ft->evict_fd >= 0 && (!idlest || ft->active.load() < idlest->active.load())) idlest = ft;
    }
    ++it;
  }
  if (taken >= max_flows_) {
    if (!idlest) return nullptr;
    // The flow's thread sees the hang-up, ends and closes its descriptors.
    ::shutdown(idlest->evict_fd, SHUT_RDWR);
    idlest->evicted = true;
  }
  auto ft = std::make_unique<FlowThread>();
  FlowThread* raw = ft.get();
  flow_threads_.push_back(std::move(ft));
  return raw;
}

void SharedTUN::releaseFlow(FlowThread* slot) {
  std::lock_guard lock(flows_mu_);
  std::erase_if(flow_threads_, [slot](const auto& ft) { return ft.get() == slot; });
}

bool SharedTUN::startFlow(FlowThread* slot, std::function<void()> fn) {
  {
    std::lock_guard lock(flows_mu_);
    if (!flows_closed_) {
      try {
        slot->thread = std::thread([fn = std::move(fn), slot] {
          fn();
          slot->done.store(true);
        });
        return true;
      } catch (const std::system_error&) {
        // Out of threads for now: the flow is refused, the service goes on.
      }
    }
  }
  releaseFlow(slot);
  return false;
}

base::Result<base::UniqueFD> SharedTUN::handleTCP(const netstack::Flow& flow) {
  FlowThread* slot = admitFlow();
  if (!slot) return std::unexpected(base::NewError("engine: too many forwarded flows"));
  std::string dst = fullAddr(flow.dst);
  auto [ctx, cancel] = base::WithTimeout(life_, opts_.dial_timeout);
  auto out = base::DialTCP(ctx, dst);
  cancel();
  if (!out) {
    releaseFlow(slot);
    return std::unexpected(out.error());
  }
  base::UniqueFD outside(*out);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    releaseFlow(slot);
    return std::unexpected(base::Errno("socketpair", "", errno));
  }
  base::UniqueFD stack_side(sv[0]), inside(sv[1]);
  flows_.fetch_add(1);
  auto run = [this, in = std::make_shared<base::UniqueFD>(std::move(inside)),
              o = std::make_shared<base::UniqueFD>(std::move(outside))] {
    pipe(in->Get(), o->Get());
    in->Reset();
    o->Reset();
    flows_.fetch_sub(1);
  };
  if (!startFlow(slot, std::move(run))) {
    flows_.fetch_sub(1);
    return std::unexpected(base::NewError("engine: cannot forward the flow now"));
  }
  total_.fetch_add(1);
  return stack_side;
}

void SharedTUN::pipe(int inside, int outside) {
  SetNonBlocking(inside);
  SetNonBlocking(outside);
  std::array<Half, 2> halves{Half{inside, outside, &rx_bytes_}, Half{outside, inside, &tx_bytes_}};
  auto last = Clock::now();
  for (;;) {
    if (halves[0].eof && halves[1].eof) return;
    auto left = opts_.tcp_idle - (Clock::now() - last);
    if (left <= base::Duration::zero()) return;  // idle: both sides are closed below
    std::array<pollfd, 3> pfds{pollfd{inside, 0, 0}, pollfd{outside, 0, 0},
                               pollfd{wake_.Get(), POLLIN, 0}};
    auto slot = [&](int fd) -> pollfd& { return fd == inside ? pfds[0] : pfds[1]; };
    for (auto& h : halves) {
      if (h.len > 0)
        slot(h.to).events |= POLLOUT;
      else if (!h.eof)
        slot(h.from).events |= POLLIN;
    }
    // A hang-up is reported whatever was asked for. A side whose reading
    // only waits for the other side to drain its buffer is left out, so a
    // hang-up there is seen once reading resumes instead of waking poll
    // over and over; a side that has nothing more to give stays in, and its
    // hang-up means nothing can reach it any more either.
    for (auto& h : halves) {
      pollfd& p = slot(h.from);
      if (p.events == 0 && !h.eof) p.fd = -1;
    }
    int rc = ::poll(pfds.data(), pfds.size(), PollMillis(left));
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    if (pfds[2].revents) return;  // closing
    for (auto& h : halves) {
      if (h.eof && (slot(h.from).revents & (POLLHUP | POLLERR))) return;
    }
    for (auto& h : halves) {
      short rev = slot(h.from).revents;
      if (h.len == 0 && !h.eof && (rev & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(h.from, h.buf.data(), h.buf.size());
        if (n > 0) {
          h.off = 0;
          h.len = static_cast<size_t>(n);
          h.counter->fetch_add(static_cast<uint64_t>(n));
          last = Clock::now();
        } else if (n == 0) {
          h.eof = true;
          ::shutdown(h.to, SHUT_WR);  // the other side sees the end
        } else if (errno != EAGAIN && errno != EINTR) {
          return;  // reset
        }
      }
      if (h.len > 0 && (slot(h.to).revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = ::send(h.to, h.buf.data() + h.off, h.len, MSG_NOSIGNAL);
        if (n > 0) {
          h.off += static_cast<size_t>(n);
          h.len -= static_cast<size_t>(n);
          last = Clock::now();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          return;
        }
      }
    }
  }
}

void SharedTUN::handleUDP(const netstack::Flow& flow, base::UniqueFD inside) {
  const auto& dst = flow.dst;
  FlowThread* slot = admitFlow();
  if (!slot) return;  // closing `inside` ends the flow in the stack
  int family = dst.addr.Is4() ? AF_INET : AF_INET6;
  base::UniqueFD outside(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_storage ss;
  socklen_t len = base::ToSockaddr({dst.addr, dst.port}, family, &ss);
  if (!outside || ::connect(outside.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    releaseFlow(slot);
    return;
  }
  base::Duration idle = dst.port == 53 ? opts_.dns_idle : opts_.udp_idle;
  slot->active.store(Now());
  {
    std::lock_guard lock(flows_mu_);
    slot->evict_fd = inside.Get();
  }
  flows_.fetch_add(1);
  auto run = [this, idle, slot, in = std::make_shared<base::UniqueFD>(std::move(inside)),
              o = std::make_shared<base::UniqueFD>(std::move(outside))] {
    udpFlow(in->Get(), o->Get(), idle, *slot);
    {
      // No eviction may shut down the descriptor once its number is free.
      std::lock_guard lock(flows_mu_);
      slot->evict_fd = -1;
    }
    in->Reset();
    o->Reset();
    flows_.fetch_sub(1);
  };
  if (startFlow(slot, std::move(run))) {
    total_.fetch_add(1);
  } else {
    flows_.fetch_sub(1);
  }
}

void SharedTUN::udpFlow(int inside, int outside, base::Duration idle, FlowThread& slot) {
  SetNonBlocking(inside);
  // Each direction has its own silence clock; the flow ends with the first
  // that runs out.
  std::array<Clock::time_point, 2> last{Clock::now(), Clock::now()};
  std::array<int, 2> from{inside, outside}, to{outside, inside};
  std::array<std::atomic<uint64_t>*, 2> counter{&rx_bytes_, &tx_bytes_};
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto now = Clock::now();
    auto left = idle - (now - std::min(last[0], last[1]));
    if (left <= base::Duration::zero()) return;
    std::array<pollfd, 3> pfds{pollfd{from[0], POLLIN, 0}, pollfd{from[1], POLLIN, 0},
                               pollfd{wake_.Get(), POLLIN, 0}};
    int rc = ::poll(pfds.data(), pfds.size(), PollMillis(left));
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    if (pfds[2].revents) return;
    for (int d = 0; d < 2; d++) {
      if (!pfds[d].revents) continue;
      ssize_t n = ::recv(from[d], buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      if (n == 0 && (pfds[d].revents & POLLHUP)) return;  // the stack closed the flow
      if (n == 0) continue;
      counter[d]->fetch_add(static_cast<uint64_t>(n));
      last[d] = Clock::now();
      slot.active.store(last[d].time_since_epoch().count());
      if (::send(to[d], buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) < 0 && errno != EAGAIN)
        return;
    }
  }
}

}  // namespace zarkel::engine
