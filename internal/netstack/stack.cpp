#include "internal/netstack/stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

extern "C" {
#include <lwip/ip.h>
#include <lwip/priv/tcp_priv.h>
}

namespace zarkel::netstack {
namespace {

// Beyond this many packets waiting for the loop, Inject drops (as a full
// NIC ring would); TCP recovers.
constexpr size_t kInputQueueLimit = 4096;

err_t NetifOutput(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
  return static_cast<LwipStack*>(n->state)->Output(p);
}

err_t NetifInit(struct netif* n) {
  n->name[0] = 'z';
  n->name[1] = 'v';
  n->output = NetifOutput;
  return ERR_OK;
}

}  // namespace

LwipStack::LwipStack(Options opts) : opts_(std::move(opts)) {
  out_buf_.resize(65536);
  read_buf_.resize(65536);
}

base::Result<std::shared_ptr<LwipStack>> LwipStack::Create(Options opts) {
  if (opts.mtu <= 0) opts.mtu = 1280;
  if (opts.mtu < 576 || opts.mtu > 65535) {
    return std::unexpected(base::Errorf("netstack: MTU {} out of range", opts.mtu));
  }
  if (opts.addresses.size() != 1 || !opts.addresses[0].Is4()) {
    return std::unexpected(base::NewError("netstack: the stack needs exactly one IPv4 address"));
  }
  if (!opts.promiscuous && (opts.tcp || opts.udp)) {
    return std::unexpected(base::NewError("netstack: flow handlers need a promiscuous stack"));
  }
  std::shared_ptr<LwipStack> s(new LwipStack(std::move(opts)));
  if (auto err = s->Start()) return std::unexpected(err);
  return s;
}

base::Error LwipStack::Start() {
  EnsureLwip();
  auto b = opts_.addresses[0].As4();
  std::memcpy(&own_, b.data(), 4);
  // lwIP checks port conflicts and listeners by address alone, whatever the
  // interface, so two stacks with one address (the sharing layer's and the
  // userspace network's) would refuse each other's ports. Inside lwIP each
  // stack has an address of its own from the reserved 240.0.0.0/4; the
  // adapter swaps it for the real one on the way in and out.
  static std::atomic<uint32_t> next_inner{1};
  uint32_t id = next_inner.fetch_add(1) & 0x00ffffff;
  IP4_ADDR(&inner_, 240, (id >> 16) & 0xff, (id >> 8) & 0xff, id & 0xff);
  auto poller = Poller::New();
  if (!poller) return poller.error();
  poller_ = std::move(*poller);
  if (auto err = wake_.Open()) return err;
  if (auto err = poller_->Add(wake_.Get(), Poller::kRead, &wake_watch_)) return err;
  {
    CoreLock lock;
    ip4_addr_t mask, gw;
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    if (!netif_add(&netif_, &inner_, &mask, &gw, this, NetifInit, ip_input)) {
      return base::NewError("netstack: cannot add the interface");
    }
    netif_.mtu = static_cast<u16_t>(opts_.mtu);
    netif_added_ = true;
    // Up but never link-up: see lwip_core.cpp.
    netif_set_up(&netif_);
  }
  loop_ = std::jthread([this] { Loop(); });
  return {};
}

LwipStack::~LwipStack() { Close(); }

void LwipStack::Inject(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > 65535 || closed_.load(std::memory_order_relaxed)) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return;
  std::memcpy(p->payload, packet.data(), packet.size());
  bool wake;
  {
    std::lock_guard lock(in_mu_);
    if (in_closed_ || in_.size() >= kInputQueueLimit) {
      pbuf_free(p);
      return;
    }
    wake = in_.empty();
    in_.push_back(p);
  }
  if (wake) wake_.Raise();
}

void LwipStack::SetOutput(std::function<void(std::span<const uint8_t>)> out) {
  CoreLock lock;
  if (closed_) return;
  out_ = std::move(out);
}

err_t LwipStack::Output(pbuf* p) {
  if (!out_) return ERR_OK;
  // lwIP keeps TCP segments for retransmission: translate a copy.
  if (p->tot_len > out_buf_.size()) return ERR_BUF;
  u16_t n = pbuf_copy_partial(p, out_buf_.data(), p->tot_len, 0);
  std::span<uint8_t> pkt(out_buf_.data(), n);
  auto v = ParseIPv4(pkt);
  if (!v || v->src != inner_.addr) return ERR_OK;
  if (!(opts_.promiscuous && TranslateOutbound(pkt, *v))) RewriteAddress(pkt, *v, true, own_);
  out_(pkt);
  return ERR_OK;
}

void LwipStack::Send(std::span<const uint8_t> packet) {
  if (out_) out_(packet);
}

void LwipStack::InputToLwip(pbuf* p) {
  if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
}

void LwipStack::HandleInbound(pbuf* p) {
  // Injected packets are single pbufs (PBUF_RAM).
  std::span<const uint8_t> pkt(static_cast<const uint8_t*>(p->payload), p->len);
  auto v = ParseIPv4(pkt);
  if (!v) {
    pbuf_free(p);
    return;
  }
  if (v->dst == own_) {
    if (v->fragment) NoteFragment();
    RewriteAddress(std::span(static_cast<uint8_t*>(p->payload), p->len), *v, false, inner_.addr);
    InputToLwip(p);
    return;
  }
  if (opts_.promiscuous && !v->fragment && v->proto == kProtoTCP) {
    HandleTCPFlow(p, *v);
    return;
  }
  if (opts_.promiscuous && !v->fragment && v->proto == kProtoUDP) {
    HandleUDPFlow(p, *v);
    return;
  }
  pbuf_free(p);
}

