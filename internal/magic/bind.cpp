/*
 * Carries the device's packets over one UDP socket, straight to peers and through a relay. Open
 * starts a maintainer thread and returns a receiver, which passes incoming datagrams to deliver:
 * relay control, STUN and punch messages are used up there, the rest get an endpoint naming the
 * sending node. An address becomes a peer's direct path once the device reports a packet from it
 * through SourceAuthenticated; until then, and when that path goes stale, Send tries the known
 * addresses and the relay together. Peers and the address indexes built from them are shared under
 * mu_.
 */
#include <algorithm>
#include <chrono>
#include <cstring>

#include "internal/magic/magic.h"
#include "internal/magic/socket.h"

namespace zarkel::magic {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kDirectFresh = 45s;
constexpr base::Duration kRelayFresh = 45s;
constexpr base::Duration kDefaultHelloInterval = 20s;
// Room for the bursts a pre-empted receiver must not lose at tunnel speed
// (each loss costs the connection inside the tunnel a retransmission).
constexpr int kSocketBufferBytes = 7 << 20;
constexpr size_t kRelayBufferBytes = 65535;
constexpr base::Duration kReadErrorPause = 10ms;

// An unset STUN list gets the defaults, whereas an empty one is kept and means no servers. The
// relay address is unmapped because deliver compares it with unmapped sources.
Config WithDefaults(Config cfg) {
  cfg.RelayAddr = cfg.RelayAddr.Unmap();
  if (cfg.HelloInterval <= base::Duration::zero()) cfg.HelloInterval = kDefaultHelloInterval;
  if (!cfg.STUNServers) {
    cfg.STUNServers = std::vector<std::string>{
        "stun.l.google.com:19302", "stun1.l.google.com:19302", "stun.cloudflare.com:3478"};
  }
  return cfg;
}

// An unset time is never fresh, and the window's end is outside it: with 45 s, an age of 44 s
// passes and 45 s does not.
bool Fresh(const std::optional<base::MonoTime>& at, base::MonoTime now, base::Duration window) {
  return at && now - *at < window;
}

}  // namespace

bool Bind::PeerState::directOK(base::MonoTime now) const {
  return best && Fresh(lastRx, now, kDirectFresh);
}

bool Bind::PeerState::probing(base::MonoTime now) const {
  return probe && Fresh(probeAt, now, kDirectFresh);
}

std::unique_ptr<uint8_t[]> Bind::BufferPool::Get() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return std::make_unique_for_overwrite<uint8_t[]>(kRelayBufferBytes);
  auto b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void Bind::BufferPool::Put(std::unique_ptr<uint8_t[]> b) {
  std::lock_guard lock(mu_);
  free_.push_back(std::move(b));
}

Bind::Bind(Config cfg, base::Clock& clock) : cfg_(WithDefaults(std::move(cfg))), clock_(clock) {}

Bind::~Bind() { (void)Close(); }

base::Result<wg::Bind::Opened> Bind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  if (open_) return std::unexpected(base::NewError("bind is already open"));
  auto sock = UDPSocket::Listen(port, kSocketBufferBytes);
  if (!sock) return std::unexpected(sock.error());
  auto [closed, cancel] = base::WithCancel(base::Context::Background());
  udp_ = *sock;
  closeOpening_ = cancel;
  open_ = true;
  port_ = udp_->LocalPort();
  if (relayEnabled()) sendHello(*udp_);
  // The thread and the receiver hold this opening's own socket and context, so a receiver left
  // from an earlier opening ends with its socket instead of reading from the next one.
  maintainer_ = std::jthread([this, s = udp_, closed] { maintain(s, closed); });

  Opened opened;
  opened.port = port_;
  opened.receivers.push_back([this, s = udp_, closed](std::span<const std::span<uint8_t>> bufs,
                                                      std::span<size_t> sizes,
                                                      std::span<wg::EndpointPtr> eps) {
    return receive(*s, closed, bufs, sizes, eps);
  });
  return opened;
}

