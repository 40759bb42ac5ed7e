// The receive path: datagrams from the bind are sorted by type; transport
// data is opened in place, checked against the replay window and the
// sending peer's allowed IPs and written to the TUN, a batch at a time;
// handshake messages are answered at once.
#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "internal/wg/core.h"
#include "internal/wg/handoff.h"
#include "internal/wg/messages.h"

namespace zarkel::wg {
namespace {

// More handshake messages than this in a second puts the device under load.
constexpr uint32_t kUnderLoadPerSecond = 128;

uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

bool DeviceCore::UnderLoad(base::MonoTime now) {
  if (force_under_load.load()) return true;
  std::lock_guard lock(load_mu);
  if (now - load_window_start >= 1s) {
    load_window_start = now;
    load_count = 0;
  }
  if (++load_count > kUnderLoadPerSecond) last_under_load = now;
  // Stays under load for a second after the last burst, so that a flood
  // right at a window's edge does not slip through.
  return last_under_load != base::MonoTime{} && now - last_under_load < 1s;
}

void DeviceCore::Authenticated(Peer& peer, const EndpointPtr& source, uint64_t arrival) {
  if (!source || arrival < peer.last_arrival) return;
  peer.last_arrival = arrival;
  if (peer.endpoint == source) return;
  if (bind->SourceAuthenticated(keys::PublicKey(peer.public_key), peer.endpoint, source)) {
    peer.endpoint = source;
  }
}

void DeviceCore::HandleHandshake(std::span<uint8_t> msg, const EndpointPtr& source,
                                 uint64_t arrival) {
  if (!cookie_checker.CheckMac1(msg)) return;
  base::MonoTime now = clock.Mono();
  if (UnderLoad(now)) {
    std::string source_bytes = source ? source->DstToBytes() : std::string();
    if (!cookie_checker.CheckMac2(msg, source_bytes, now)) {
      // Prove you own your address first: answer with a cookie and no
      // Diffie-Hellman work.
      uint8_t reply[cookie_reply::kSize];
      cookie_checker.CreateReply(msg, Load32(msg.data() + 4), source_bytes, now, reply);
      std::span<const uint8_t> one[] = {std::span<const uint8_t>(reply, sizeof(reply))};
      if (source) (void)bind->Send(one, source);
      return;
    }
    // A proven address still gets only its share of the work.
    if (!handshake_limiter.Allow(source ? source->SourceKey() : std::string(), now)) return;
  }

  if (msg[0] == kMessageInitiation) {
    Identity id = CurrentIdentity();
    auto reader = ReadInitiation(id, msg.data());
    if (!reader) return;
    std::shared_ptr<Peer> peer;
    {
      std::shared_lock lock(mu);
      auto it = peers.find(reader->initiator);
      if (it != peers.end()) peer = it->second;
    }
    if (!peer) {
      Verbose("handshake initiation from an unknown peer");
      return;
    }
    uint8_t resp[response::kSize];
    EndpointPtr ep;
    {
      std::lock_guard lock(peer->mu);
      if (peer->removed || !is_up.load()) return;
      Handshake& hs = peer->handshake;
      // Both sides may initiate at once; answering theirs ends ours (the
      // retransmit timer sorts the rest out).
      const uint32_t ours = hs.local_index;
      if (!ConsumeInitiation(hs, *reader, msg.data(), now)) return;
      if (ours != 0) FreeIndex(ours);
      Authenticated(*peer, source, arrival);
      peer->TimersAnyAuthenticatedPacketTraversal(now);
      peer->TimersAnyAuthenticatedPacketReceived();
      uint32_t index = NewIndex(peer);
      auto keys = CreateResponse(hs, index, resp);
      if (!keys) {
        FreeIndex(index);
        return;
      }
      auto kp = std::make_shared<Keypair>();
      kp->send = keys->send;
      kp->receive = keys->receive;
      kp->created = now;
      kp->initiator = false;
      kp->local_index = index;
      kp->remote_index = hs.remote_index;
      SetIndexKeypair(index, kp);
      // The session waits as `next` until the initiator's first packet
      // proves that it has the keys too.
      peer->DropKeypair(peer->next);
      peer->DropKeypair(peer->previous);
      peer->next = kp;
      peer->cookies.AddMacs(std::span<uint8_t>(resp, sizeof(resp)), now);
      peer->TimersSessionDerived(now);
      peer->TimersAnyAuthenticatedPacketSent();
      ep = peer->endpoint;
    }
    peer->rx_bytes.fetch_add(msg.size(), std::memory_order_relaxed);
    Verbose("{}: received handshake initiation, sending response", peer->name);
    std::span<const uint8_t> one[] = {std::span<const uint8_t>(resp, sizeof(resp))};
    SendTo(*peer, ep, one, sizeof(resp));
    return;
  }

  // A response to our initiation.
  uint32_t receiver = Load32(msg.data() + response::kReceiver);
  auto entry = LookupIndex(receiver);
  if (!entry || entry->keypair) return;
  std::shared_ptr<Peer> peer = entry->peer;
  Identity id = CurrentIdentity();
  {
    std::lock_guard lock(peer->mu);
    Handshake& hs = peer->handshake;
    if (peer->removed || !is_up.load() || hs.local_index != receiver) return;
    auto keys = ConsumeResponse(hs, id, msg.data());
    if (!keys) return;
    auto kp = std::make_shared<Keypair>();
    kp->send = keys->send;
    kp->receive = keys->receive;
    kp->created = now;
    kp->initiator = true;
    kp->local_index = receiver;
    kp->remote_index = hs.remote_index;
    hs.local_index = 0;  // the index now names the session
    SetIndexKeypair(receiver, kp);
    if (peer->next) {
      // A session we answered never got confirmed; keep it as previous in
      // case its first packet is still on the way.
      peer->DropKeypair(peer->previous);
      peer->previous = std::move(peer->next);
      peer->DropKeypair(peer->current);
    } else {
      peer->DropKeypair(peer->previous);
      peer->previous = std::move(peer->current);
    }
    peer->current = kp;
    Authenticated(*peer, source, arrival);
    peer->TimersAnyAuthenticatedPacketTraversal(now);
    peer->TimersAnyAuthenticatedPacketReceived();
    peer->TimersHandshakeComplete(clock.Now());
    peer->TimersSessionDerived(now);
  }
  peer->rx_bytes.fetch_add(msg.size(), std::memory_order_relaxed);
  Verbose("{}: received handshake response", peer->name);
  SendStaged(*peer, true);
}

void DeviceCore::HandleCookieReply(std::span<const uint8_t> msg) {
  auto entry = LookupIndex(Load32(msg.data() + cookie_reply::kReceiver));
  if (!entry) return;
  std::lock_guard lock(entry->peer->mu);
  if (entry->peer->cookies.ConsumeReply(msg.data(), clock.Mono())) {
    Verbose("{}: received cookie reply", entry->peer->name);
  }
}

// One batch received, its transport messages opened by several threads,
// waiting for the TUN writer thread.
struct DeviceCore::ReceiveBatch : Handoff::Slot, SharedWork {
  ReceiveBatch(DeviceCore& d, size_t n) : core(d), buffers(n, kBufferSize), sizes(n), eps(n) {
    deliver.reserve(n);
  }
  DeviceCore& core;
  PacketBuffers buffers;
  std::vector<size_t> sizes;
  std::vector<EndpointPtr> eps;
  std::vector<std::span<uint8_t>> deliver;
  // Transport messages to open, shared by the TUN writer, the opening
  // helper and, when it has nothing else to do, the receiver: each takes
  // them in parts of kPart from `next`; the writer writes once `opened`
  // counts them all.
  struct Transport {
    IndexEntry entry;
    size_t i = 0;
    bool authentic = false;  // opened
    size_t len = 0;          // to deliver, once finished; 0 for nothing
  };
  static constexpr size_t kPart = 8;
  std::vector<Transport> transports;
  base::MonoTime now;
  uint64_t arrival = 0;  // the arrival number of datagram 0
  std::atomic<size_t> next{0};
  std::atomic<size_t> opened{0};

