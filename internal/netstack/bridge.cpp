// TCP connections of lwIP bridged to stream sockets. Everything here runs
// with the core lock held: in lwIP callbacks or in the stack's loop.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "internal/netstack/stack.h"

namespace zarkel::netstack {
namespace {

constexpr size_t kMaxIov = 64;
// The least a read from the socket asks for while data is in flight.
constexpr size_t kMinRead = 16 << 10;

base::Error ErrorOf(err_t err) {
  switch (err) {
    case ERR_RST:
      return base::Errno("connect", "", ECONNREFUSED);
    case ERR_ABRT:
      return base::Errno("connect", "", ETIMEDOUT);
    default:
      return base::Errno("connect", "", ECONNABORTED);
  }
}

err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* c = static_cast<Conn*>(arg);
  if (!c) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (p) {
    c->pending.push_back(p);
  } else {
    c->peer_fin = true;
  }
  // Written to the socket once the packets that arrived together are all
  // in (ProcessDirty): one call for many segments, not one each.
  c->stack->MarkDirty(c);
  return ERR_OK;
}

err_t OnSent(void* arg, tcp_pcb*, u16_t) {
  auto* c = static_cast<Conn*>(arg);
  if (!c) return ERR_OK;
  if (c->stack->Pump(c)) return ERR_ABRT;
  if (c->fin_sent && c->peer_fin) c->stack->MarkDirty(c);
  return ERR_OK;
}

err_t OnPoll(void* arg, tcp_pcb*) {
  auto* c = static_cast<Conn*>(arg);
  if (!c) return ERR_OK;
  if (c->stack->Pump(c)) return ERR_ABRT;
  c->stack->MarkDirty(c);
  return ERR_OK;
}

// lwIP has freed the pcb: a reset, a time-out, or the end of a graceful
// close (ERR_CLSD).
void OnErr(void* arg, err_t err) {
  auto* c = static_cast<Conn*>(arg);
  if (!c) return;
  c->pcb = nullptr;
  if (auto w = std::exchange(c->dial, nullptr)) {
    std::lock_guard l(w->mu);
    w->err = ErrorOf(err);
    w->done = true;
    w->cv.notify_all();
  }
  if (err != ERR_CLSD) {
    c->stack->Finish(c, true);
    return;
  }
  // Both sides have finished; what the peer sent may still wait for the
  // socket to take it.
  c->peer_fin = true;
  c->stack->Pump(c);
  c->stack->MarkDirty(c);
}

}  // namespace

Conn* LwipStack::AddConn(tcp_pcb* pcb, base::UniqueFD fd) {
  auto owned = std::make_unique<Conn>();
  Conn* c = owned.get();
  c->kind = Watch::kConn;
  c->stack = this;
  c->pcb = pcb;
  c->fd = std::move(fd);
  int flags = ::fcntl(c->fd.Get(), F_GETFL);
  ::fcntl(c->fd.Get(), F_SETFL, flags | O_NONBLOCK);
  conns_.emplace(c, std::move(owned));
  if (poller_->Add(c->fd.Get(), Poller::kRead | Poller::kWrite | Poller::kEdge,
                   static_cast<Watch*>(c))) {
    // Without readiness events the socket side would stall: treat it as
    // always ready and let the poll callback drive it.
    c->readable = c->writable = true;
  }
  tcp_arg(pcb, c);
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
  tcp_poll(pcb, OnPoll, 2);
  tcp_nagle_disable(pcb);
  return c;
}

void LwipStack::MarkDirty(Conn* c) {
  if (c->dirty || c->dead) return;
  c->dirty = true;
  dirty_.push_back(c);
  if (std::this_thread::get_id() != loop_id_.load(std::memory_order_relaxed)) {
    wake_.Raise();
  }
}

