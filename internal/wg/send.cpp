// The send path: packets from the TUN are routed to a peer by destination,
// sealed in place behind the transport header and sent in one bind call
// per peer and batch. Without a session they wait (staged) while a
// handshake runs.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <thread>

#include "internal/wg/core.h"
#include "internal/wg/handoff.h"
#include "internal/wg/messages.h"

namespace zarkel::wg {
namespace {

// Plaintext is padded to a multiple of 16 to hide exact lengths, but
// never past the MTU.
size_t PaddedLength(size_t len, size_t room, int mtu) {
  size_t padded = (len + 15) & ~size_t{15};
  if (mtu > 0 && padded > static_cast<size_t>(mtu)) padded = std::max(len, size_t(mtu));
  return std::min(padded, room);
}

}  // namespace

void DeviceCore::SendTo(Peer& peer, const EndpointPtr& ep,
                        std::span<const std::span<const uint8_t>> pkts, size_t bytes) {
  if (!ep) return;
  if (auto err = bind->Send(pkts, ep)) {
    if (!base::Is(err, ErrBindClosed)) Verbose("{}: send: {}", peer.name, err);
    return;
  }
  peer.tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void DeviceCore::SendInitiation(Peer& peer, bool is_retry) {
  Identity id = CurrentIdentity();
  uint8_t msg[initiation::kSize];
  EndpointPtr ep;
  {
    std::lock_guard lock(peer.mu);
    if (peer.removed || !is_up.load()) return;
    if (!is_retry) peer.handshake_attempts = 0;
    base::MonoTime now = clock.Mono();
    Handshake& hs = peer.handshake;
    if (hs.sent_initiation && now - hs.last_sent_initiation < kRekeyTimeout) return;
    ep = peer.endpoint;
    if (!ep) {
      Verbose("{}: no endpoint to send a handshake to", peer.name);
      return;
    }
    if (hs.local_index != 0) FreeIndex(hs.local_index);
    hs.local_index = 0;
    uint32_t index = NewIndex(peer.shared_from_this());
    if (!CreateInitiation(hs, id, clock.Now(), index, msg)) {
      FreeIndex(index);
      return;
    }
    peer.cookies.AddMacs(std::span<uint8_t>(msg, sizeof(msg)), now);
    hs.last_sent_initiation = now;
    hs.sent_initiation = true;
    peer.TimersAnyAuthenticatedPacketTraversal(now);
    peer.TimersAnyAuthenticatedPacketSent();
    peer.TimersHandshakeInitiated(now);
  }
  Verbose("{}: sending handshake initiation", peer.name);
  std::span<const uint8_t> one[] = {std::span<const uint8_t>(msg, sizeof(msg))};
  SendTo(peer, ep, one, sizeof(msg));
}

void DeviceCore::SendKeepalive(Peer& peer) {
  bool have_staged;
  {
    std::lock_guard lock(peer.mu);
    have_staged = !peer.staged.empty();
  }
  // Staged packets, once sent, do the keepalive's job.
  if (have_staged) return SendStaged(peer, false);
  uint8_t buf[kHeadroom + kTagSize];
  OutPacket p{buf, sizeof(buf), 0};
  SendPackets(peer, std::span<OutPacket>(&p, 1));
}

std::optional<DeviceCore::Prepared> DeviceCore::PreparePackets(
    Peer& peer, std::span<OutPacket> packets, std::vector<std::span<const uint8_t>>& spans) {
  if (packets.empty()) return std::nullopt;
  base::MonoTime now = clock.Mono();
  std::shared_ptr<Keypair> kp;
  EndpointPtr ep;
  uint64_t first = 0;
  bool handshake = false, rekey = false;
  bool data = false;
  for (const OutPacket& p : packets) data = data || p.len > 0;
  {
    std::lock_guard lock(peer.mu);
    if (peer.removed) return std::nullopt;
    kp = peer.SendingKeypair(now);
    ep = peer.endpoint;
    if (kp) {
      first = kp->send_nonce.fetch_add(packets.size(), std::memory_order_relaxed);
      if (first + packets.size() > kRejectAfterMessages) kp.reset();
    }
    if (!kp || !ep) {
      for (const OutPacket& p : packets) {
        if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
        Peer::Staged s;
        s.buf.resize(kHeadroom + p.len + 16 + kTagSize);
        std::memcpy(s.buf.data() + kHeadroom, p.buf + kHeadroom, p.len);
        s.len = p.len;
        peer.staged.push_back(std::move(s));
      }
      handshake = !kp;
    } else {
      // Timers move before the send, so that a reply cannot overtake them.
      peer.TimersAnyAuthenticatedPacketTraversal(now);
      peer.TimersAnyAuthenticatedPacketSent();
      if (data) peer.TimersDataSent(now);
      // A session that has carried too many messages is renewed by either
      // side; one that gets old only by its initiator, so that both do not
      // start at once.
      rekey = peer.current == kp && (first + packets.size() > kRekeyAfterMessages ||
                                     (kp->initiator && now - kp->created >= kRekeyAfterTime));
    }
  }
  if (!kp || !ep) {
    if (handshake) SendInitiation(peer, false);
    return std::nullopt;
  }

  Prepared prepared{std::move(kp), std::move(ep), first, 0, rekey};
  const int cur_mtu = mtu.load(std::memory_order_relaxed);
  for (size_t i = 0; i < packets.size(); i++) {
    OutPacket& p = packets[i];
    size_t padded = PaddedLength(p.len, p.cap - kHeadroom - kTagSize, cur_mtu);
    std::memset(p.buf + kHeadroom + p.len, 0, padded - p.len);
    StoreType(p.buf, kMessageTransport);
    Store32(p.buf + transport::kReceiver, prepared.kp->remote_index);
    Store64(p.buf + transport::kCounter, first + i);
    spans.emplace_back(p.buf, kHeadroom + padded + kTagSize);
    prepared.bytes += kHeadroom + padded + kTagSize;
  }
  return prepared;
}

void DeviceCore::SealAndSend(Peer& peer, const Prepared& prepared,
                             std::span<const std::span<const uint8_t>> spans) {
  // Sealed right here rather than spread over more threads: a batch (one
  // TCP burst, some 64 KiB) takes less time than waking helpers costs.
  for (size_t i = 0; i < spans.size(); i++) {
    // The datagrams lie in our own buffers; only the bind sees them const.
    auto* plain = const_cast<uint8_t*>(spans[i].data()) + kHeadroom;
    Seal(plain, prepared.kp->send, prepared.first + i,
         Bytes(plain, spans[i].size() - kHeadroom - kTagSize), {});
  }
  SendTo(peer, prepared.ep, spans, prepared.bytes);
  if (prepared.rekey) SendInitiation(peer, false);
}

void DeviceCore::SendPackets(Peer& peer, std::span<OutPacket> packets) {
  thread_local std::vector<std::span<const uint8_t>> spans;
  spans.clear();
  if (auto prepared = PreparePackets(peer, packets, spans)) SealAndSend(peer, *prepared, spans);
}

void DeviceCore::SendStaged(Peer& peer, bool keepalive_if_empty) {
  std::deque<Peer::Staged> queue;
  {
    std::lock_guard lock(peer.mu);
    queue.swap(peer.staged);
  }
  if (queue.empty()) {
    if (keepalive_if_empty) SendKeepalive(peer);
    return;
  }
  std::vector<OutPacket> out;
  out.reserve(queue.size());
  for (auto& s : queue) out.push_back(OutPacket{s.buf.data(), s.buf.size(), s.len});
  SendPackets(peer, out);
}

// One batch read from the TUN, ready to be sealed and sent by the sender
// thread.
struct DeviceCore::TunBatch : Handoff::Slot, SharedWork {
  explicit TunBatch(size_t n) : buffers(n, kBufferSize), sizes(n), out(n), owner(n) {}
  // Packets for one peer, consecutive in `spans`.
  struct Flight {
    std::shared_ptr<Peer> peer;
    Prepared prepared;
    size_t first = 0, count = 0;
  };
  PacketBuffers buffers;
  std::vector<size_t> sizes;
  std::vector<OutPacket> out;
  std::vector<std::shared_ptr<Peer>> owner;
  std::vector<Flight> flights;
  std::vector<std::span<const uint8_t>> spans;
  // Sealing is shared by the sender, the sealing helper and, when it has
  // nothing else to do, the TUN reader: each takes packets in parts from
  // `next`; the sender sends once `sealed` counts them all.
  std::atomic<size_t> next{0};
  std::atomic<size_t> sealed{0};

  // Seals packets, kPart at a time, until none is left to take.
  static constexpr size_t kPart = 8;
  void SealShare() {
    size_t f = 0;
    for (size_t j; (j = next.fetch_add(kPart, std::memory_order_relaxed)) < spans.size();) {
      const size_t end = std::min(j + kPart, spans.size());
      for (size_t k = j; k < end; k++) {
        while (k >= flights[f].first + flights[f].count) f++;
        const Flight& fl = flights[f];
        auto* plain = const_cast<uint8_t*>(spans[k].data()) + kHeadroom;
        Seal(plain, fl.prepared.kp->send, fl.prepared.first + (k - fl.first),
             Bytes(plain, spans[k].size() - kHeadroom - kTagSize), {});
      }
      sealed.fetch_add(end - j, std::memory_order_release);
    }
  }
  void Share() override { SealShare(); }
};

void DeviceCore::RoutineReadFromTun() {
  const size_t batch = std::max<size_t>(1, tun->BatchSize());
  // Batches by turns: the sender and the helper seal and send those handed
  // over while this thread reads the next (see kBatchesInFlight).
  std::deque<TunBatch> batches;
  for (size_t k = 0; k < kBatchesInFlight; k++) batches.emplace_back(batch);
  size_t turn = 0;
  int failures = 0;
  for (;;) {
    TunBatch& b = batches[turn];
    // Every batch in flight: seal with the others, oldest first, rather
    // than wait for one.
    if (sends.Busy(b)) {
      for (size_t k = 0; k < batches.size(); k++) batches[(turn + k) % batches.size()].SealShare();
    }
    if (!sends.Acquire(b)) break;
    auto bufs = b.buffers.Spans();
    auto n = tun->Read(bufs, b.sizes, kHeadroom);
    if (!n) {
      if (base::Is(n.error(), tun::ErrClosed)) break;
      if (!RetryRead(base::Wrap(n.error(), "wg: read from the TUN device"), failures)) break;
      continue;
    }
    failures = 0;
    if (!is_up.load()) continue;
    {
      std::shared_lock lock(mu);
      for (size_t i = 0; i < *n; i++) {
        const uint8_t* ip = bufs[i].data() + kHeadroom;
        Peer* p = nullptr;
        if (b.sizes[i] >= 20 && ip[0] >> 4 == 4) {
          p = allowed_ips.Lookup4(ip + 16);
        } else if (b.sizes[i] >= 40 && ip[0] >> 4 == 6) {
          p = allowed_ips.Lookup6(ip + 24);
        }
        if (p == nullptr) {
          b.owner[i].reset();
        } else if (i > 0 && b.owner[i - 1].get() == p) {
          b.owner[i] = b.owner[i - 1];
        } else {
          b.owner[i] = p->shared_from_this();
        }
        b.out[i] = OutPacket{bufs[i].data(), bufs[i].size(), b.sizes[i]};
      }
    }
    // Consecutive packets for the same peer go out in one call.
    b.flights.clear();
    b.spans.clear();
    size_t i = 0;
    while (i < *n) {
      size_t j = i + 1;
      while (j < *n && b.owner[j] == b.owner[i]) j++;
      if (b.owner[i]) {
        const size_t first = b.spans.size();
        auto prepared =
            PreparePackets(*b.owner[i], std::span<OutPacket>(b.out.data() + i, j - i), b.spans);
        if (prepared) {
          b.flights.push_back({b.owner[i], std::move(*prepared), first, b.spans.size() - first});
        }
      }
      i = j;
    }
    for (size_t k = 0; k < *n; k++) b.owner[k].reset();
    if (b.flights.empty()) continue;
    b.next.store(0, std::memory_order_relaxed);
    b.sealed.store(0, std::memory_order_relaxed);
    // A batch of one part is not worth waking the helper for.
    HandOver(sends, b, seal_help, b, b.spans.size() > TunBatch::kPart);
    turn = (turn + 1) % batches.size();
  }
  // The sender and the helper may still be using them.
  for (auto& b : batches) {
    (void)sends.Acquire(b);
    seal_help.Withdraw(b);
  }
}

void DeviceCore::RoutineSend() {
  sends.Consume<TunBatch>([&](TunBatch& b) {
    b.SealShare();
    // The reader may be sealing its last packet.
    while (b.sealed.load(std::memory_order_acquire) < b.spans.size()) std::this_thread::yield();
    for (const auto& f : b.flights) {
      SendTo(*f.peer, f.prepared.ep, std::span(b.spans).subspan(f.first, f.count),
             f.prepared.bytes);
      if (f.prepared.rekey) SendInitiation(*f.peer, false);
    }
    b.flights.clear();
    seal_help.Withdraw(b);
  });
}

}  // namespace zarkel::wg
