// Promiscuous termination: connection requests and UDP flows to any address.
//
// lwIP 2.1 accepts packets only for its interface's own address, so a TCP
// flow to an outside address D:dp gets a port L of the stack's own: inbound
// packets are rewritten to the stack's lwIP address and L, and what lwIP
// sends from there back to the peer is rewritten to come from D:dp. The connection request is held
// until the handler has opened the outside side; only then does lwIP see it. UDP needs no
// connection state, so the adapter carries it without lwIP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/netstack/stack.h"

extern "C" {
#include <lwip/priv/tcp_priv.h>
}

namespace zarkel::netstack {
namespace {

// Ports for translated flows: below lwIP's own ephemeral range (0xc000).
constexpr uint16_t kFlowPortFirst = 0x4000;
constexpr uint16_t kFlowPortEnd = 0xc000;
// Connection requests whose handler is still running; more are dropped (the
// peer retries).
constexpr size_t kMaxDialing = 2048;
// A terminated request whose handshake never completes is given up after this.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

AddrPort ToAddrPort(uint32_t addr, uint16_t port) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &addr, 4);
  return AddrPort{base::Addr::V4(b), ntohs(port)};
}

}  // namespace

uint16_t LwipStack::AllocPort(uint32_t src, uint16_t sport) {
  int count = kFlowPortEnd - kFlowPortFirst;
  if (opts_.flow_ports > 0) count = std::min(count, opts_.flow_ports);
  const int end = kFlowPortFirst + count;
  if (next_port_ < kFlowPortFirst || next_port_ >= end) next_port_ = kFlowPortFirst;
  for (int i = 0; i < count; i++) {
    uint16_t p = next_port_++;
    if (next_port_ >= end) next_port_ = kFlowPortFirst;
    if (!held_ports_.contains(p) && !flow_ports_.contains({p, src, sport})) return p;
  }
  return 0;
}

void LwipStack::CloseFlowListener(TCPFlow* f) {
  if (f->listen) {
    tcp_arg(f->listen, nullptr);
    tcp_accept(f->listen, nullptr);
    tcp_close(f->listen);
    f->listen = nullptr;
  }
  if (f->holds_port) {
    held_ports_.erase(f->port);
    f->holds_port = false;
  }
}

void LwipStack::AbortLeftovers(const TCPFlow* f) {
  auto& [src, sport, dst, dport] = f->key;
  for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = *list; pcb;) {
      tcp_pcb* next = pcb->next;
      if (pcb->local_port == f->port && ip_2_ip4(&pcb->local_ip)->addr == inner_.addr &&
          pcb->remote_port == ntohs(sport) && ip_2_ip4(&pcb->remote_ip)->addr == src &&
          pcb->callback_arg == nullptr) {
        tcp_abort(pcb);
      }
      pcb = next;
    }
  }
}

// lwIP keeps a connection it closed first in TIME_WAIT for two minutes, in
// one list with every other one of the process, and walks that list for
// each segment it takes in and each connection it removes: with a flow's
// connections piling up there, every new flow would cost more than the
// last. A flow's peer starting over with the same ports is handled above
// lwIP (AbortLeftovers), and a late segment of an ended flow gets a reset,
// as from a host that forgot it; so they are let go at once. lwIP puts a
// connection that enters TIME_WAIT at the head of the list: only those in
// front of what the last call saw are new.
void LwipStack::EndFlowTimeWaits() {
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb && pcb != time_wait_seen_;) {
    tcp_pcb* next = pcb->next;
    if (ip_2_ip4(&pcb->local_ip)->addr == inner_.addr && pcb->callback_arg == nullptr &&
        flow_ports_.contains(
            {pcb->local_port, ip_2_ip4(&pcb->remote_ip)->addr, htons(pcb->remote_port)})) {
      tcp_abandon(pcb, 0);
    }
    pcb = next;
  }
  time_wait_seen_ = tcp_tw_pcbs;
}