bool LwipStack::Pump(Conn* c) {
  if (c->dead) return false;
  // Peer to socket.
  while (!c->pending.empty() && c->writable) {
    iovec iov[kMaxIov];
    size_t n = 0;
    size_t skip = c->pending_off;
    for (pbuf* head : c->pending) {
      for (pbuf* q = head; q && n < kMaxIov; q = q->next) {
        if (skip >= q->len) {
          skip -= q->len;
          continue;
        }
        iov[n].iov_base = static_cast<uint8_t*>(q->payload) + skip;
        iov[n].iov_len = q->len - skip;
        skip = 0;
        n++;
      }
      if (n == kMaxIov) break;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t w = ::sendmsg(c->fd.Get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c->writable = false;
        poller_->Rearm(c->fd.Get(), Poller::kWrite);
        break;
      }
      // The socket side is gone while the peer still sends: reset.
      Finish(c, true);
      return true;
    }
    size_t left = static_cast<size_t>(w);
    size_t consumed = left;
    while (left > 0) {
      pbuf* head = c->pending.front();
      size_t rest = head->tot_len - c->pending_off;
      if (left >= rest) {
        left -= rest;
        c->pending_off = 0;
        c->pending.pop_front();
        pbuf_free(head);
      } else {
        c->pending_off += left;
        left = 0;
      }
    }
    while (c->pcb && consumed > 0) {
      u16_t part = static_cast<u16_t>(std::min<size_t>(consumed, 0xffff));
      tcp_recved(c->pcb, part);
      consumed -= part;
    }
  }
  if (c->pending.empty() && c->peer_fin && !c->shut_wr) {
    ::shutdown(c->fd.Get(), SHUT_WR);
    c->shut_wr = true;
  }

  // Socket to peer.
  if (!c->pcb) return false;
  bool wrote = false;
  // Takes bytes into lwIP's send queue: whether they went (else they wait
  // in carry), or the connection had to be reset.
  auto send = [&](const uint8_t* data, size_t len) {
    err_t err = tcp_write(c->pcb, data, static_cast<u16_t>(len), TCP_WRITE_FLAG_COPY);
    if (err == ERR_MEM) {
      if (data != c->carry.data()) c->carry.assign(data, data + len);
      return false;
    }
    if (err != ERR_OK) {
      Finish(c, true);
      return false;
    }
    wrote = true;
    return true;
  };
  for (;;) {
    if (!c->carry.empty()) {
      if (tcp_sndbuf(c->pcb) < c->carry.size()) break;
      if (!send(c->carry.data(), c->carry.size())) {
        if (c->dead) return true;
        break;
      }
      c->carry.clear();
    }
    if (!c->readable || c->fd_eof) break;
    size_t room = std::min<size_t>(tcp_sndbuf(c->pcb), read_buf_.size());
    room = std::min<size_t>(room, 0xffff);
    // While much is still unacknowledged, the next read waits for more
    // room: each acknowledgement frees only a segment or two, and a read
    // per acknowledgement cost a system call per few kilobytes.
    if (room == 0 || (room < kMinRead && c->pcb->unacked != nullptr)) break;
    ssize_t r = ::read(c->fd.Get(), read_buf_.data(), room);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c->readable = false;
        poller_->Rearm(c->fd.Get(), Poller::kRead);
        break;
      }
      Finish(c, true);
      return true;
    }
    if (r == 0) {
      c->fd_eof = true;
      break;
    }
    if (!send(read_buf_.data(), static_cast<size_t>(r))) {
      if (c->dead) return true;
      break;
    }
  }
  if (c->fd_eof && c->carry.empty() && !c->fin_sent) {
    if (tcp_shutdown(c->pcb, 0, 1) == ERR_OK) {
      c->fin_sent = true;
      wrote = true;
      MarkDirty(c);
    }
  }
  if (wrote) tcp_output(c->pcb);
  return false;
}

void LwipStack::Finish(Conn* c, bool abort) {
  if (c->dead) return;
  c->dead = true;
  if (auto w = std::exchange(c->dial, nullptr)) {
    std::lock_guard l(w->mu);
    w->err = base::Errno("connect", "", ECONNABORTED);
    w->done = true;
    w->cv.notify_all();
  }
  if (tcp_pcb* pcb = std::exchange(c->pcb, nullptr)) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    if (abort || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  for (pbuf* p : c->pending) pbuf_free(p);
  c->pending.clear();
  if (c->fd) {
    poller_->Remove(c->fd.Get());
    c->fd.Reset();
  }
  c->peer.Reset();
  if (c->flow) {
    c->flow->conn = nullptr;
    c->flow->ended = true;
    // lwIP may still send for this flow (FIN retransmits, TIME_WAIT).
    c->flow->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(130);
    c->flow->state = TCPFlow::kListening;
    c->flow = nullptr;
  }
  auto it = conns_.find(c);
  if (it != conns_.end()) {
    graveyard_.push_back(std::move(it->second));
    conns_.erase(it);
  }
}

err_t LwipStack::OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* st = static_cast<ListenState*>(arg);
  if (!st || err != ERR_OK || !pcb) return ERR_VAL;
  auto* s = static_cast<LwipStack*>(netif_get_by_index(pcb->netif_idx)->state);
  base::UniqueFD ours, theirs;
  if (SocketPair(SOCK_STREAM, ours, theirs)) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  // The service's end names the caller as its peer.
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &ip_2_ip4(&pcb->remote_ip)->addr, 4);
  base::PeerRecord peer(theirs.Get(), {base::Addr::V4(b), pcb->remote_port});
  {
    std::lock_guard l(st->mu);
    if (st->closed || st->ready.size() >= 1024) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    st->ready.push_back(std::move(theirs));
  }
  st->cv.notify_one();
  s->AddConn(pcb, std::move(ours))->peer = std::move(peer);
  return ERR_OK;
}

}  // namespace zarkel::netstack