base::Error Bind::Close() {
  std::shared_ptr<UDPSocket> sock;
  std::jthread maintainer;
  {
    std::lock_guard lock(mu_);
    if (!open_) return {};
    open_ = false;
    // Cancelled before the socket closes, so a receiver woken by the failing read finds closed
    // done and doesn't retry.
    closeOpening_();
    sock = std::move(udp_);
    maintainer = std::move(maintainer_);
  }
  base::Error err = sock->Close();
  // Joined without mu_: a maintainer waiting for the lock could otherwise never end.
  if (maintainer.joinable()) maintainer.join();
  return err;
}

// Blocks until at least one packet is for the device or the bind is closed; it doesn't return a
// count of zero.
base::Result<size_t> Bind::receive(UDPSocket& sock, const base::Context& closed,
                                   std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, std::span<wg::EndpointPtr> eps) {
  const size_t room = std::min({bufs.size(), sizes.size(), eps.size(), kBatchSize});
  // The receive function runs on one thread at a time.
  thread_local std::vector<relay::AddrPort> sources;
  sources.resize(room);
  for (;;) {
    auto got = sock.RecvBatch(bufs.first(room), sizes.first(room), sources);
    if (!got) {
      if (closed.Done() || base::Is(got.error(), errSocketClosed)) {
        return std::unexpected(wg::ErrBindClosed);
      }
      clock_.WaitFor(closed, kReadErrorPause);
      continue;
    }
    // The messages for the device move up to fill the places of those
    // taken here (relay, STUN and punch traffic and unknown senders).
    size_t kept = 0;
    for (size_t i = 0; i < *got; i++) {
      size_t start = 0;
      auto ep = deliver(sock, bufs[i].first(sizes[i]), sources[i].Unmap(), start);
      if (!ep) continue;
      size_t n = sizes[i] - start;
      // kept never passes i, so a move can't overwrite a message still to be looked at. With a
      // stranger's packet, a peer's and a relayed one, the last two end in places 0 and 1, the
      // relayed one without its 5-byte header.
      if (kept != i || start != 0) std::memmove(bufs[kept].data(), bufs[i].data() + start, n);
      sizes[kept] = n;
      eps[kept] = std::move(ep);
      kept++;
    }
    if (kept > 0) return kept;
  }
}

// Null means the datagram is used up or dropped. start is moved only for relayed data, past the
// relay header.
wg::EndpointPtr Bind::deliver(UDPSocket& sock, std::span<const uint8_t> msg,
                              const relay::AddrPort& source, size_t& start) {
  if (msg.empty()) return nullptr;
  if (relayEnabled() && source == cfg_.RelayAddr) {
    if (msg[0] == relay::kHelloAck) {
      if (auto seen = relay::DecodeHelloAck(msg)) {
        relayAck_.store(clock_.Now().UnixNano());
        if (!public_.load()) {
          std::shared_ptr<const relay::AddrPort> none;
          // The first acknowledgement wins; the exchange fails if another thread has set an
          // address since the load.
          public_.compare_exchange_strong(none, std::make_shared<const relay::AddrPort>(*seen));
        }
      }
      return nullptr;
    }
    relay::DataHeader h = relay::ReadDataHeader(msg);
    if (h.type != relay::kDataFromRelay || !h.ok || msg.size() <= relay::kDataHeaderLen) {
      return nullptr;
    }
    std::shared_ptr<const relay::Endpoint> ep;
    {
      std::lock_guard lock(mu_);
      if (auto it = peers_.find(h.node); it != peers_.end()) {
        it->second.lastRelay = clock_.Mono();
        if (!it->second.relayEp) it->second.relayEp = std::make_shared<relay::Endpoint>(h.node);
        ep = it->second.relayEp;
      }
    }
    if (!ep) ep = std::make_shared<relay::Endpoint>(h.node);
    start = relay::kDataHeaderLen;
    return ep;
  }

  if (isSTUN(msg)) {
    bool fromServer;
    {
      std::lock_guard lock(mu_);
      fromServer = std::find(stunAddrs_.begin(), stunAddrs_.end(), source) != stunAddrs_.end();
    }
    if (fromServer) handleSTUN(msg);
    return nullptr;
  }

  if (msg[0] == relay::kPunchMarker) {
    handlePunch(sock, msg, source);
    return nullptr;
  }

  std::lock_guard lock(mu_);
  auto node = attributeLocked(source);
  if (!node) return nullptr;
  // attributeLocked answers from indexes built out of peers_. Code that removes a peer or an
  // address must call reindexLocked before it releases mu_, or at would throw here for a node that
  // is gone.
  PeerState& p = peers_.at(*node);
  if (!p.directEp || p.directEp->Source() != source) {
    p.directEp = std::make_shared<relay::Endpoint>(*node, source);
  }
  return p.directEp;
}