void LwipStack::HandleTCPFlow(pbuf* p, const IPv4View& v) {
  std::span<uint8_t> pkt(static_cast<uint8_t*>(p->payload), p->len);
  FlowKey key{v.src, v.src_port, v.dst, v.dst_port};
  bool syn = (v.tcp_flags & (kTCPSyn | kTCPAck | kTCPRst)) == kTCPSyn;
  auto it = tcp_flows_.find(key);
  if (it != tcp_flows_.end() && it->second->ended && syn) {
    // The peer starts over with the same addresses and ports: the old
    // connection is over on its side, whatever lwIP still holds of it.
    AbortLeftovers(it->second.get());
    RemoveTCPFlow(it->second.get());
    it = tcp_flows_.end();
  }
  if (it == tcp_flows_.end()) {
    // A segment of no known connection: answer a valid one with a reset,
    // as a host would; a connection request is offered to the handler.
    if (!TransportChecksumOK(pkt, v)) {
      pbuf_free(p);
      return;
    }
    uint16_t port = syn && dialing_ < kMaxDialing ? AllocPort(v.src, v.src_port) : 0;
    if (!syn || !opts_.tcp || port == 0) {
      if (!(v.tcp_flags & kTCPRst) && !(syn && dialing_ >= kMaxDialing)) {
        Send(TCPResetFor(pkt, v));
      }
      pbuf_free(p);
      return;
    }
    auto f = std::make_unique<TCPFlow>();
    f->key = key;
    f->flow = Flow{ToAddrPort(v.src, v.src_port), ToAddrPort(v.dst, v.dst_port)};
    f->port = port;
    f->syn = p;
    flow_ports_[{port, v.src, v.src_port}] = f.get();
    held_ports_.insert(port);
    f->holds_port = true;
    Flow flow = f->flow;
    tcp_flows_.emplace(key, std::move(f));
    dialing_++;
    if (!Spawn([this, key, flow] { CompleteTCPFlow(key, opts_.tcp(flow)); })) {
      // Refused as a failed dial would be; the peer may try again.
      Send(TCPResetFor(pkt, v));
      RemoveTCPFlow(tcp_flows_.at(key).get());  // frees the held request
    }
    return;
  }
  TCPFlow* f = it->second.get();
  if (f->state == TCPFlow::kDialing) {
    pbuf_free(p);  // a repeated request while the handler works
    return;
  }
  RewriteDestination(pkt, v, inner_.addr, htons(f->port));
  InputToLwip(p);
}

void LwipStack::CompleteTCPFlow(FlowKey key, base::Result<base::UniqueFD> outside) {
  CoreLock lock;
  if (closed_) return;
  auto it = tcp_flows_.find(key);
  if (it == tcp_flows_.end()) return;
  TCPFlow* f = it->second.get();
  dialing_--;
  pbuf* syn = std::exchange(f->syn, nullptr);
  std::span<uint8_t> pkt(static_cast<uint8_t*>(syn->payload), syn->len);
  auto v = ParseIPv4(pkt);
  tcp_pcb* lpcb = nullptr;
  if (outside && *outside) {
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb) {
      tcp_bind_netif(pcb, &netif_);
      // Connections of earlier flows may still use the port with other
      // peers (or wait out TIME_WAIT): lwIP keeps them apart by the peer's
      // address and port. Accepted connections inherit the option.
      ip_set_option(pcb, SOF_REUSEADDR);
      ip_addr_t own = IPADDR4_INIT(inner_.addr);
      if (tcp_bind(pcb, &own, f->port) == ERR_OK) lpcb = tcp_listen_with_backlog(pcb, 1);
      if (!lpcb) tcp_close(pcb);
    }
  }
  if (!lpcb) {
    Send(TCPResetFor(pkt, *v));
    pbuf_free(syn);
    RemoveTCPFlow(f);
    return;
  }
  f->outside = std::move(*outside);
  f->listen = lpcb;
  f->state = TCPFlow::kListening;
  f->deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  tcp_arg(lpcb, f);
  tcp_accept(lpcb, &LwipStack::OnFlowAccept);
  RewriteDestination(pkt, *v, inner_.addr, htons(f->port));
  InputToLwip(syn);
}