void LwipStack::Loop() {
  loop_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  Poller::Event events[64];
  const auto sweep_every = std::chrono::seconds(1);
  auto next_sweep = std::chrono::steady_clock::now() + sweep_every;
  // Sweeps are due only while there are flows or handler threads; an idle
  // stack sleeps until a packet, a connection or a finished handler wakes it.
  bool sweep = false;
  while (!stopping_.load()) {
    int n = poller_->Wait(events, sweep ? 1000 : -1);
    if (n < 0) break;
    // Consume the wake-up before taking the queue: an Inject after the swap
    // then leaves a wake-up for the next round instead of having it eaten.
    wake_.Drain();
    std::deque<pbuf*> input;
    {
      std::lock_guard lock(in_mu_);
      input.swap(in_);
    }
    CoreLock lock;
    if (stopping_.load()) {
      for (pbuf* p : input) pbuf_free(p);
      break;
    }
    for (int i = 0; i < n; i++) {
      auto* w = static_cast<Watch*>(events[i].tag);
      if (w->kind == Watch::kWake) {
        continue;
      } else if (w->kind == Watch::kConn) {
        auto* c = static_cast<Conn*>(w);
        if (c->dead) continue;
        if (events[i].readable) c->readable = true;
        if (events[i].writable) c->writable = true;
        if (!Pump(c) && (c->peer_fin || c->fd_eof || !c->pcb)) MarkDirty(c);
      } else {
        auto* f = static_cast<UDPFlow*>(w);
        if (!f->dead) UDPReadable(f);
      }
    }
    for (pbuf* p : input) HandleInbound(p);
    ProcessDirty();
    if (opts_.promiscuous) EndFlowTimeWaits();
    auto now = std::chrono::steady_clock::now();
    if (now >= next_sweep) {
      Sweep();
      next_sweep = now + sweep_every;
    }
    graveyard_.clear();
    udp_graveyard_.clear();
    std::lock_guard workers_lock(workers_mu_);
    sweep = !tcp_flows_.empty() || !workers_.empty();
  }
}

bool LwipStack::Spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(workers_mu_);
  try {
    workers_.push_back(Worker{std::thread([this, fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                                wake_.Raise();  // for the sweep that joins it
                              }),
                              done});
  } catch (const std::system_error&) {
    return false;  // out of threads for now
  }
  return true;
}

void LwipStack::JoinWorkers(bool all) {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(workers_mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w.thread.join();
}

void LwipStack::ProcessDirty() {
  for (TCPFlow* f : std::exchange(flow_dirty_, {})) CloseFlowListener(f);
  for (Conn* c : std::exchange(dirty_, {})) {
    c->dirty = false;
    if (c->dead) continue;
    if (Pump(c)) continue;
    bool done = (c->pcb == nullptr || (c->fin_sent && c->peer_fin)) && c->pending.empty() &&
                c->shut_wr && !c->dial;
    if (done) Finish(c, false);
  }
}

void LwipStack::Sweep() {
  auto now = std::chrono::steady_clock::now();
  // An ended flow is kept only while lwIP holds its connection.
  std::set<std::tuple<uint16_t, uint32_t, uint16_t>> held;
  for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = *list; pcb; pcb = pcb->next) {
      if (ip_2_ip4(&pcb->local_ip)->addr != inner_.addr) continue;
      held.emplace(pcb->local_port, ip_2_ip4(&pcb->remote_ip)->addr, htons(pcb->remote_port));
    }
  }
  std::vector<TCPFlow*> expired;
  for (auto& [k, f] : tcp_flows_) {
    if (f->state != TCPFlow::kListening || f->conn) continue;
    auto& [src, sport, dst, dport] = f->key;
    if (now >= f->deadline || (f->ended && !held.contains({f->port, src, sport})))
      expired.push_back(f.get());
  }
  for (TCPFlow* f : expired) RemoveTCPFlow(f);
  JoinWorkers(false);
}

void LwipStack::Close() {
  std::lock_guard close_lock(close_mu_);
  if (closed_.exchange(true)) return;
  stopping_.store(true);
  wake_.Raise();
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard lock(in_mu_);
    in_closed_ = true;
    for (pbuf* p : in_) pbuf_free(p);
    in_.clear();
  }
  {
    CoreLock lock;
    std::vector<Conn*> all;
    for (auto& [p, c] : conns_) all.push_back(p);
    for (Conn* c : all) Finish(c, true);
    for (auto st : std::vector(listeners_.begin(), listeners_.end())) {
      {
        std::lock_guard l(st->mu);
        st->closed = true;
        st->ready.clear();
      }
      st->cv.notify_all();
      CloseListener(st);
    }
    // Removing the interface aborts what lwIP still holds on its address
    // (handshakes not yet accepted); the flows stay until then so those
    // resets still leave with the outside address.
    if (netif_added_) netif_remove(&netif_);
    netif_added_ = false;
    std::vector<TCPFlow*> flows;
    for (auto& [k, f] : tcp_flows_) flows.push_back(f.get());
    for (TCPFlow* f : flows) RemoveTCPFlow(f);
    std::vector<UDPFlow*> udp;
    for (auto& [k, f] : udp_flows_) udp.push_back(f.get());
    for (UDPFlow* f : udp) RemoveUDPFlow(f);
    out_ = nullptr;
    graveyard_.clear();
    udp_graveyard_.clear();
    dirty_.clear();
    flow_dirty_.clear();
  }
  // Handlers still dialing finish here; their results find the stack closed.
  JoinWorkers(true);
}

}  // namespace zarkel::netstack