// An exact address decides first. Otherwise the IP does, if one node alone has it: a new port on
// node 5's IP is still node 5, but nobody's if node 6 lists that IP too.
std::optional<uint32_t> Bind::attributeLocked(const relay::AddrPort& source) const {
  if (auto it = byAddr_.find(source); it != byAddr_.end()) return it->second;
  if (auto it = byIP_.find(source.addr); it != byIP_.end() && it->second.size() == 1) {
    return it->second.front();
  }
  return std::nullopt;
}

// False on every path, so the device keeps its node endpoint and the path changes here instead. A
// relayed source has no address, and one from another node than the current endpoint's is ignored.
bool Bind::SourceAuthenticated(const keys::PublicKey&, const wg::EndpointPtr& current,
                               const wg::EndpointPtr& source) {
  auto cur = dynamic_cast<const relay::Endpoint*>(current.get());
  auto src = dynamic_cast<const relay::Endpoint*>(source.get());
  if (cur && src && src->Source() && cur->NodeID() == src->NodeID()) {
    markDirect(*src->Source(), src->NodeID());
  }
  return false;
}

void Bind::markDirect(const relay::AddrPort& source, uint32_t node) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(node);
  if (it == peers_.end()) return;
  PeerState& p = it->second;
  if (p.best != source) {
    cfg_.Logf("magic: node {} direct via {}", node, source.String());
    p.best = source;
    reindexLocked();
  }
  // Renewed by authenticated arrivals even when the address is unchanged; without this the path
  // would go stale after 45 s.
  p.lastRx = clock_.Mono();
}

base::Error Bind::Send(std::span<const std::span<const uint8_t>> packets,
                       const wg::EndpointPtr& ep) {
  auto node = dynamic_cast<const relay::Endpoint*>(ep.get());
  if (!node) return base::NewError("endpoint type does not correspond with bind type");
  std::shared_ptr<UDPSocket> sock;
  std::optional<relay::AddrPort> single;
  std::vector<relay::AddrPort> targets;
  bool open;
  {
    std::lock_guard lock(mu_);
    sock = udp_;
    open = open_;
    base::MonoTime now = clock_.Mono();
    if (auto it = peers_.find(node->NodeID()); it != peers_.end()) {
      const PeerState& p = it->second;
      if (p.directOK(now)) {
        single = p.best;
      } else {
        targets = p.candidates;
        // A stale best is still tried. It isn't checked against the candidates, so an address that
        // is both gets the packet twice.
        if (p.best) targets.push_back(*p.best);
        if (p.probing(now) &&
            std::find(targets.begin(), targets.end(), *p.probe) == targets.end()) {
          targets.push_back(*p.probe);
        }
      }
    }
  }
  if (!open || !sock) return wg::ErrBindClosed;

  if (single) {
    if (auto err = sock->SendBatch(packets, *single)) {
      return base::Is(err, errSocketClosed) ? wg::ErrBindClosed : err;
    }
    return {};
  }
  for (auto packet : packets) {
    for (const auto& t : targets) (void)sock->SendTo(packet, t);
    // The frame must fit the buffer: with the 5-byte header, 65,530 bytes is the most that is
    // relayed. Larger packets have still gone to the targets.
    if (!relayEnabled() || packet.size() > kRelayBufferBytes - relay::kDataHeaderLen) continue;
    auto buf = pool_.Get();
    std::span<uint8_t> framed(buf.get(), relay::kDataHeaderLen + packet.size());
    relay::PutDataHeader(framed, relay::kDataToRelay, node->NodeID());
    std::memcpy(framed.data() + relay::kDataHeaderLen, packet.data(), packet.size());
    (void)sock->SendTo(framed, cfg_.RelayAddr);
    pool_.Put(std::move(buf));
  }
  return {};
}