err_t LwipStack::OnFlowAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* f = static_cast<TCPFlow*>(arg);
  if (!f || err != ERR_OK || !pcb || f->conn || !f->outside) return ERR_VAL;
  auto* s = static_cast<LwipStack*>(netif_get_by_index(pcb->netif_idx)->state);
  // The listener inherited the sink's MTU for its segment size.
  pcb->mss = std::min<u16_t>(pcb->mss, static_cast<u16_t>(s->opts_.mtu - 40));
  Conn* c = s->AddConn(pcb, std::move(f->outside));
  c->flow = f;
  f->conn = c;
  s->flow_dirty_.push_back(f);
  return ERR_OK;
}

bool LwipStack::TranslateOutbound(std::span<uint8_t> packet, const IPv4View& v) {
  if (v.fragment || v.proto != kProtoTCP) return false;
  auto it = flow_ports_.find({ntohs(v.src_port), v.dst, v.dst_port});
  if (it == flow_ports_.end()) return false;
  auto& [src, sport, dst, dport] = it->second->key;
  RewriteSource(packet, v, dst, dport);
  return true;
}

void LwipStack::RemoveTCPFlow(TCPFlow* f) {
  if (f->syn) {
    pbuf_free(f->syn);
    f->syn = nullptr;
    dialing_--;
  }
  CloseFlowListener(f);
  if (f->conn) {
    f->conn->flow = nullptr;
    Finish(f->conn, true);
    f->conn = nullptr;
  }
  std::erase(flow_dirty_, f);
  flow_ports_.erase({f->port, std::get<0>(f->key), std::get<1>(f->key)});
  tcp_flows_.erase(f->key);
}

void LwipStack::HandleUDPFlow(pbuf* p, const IPv4View& v) {
  std::span<const uint8_t> pkt(static_cast<const uint8_t*>(p->payload), p->len);
  if (!TransportChecksumOK(pkt, v)) {
    pbuf_free(p);
    return;
  }
  FlowKey key{v.src, v.src_port, v.dst, v.dst_port};
  auto it = udp_flows_.find(key);
  if (it == udp_flows_.end() && opts_.udp) {
    auto f = std::make_unique<UDPFlow>();
    auto inside = std::make_shared<base::UniqueFD>();
    if (!SocketPair(SOCK_SEQPACKET, f->fd, *inside) &&
        !poller_->Add(f->fd.Get(), Poller::kRead, static_cast<Watch*>(f.get()))) {
      f->kind = Watch::kUDP;
      f->key = key;
      ::fcntl(f->fd.Get(), F_SETFL, ::fcntl(f->fd.Get(), F_GETFL) | O_NONBLOCK);
      Flow flow{ToAddrPort(v.src, v.src_port), ToAddrPort(v.dst, v.dst_port)};
      it = udp_flows_.emplace(key, std::move(f)).first;
      if (!Spawn([this, flow, inside] { opts_.udp(flow, std::move(*inside)); })) {
        RemoveUDPFlow(it->second.get());  // the datagram is dropped
        it = udp_flows_.end();
      }
    }
  }
  if (it != udp_flows_.end()) {
    const uint8_t* payload = pkt.data() + v.header_len + 8;
    ::send(it->second->fd.Get(), payload, v.transport_len - 8, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  pbuf_free(p);
}

void LwipStack::UDPReadable(UDPFlow* f) {
  auto& [src, sport, dst, dport] = f->key;
  for (;;) {
    ssize_t n = ::recv(f->fd.Get(), read_buf_.data(), 65507, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The handler closed its end: the flow is over.
      RemoveUDPFlow(f);
      return;
    }
    auto packets =
        UDPPackets(dst, dport, src, sport, std::span(read_buf_.data(), static_cast<size_t>(n)),
                   opts_.mtu, next_ip_id_++);
    for (auto& pkt : packets) Send(pkt);
  }
}

void LwipStack::RemoveUDPFlow(UDPFlow* f) {
  f->dead = true;
  poller_->Remove(f->fd.Get());
  f->fd.Reset();
  auto it = udp_flows_.find(f->key);
  if (it != udp_flows_.end()) {
    udp_graveyard_.push_back(std::move(it->second));
    udp_flows_.erase(it);
  }
}

}  // namespace zarkel::netstack