  void Share() override {
    auto bufs = buffers.Spans();
    for (size_t j; (j = next.fetch_add(kPart, std::memory_order_relaxed)) < transports.size();) {
      const size_t end = std::min(j + kPart, transports.size());
      for (size_t k = j; k < end; k++) {
        Transport& t = transports[k];
        uint8_t* msg = bufs[t.i].data();
        uint8_t* plain = msg + transport::kHeaderSize;
        t.authentic = Open(plain, t.entry.keypair->receive, Load64(msg + transport::kCounter),
                           Bytes(plain, sizes[t.i] - transport::kHeaderSize), {});
        t.len = 0;
      }
      if (DataPathTesting::finishing) DataPathTesting::finishing(j, end, transports.size(), true);
      // Messages of one session are finished together.
      for (size_t k = j; k < end;) {
        size_t run = k + 1;
        while (run < end && transports[run].entry.keypair == transports[k].entry.keypair) run++;
        Finish(k, run);
        k = run;
      }
      if (DataPathTesting::finishing) DataPathTesting::finishing(j, end, transports.size(), false);
      opened.fetch_add(end - j, std::memory_order_release);
    }
  }

  // What follows a successful open, for transports [from, to) of one
  // session: replay window, session confirmation, roaming, timers and the
  // allowed-IPs check, each lock taken once. Sets the length of the inner
  // packet to deliver (at kHeadroom) of every message that passes.
  void Finish(size_t from, size_t to) {
    const IndexEntry& entry = transports[from].entry;
    Keypair& kp = *entry.keypair;
    Peer& peer = *entry.peer;
    auto bufs = buffers.Spans();
    size_t accepted = 0, bytes = 0;
    bool data = false;
    const EndpointPtr* source = nullptr;  // the last accepted message's
    uint64_t source_arrival = 0;
    {
      std::lock_guard lock(kp.replay_mu);
      for (size_t k = from; k < to; k++) {
        Transport& t = transports[k];
        if (!t.authentic || !kp.replay.Accept(Load64(bufs[t.i].data() + transport::kCounter),
                                              kRejectAfterMessages)) {
          t.authentic = false;
          continue;
        }
        accepted++;
        bytes += sizes[t.i];
        data = data || sizes[t.i] > transport::kMinSize;
        source = &eps[t.i];
        source_arrival = arrival + t.i;
      }
    }
    if (accepted == 0) return;
    bool confirmed = false, rekey = false;
    {
      std::lock_guard lock(peer.mu);
      if (peer.removed) return;
      if (peer.next == entry.keypair) {
        peer.DropKeypair(peer.previous);
        peer.previous = std::move(peer.current);
        peer.current = std::move(peer.next);
        peer.TimersHandshakeComplete(core.clock.Now());
        confirmed = true;
      }
      core.Authenticated(peer, *source, source_arrival);
      peer.TimersAnyAuthenticatedPacketReceived();
      peer.TimersAnyAuthenticatedPacketTraversal(now);
      if (data) peer.TimersDataReceived(now);
      // A session we initiated that is about to expire gets renewed by the
      // first packet past this point, once: the retransmit timer takes it
      // from there.
      const auto& cur = peer.current;
      rekey = cur && cur->initiator && !peer.sent_last_minute_handshake &&
              now - cur->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
      if (rekey) peer.sent_last_minute_handshake = true;
    }
    peer.rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (confirmed) core.SendStaged(peer, false);
    if (rekey) core.SendInitiation(peer, false);
    if (!data) return;

    // Only packets from the peer's own addresses get in.
    size_t dropped = 0;
    {
      std::shared_lock lock(core.mu);
      for (size_t k = from; k < to; k++) {
        Transport& t = transports[k];
        const size_t len = sizes[t.i] - transport::kMinSize;
        if (!t.authentic || len == 0) continue;
        const uint8_t* plain = bufs[t.i].data() + transport::kHeaderSize;
        size_t total = 0;
        Peer* owner = nullptr;
        if (plain[0] >> 4 == 4 && len >= 20) {
          total = LoadBE16(plain + 2);
          if (total >= 20 && total <= len) owner = core.allowed_ips.Lookup4(plain + 12);
        } else if (plain[0] >> 4 == 6 && len >= 40) {
          total = 40 + size_t{LoadBE16(plain + 4)};
          if (total <= len) owner = core.allowed_ips.Lookup6(plain + 8);
        }
        if (owner == &peer) {
          t.len = total;
        } else {
          dropped++;
        }
      }
    }
    if (dropped > 0) {
      core.Verbose("{}: dropped {} packet(s) from a source outside its allowed IPs", peer.name,
                   dropped);
    }
  }
};

void DeviceCore::RoutineReceive(ReceiveFunc recv) {
  const size_t batch = std::max<size_t>(1, bind->BatchSize());
  // Batches by turns: the TUN writer and the helper open and write those
  // handed over while this thread receives the next (see kBatchesInFlight).
  std::deque<ReceiveBatch> batches;
  for (size_t k = 0; k < kBatchesInFlight; k++) batches.emplace_back(*this, batch);
  size_t turn = 0;
  int failures = 0;
  for (;;) {
    ReceiveBatch& b = batches[turn];
    // Every batch in flight: open with the others, oldest first, rather
    // than wait for one.
    if (writes.Busy(b)) {
      for (size_t k = 0; k < batches.size(); k++) batches[(turn + k) % batches.size()].Share();
    }
    if (!writes.Acquire(b)) break;
    auto bufs = b.buffers.Spans();
    auto& sizes = b.sizes;
    auto& eps = b.eps;
    auto n = recv(bufs, sizes, eps);
    if (!n) {
      if (base::Is(n.error(), ErrBindClosed)) break;
      if (!RetryRead(base::Wrap(n.error(), "wg: receive"), failures)) break;
      continue;
    }
    failures = 0;
    b.transports.clear();
    const base::MonoTime now = clock.Mono();
    b.now = now;
    b.arrival = arrivals.fetch_add(*n, std::memory_order_relaxed);
    for (size_t i = 0; i < *n && i < batch; i++) {
      sizes[i] = std::min(sizes[i], bufs[i].size());
      std::span<uint8_t> msg(bufs[i].data(), sizes[i]);
      if (msg.size() < 4) continue;
      const uint32_t type = Load32(msg.data());
      if (type == kMessageTransport) {
        if (msg.size() < transport::kMinSize) continue;
        auto entry = LookupIndex(Load32(msg.data() + transport::kReceiver));
        if (!entry || !entry->keypair) continue;
        uint64_t counter = Load64(msg.data() + transport::kCounter);
        if (now - entry->keypair->created >= kRejectAfterTime || counter >= kRejectAfterMessages) {
          continue;
        }
        b.transports.push_back({.entry = std::move(*entry), .i = i});
        continue;
      }
      if (type == kMessageInitiation && msg.size() == initiation::kSize) {
        HandleHandshake(msg, eps[i], b.arrival + i);
      } else if (type == kMessageResponse && msg.size() == response::kSize) {
        HandleHandshake(msg, eps[i], b.arrival + i);
      } else if (type == kMessageCookieReply && msg.size() == cookie_reply::kSize) {
        HandleCookieReply(msg);
      }
    }
    if (b.transports.empty()) {
      for (size_t i = 0; i < *n && i < batch; i++) eps[i].reset();
      continue;
    }
    b.next.store(0, std::memory_order_relaxed);
    b.opened.store(0, std::memory_order_relaxed);
    // A batch of one part is not worth waking the helper for.
    HandOver(writes, b, open_help, b, b.transports.size() > ReceiveBatch::kPart);
    turn = (turn + 1) % batches.size();
  }
  // The TUN writer and the helper may still be using them.
  for (auto& b : batches) {
    (void)writes.Acquire(b);
    open_help.Withdraw(b);
  }
}

void DeviceCore::RoutineWriteTun() {
  writes.Consume<ReceiveBatch>([&](ReceiveBatch& b) {
    b.Share();
    // The receiver or the helper may be opening its last message.
    while (b.opened.load(std::memory_order_acquire) < b.transports.size()) {
      std::this_thread::yield();
    }
    open_help.Withdraw(b);
    auto bufs = b.buffers.Spans();
    b.deliver.clear();
    for (auto& t : b.transports) {
      if (t.len > 0) b.deliver.emplace_back(bufs[t.i].data(), kHeadroom + t.len);
      t.entry = {};
    }
    for (auto& ep : b.eps) ep.reset();
    if (b.deliver.empty()) return;
    auto w = tun->Write(b.deliver, kHeadroom);
    if (!w && !base::Is(w.error(), tun::ErrClosed)) {
      Errorf("failed to write packets to TUN device: {}", w.error());
    }
  });
}

}  // namespace zarkel::wg