base::Result<wg::EndpointPtr> Bind::ParseEndpoint(std::string_view text) {
  auto ep = relay::ParseEndpointString(text);
  if (!ep) return std::unexpected(ep.error());
  return wg::EndpointPtr(*ep);
}

void Bind::SetPeerCandidates(uint32_t node, const std::vector<relay::AddrPort>& addrs) {
  std::vector<relay::AddrPort> kept;
  for (const auto& a : addrs) {
    relay::AddrPort u = a.Unmap();
    if (!u.IsValid() || u.port == 0) continue;
    if (std::find(kept.begin(), kept.end(), u) != kept.end()) continue;
    kept.push_back(u);
  }
  {
    std::lock_guard lock(mu_);
    // Creates the peer if it is new. For a known one, best and its times survive the new list.
    PeerState& p = peers_[node];
    p.id = node;
    p.candidates = std::move(kept);
    reindexLocked();
  }
  tickWake_.Notify();
}

void Bind::RemovePeer(uint32_t node) {
  std::lock_guard lock(mu_);
  if (peers_.erase(node) > 0) reindexLocked();
}

// Needs mu_ held. A node is listed once per IP however many of its ports are known, since
// attributeLocked counts the entries. If two nodes have the same address and port, the later one
// in peers_ order takes it.
void Bind::reindexLocked() {
  byAddr_.clear();
  byIP_.clear();
  auto add = [&](const relay::AddrPort& a, uint32_t id) {
    byAddr_[a] = id;
    auto& ids = byIP_[a.addr];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto& [id, p] : peers_) {
    for (const auto& c : p.candidates) add(c, id);
    if (p.best) add(*p.best, id);
    if (p.probe) add(*p.probe, id);
  }
}

bool Bind::RelayConnected() const {
  if (!relayEnabled()) return false;
  int64_t ack = relayAck_.load();
  if (ack == 0) return false;
  // With the default 20 s interval an acknowledgement counts for less than 2 * 20 + 5 = 45 s.
  base::Duration since(clock_.Now().UnixNano() - ack);
  return since < 2 * cfg_.HelloInterval + 5s;
}

std::string Bind::PeerPath(uint32_t node) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(node);
  if (it == peers_.end()) return "unknown";
  const PeerState& p = it->second;
  base::MonoTime now = clock_.Mono();
  if (p.directOK(now)) return "direct " + p.best->String();
  if (relayEnabled() && Fresh(p.lastRelay, now, kRelayFresh)) return "relay";
  return "searching";
}

std::optional<relay::AddrPort> Bind::PublicAddr() const {
  auto p = public_.load();
  if (!p) return std::nullopt;
  return *p;
}

void Bind::setPublic(const relay::AddrPort& addr) {
  public_.store(std::make_shared<const relay::AddrPort>(addr));
}

base::Error Bind::BindToInterface(uint32_t index) {
  std::shared_ptr<UDPSocket> sock;
  {
    std::lock_guard lock(mu_);
    sock = udp_;
  }
  if (!sock) return {};
  base::Error err = sock->WithFD([index](int fd) { return pinToInterface(fd, index); });
  // A socket closed meanwhile is success, like having none: there is nothing left to pin.
  return base::Is(err, errSocketClosed) ? base::Error() : err;
}

base::Error PinToInterface(int fd, uint32_t index) { return pinToInterface(fd, index); }

}  // namespace zarkel::magic
