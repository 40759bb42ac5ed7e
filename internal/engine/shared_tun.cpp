/*
 * Stands between the WireGuard device and the inner TUN device and decides, packet by packet, what
 * crosses. Packets from peers enter at Write, which passes them to the inner device, injects them
 * into the userspace stack or drops them. The other way, Read returns the stack's output from a
 * bounded queue under mu_, and the inner device's packets either from that queue or, when its read
 * can be woken, straight from the device. Segments going out to a guest's port are noted in
 * GuestConns before Read returns them, and Write consults those notes when the guest answers.
 */
#include "internal/engine/shared_tun.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zarkel::engine {

namespace {

// Room in front of every packet read from the inner device, as the
// WireGuard device leaves it.
constexpr size_t kInnerOffset = 16;
// At this length the inner loop pauses until Read makes room, while output of the stack is
// dropped.
constexpr size_t kOutQueue = 1024;
// Spare buffers kept for reuse at most.
constexpr size_t kSpares = 256;

base::Addr V4At(std::span<const uint8_t> pkt, size_t at) {
  return base::Addr::V4({pkt[at], pkt[at + 1], pkt[at + 2], pkt[at + 3]});
}

base::Addr Unmap(const base::Addr& a) {
  if (!a.Is6()) return a;
  auto b = a.As16();
  for (int i = 0; i < 10; i++)
    if (b[i] != 0) return a;
  if (b[10] != 0xff || b[11] != 0xff) return a;
  return base::Addr::V4({b[12], b[13], b[14], b[15]});
}

// Network byte order: the bytes 0xa3 0x5f give 163 * 256 + 95 = 41823. The caller checks that at +
// 1 lies inside the packet.
uint16_t BE16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

uint32_t BE32(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint32_t>(BE16(p, at)) << 16 | BE16(p, at + 2);
}

constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kACK = 0x10;
// Ports below this are open only to root: on this PC, the service.
constexpr uint16_t kPrivilegedBelow = 1024;
// How long a known connection to a guest's port may be quiet.
constexpr base::Duration kAnsweredQuiet = std::chrono::hours(2);
// The limit before the guest has answered, and again once either side has sent FIN or RST.
constexpr base::Duration kOpeningQuiet = std::chrono::minutes(2);

// A TCP segment's ports and flags, for an IPv4 packet that is not a later
// fragment and holds them; nullopt otherwise.
struct Segment {
  uint16_t sport, dport;
  uint8_t flags;
};
// The caller must pass at least 20 bytes, because byte 9 is read before the length is checked. The
// low half of byte 0 counts 32-bit words: 0x45 means a 20-byte header, so 34 bytes are needed to
// reach the flags at offset 33.
std::optional<Segment> TCPSegment(std::span<const uint8_t> pkt) {
  size_t hl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
  if (pkt[9] != 6 || hl < 20 || pkt.size() < hl + 14) return std::nullopt;
  // The fragment offset is the low five bits of byte 6 plus byte 7. The bits above it are ignored,
  // so a first fragment, which does carry the ports, still passes.
  if ((pkt[6] & 0x1f) != 0 || pkt[7] != 0) return std::nullopt;
  return Segment{BE16(pkt, hl), BE16(pkt, hl + 2), pkt[hl + 13]};
}

// How many forwarded flows (three descriptors each) fit in the process's
// descriptor limit beside what the rest of the service needs.
size_t FlowsWithinFileLimit() {
  constexpr size_t kReserved = 256, kPerFlow = 3, kFewest = 16, kMost = 4096;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMost;
  size_t limit = static_cast<size_t>(rl.rlim_cur);
  // A limit of 1024 gives (1024 - 256) / 3 = 256 flows. The comparison keeps the unsigned
  // subtraction from wrapping: a limit of 200 gives 0, which the clamp raises to 16.
  size_t fit = limit > kReserved ? (limit - kReserved) / kPerFlow : 0;
  return std::clamp(fit, kFewest, kMost);
}

// The port fills the low 16 bits, which room() masks out again: guest 0x64400009 with port 50000
// (0xc350) gives 0x64400009c350.
uint64_t ConnKey(uint32_t guest, uint16_t port) { return uint64_t{guest} << 16 | port; }

}  // namespace

bool GuestConns::expired(const Conn& c, base::MonoTime now) {
  return now - c.last > (c.answered && !c.ending ? kAnsweredQuiet : kOpeningQuiet);
}

// Called by Sent with mu_ held once the table is full. Expired entries are swept first, so a live
// connection is evicted only if that frees nothing.
bool GuestConns::room(uint16_t port, base::MonoTime now) {
  std::erase_if(conns_, [&](const auto& kv) { return expired(kv.second, now); });
  if (conns_.size() < kMost) return true;
  if (port >= kPrivilegedBelow) return false;
  auto quietest = conns_.end();
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    // Entries of privileged ports are not candidates. If they fill the table, no place is found
    // and the new connection stays unknown.
    if ((it->first & 0xffff) < kPrivilegedBelow) continue;
    if (quietest == conns_.end() || it->second.last < quietest->second.last) quietest = it;
  }
  if (quietest == conns_.end()) return false;
  conns_.erase(quietest);
  return true;
}

void GuestConns::Sent(uint32_t guest, uint16_t port, uint8_t flags, base::MonoTime now) {
  const uint64_t key = ConnKey(guest, port);
  std::lock_guard lock(mu_);
  auto it = conns_.find(key);
  // A stale entry is dropped before anything else looks at it. Otherwise this segment would renew
  // it together with its old answered and ending marks.
  if (it != conns_.end() && expired(it->second, now)) {
    conns_.erase(it);
    it = conns_.end();
  }
  if (it == conns_.end()) {
    // A reset answers what is gone; it opens nothing.
    if ((flags & kRST) != 0) return;
    if (conns_.size() >= kMost && !room(port, now)) return;
    // Anything but a reset is learnt, not just a SYN, so a connection that was open before the
    // guests were set becomes known with its next outgoing segment.
    it = conns_.emplace(key, Conn{}).first;
  } else if ((flags & (kSYN | kACK)) == kSYN) {
    it->second = Conn{};  // the port opens a new connection
  }
  it->second.last = now;
  if ((flags & (kFIN | kRST)) != 0) it->second.ending = true;
}

// Leaves last untouched, so a guest cannot prolong its own access by sending. Its first ACK only
// switches the entry to the two-hour limit, still counted from the last segment sent to it.
bool GuestConns::Received(uint32_t guest, uint16_t port, uint8_t flags, base::MonoTime now) {
  if ((flags & (kSYN | kACK)) == kSYN) return false;
  std::lock_guard lock(mu_);
  auto it = conns_.find(ConnKey(guest, port));
  if (it == conns_.end()) return false;
  if (expired(it->second, now)) {
    conns_.erase(it);
    return false;
  }
  if ((flags & kACK) != 0) it->second.answered = true;
  if ((flags & (kFIN | kRST)) != 0) it->second.ending = true;
  return true;
}

base::Result<std::shared_ptr<SharedTUN>> NewSharedTUN(std::shared_ptr<tun::Device> inner,
                                                      base::Addr local, base::Prefix network,
                                                      int mtu, base::Logf logf,
                                                      SharedOptions opts) {
  std::shared_ptr<SharedTUN> t(
      new SharedTUN(std::move(inner), local, network, mtu, std::move(logf), std::move(opts)));
  if (auto err = t->wake_.Open()) return std::unexpected(err);
  if (t->direct_) {
    if (auto err = t->stack_out_.Open()) return std::unexpected(err);
  }

  netstack::Options so;
  so.addresses = {local};
  so.mtu = mtu;
  // Injected packets are addressed to outside hosts, not to the stack's one address, and still
  // have to be accepted.
  so.promiscuous = true;
  // A raw pointer, because the stack's callbacks live as long as the stack this object owns. A
  // shared_ptr in them would form a cycle, and the destructor would not run.
  SharedTUN* self = t.get();
  so.tcp = [self](const netstack::Flow& f) { return self->handleTCP(f); };
  so.udp = [self](const netstack::Flow& f, base::UniqueFD inside) {
    self->handleUDP(f, std::move(inside));
  };
  auto stack =
      t->opts_.new_stack ? t->opts_.new_stack(std::move(so)) : netstack::Stack::New(std::move(so));
  if (!stack) {
    // The caller keeps the inner device: nothing may close it on the way out.
    t->closed_ = true;
    // With the flag spent, the Close in the destructor skips its whole body.
    std::call_once(t->close_once_, [] {});
    return std::unexpected(base::WrapAs(stack.error(), "invalid argument"));
  }
  t->stack_ = std::move(*stack);
  t->stack_->SetOutput([self](std::span<const uint8_t> p) { self->WriteNotify(p); });
  // Started last, since the thread uses the members set up above. When direct_ is set, the caller
  // of Read does this work instead.
  if (!t->direct_) t->inner_thread_ = std::thread([self] { self->innerLoop(); });
  return t;
}

// The initialisers rely on the order in which the members are declared: direct_ asks inner_ after
// the parameter was moved away, and room_ needs mtu_. An mtu of 0 or -1 becomes 1280, which makes
// room_ 16 + 1280 + 272 = 1568 bytes.
SharedTUN::SharedTUN(std::shared_ptr<tun::Device> inner, base::Addr local, base::Prefix network,
                     int mtu, base::Logf logf, SharedOptions opts)
    : inner_(std::move(inner)),
      direct_(inner_->ReadWakes()),
      local_(local),
      network_(network.Masked()),
      mtu_(mtu > 0 ? mtu : 1280),
      room_(kInnerOffset + static_cast<size_t>(mtu_) + 272),
      logf_(std::move(logf)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::SystemClock()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  life_ = ctx;
  stop_ = cancel;
  max_flows_ = opts_.max_flows > 0 ? opts_.max_flows : FlowsWithinFileLimit();
}

SharedTUN::~SharedTUN() { (void)Close(); }

// The set is built aside and published in one store, so Write, which loads it without a lock, sees
// either the old set or the new one complete.
void SharedTUN::SetGuests(uint16_t port, const std::vector<base::Addr>& guests) {
  auto set = std::make_shared<std::set<base::Addr>>();
  for (const auto& g : guests) set->insert(Unmap(g));
  guest_port_.store(port);
  guests_.store(std::move(set));
}

ShareStats SharedTUN::Stats() const {
  return ShareStats{flows_.load(), total_.load(), rx_bytes_.load(), tx_bytes_.load()};
}

// A reused buffer still has its old bytes and len, so the taker must set both.
SharedTUN::Queued SharedTUN::spare() {
  if (spares_.empty()) return Queued{std::make_unique_for_overwrite<uint8_t[]>(room_), 0};
  Queued q = std::move(spares_.back());
  spares_.pop_back();
  return q;
}

void SharedTUN::innerLoop() {
  // The inner device reads straight into queue buffers: a batch at a time,
  // handed over under one lock.
  const size_t batch = std::max<size_t>(inner_->BatchSize(), 1);
  std::vector<Queued> pkts(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      for (auto& p : pkts) {
        // Only slots whose buffer went into the queue in the last round are empty. The others,
        // such as those of zero-length reads, are used again.
        if (!p.buf) p = spare();
      }
    }
    for (size_t i = 0; i < batch; i++) bufs[i] = std::span<uint8_t>(pkts[i].buf.get(), room_);
    auto n = inner_->Read(bufs, sizes, kInnerOffset);
    // Noted before the packets are queued, so the connection is known by the time the guest can
    // answer.
    if (n) noteSentBatch(bufs, sizes, *n, kInnerOffset);
    std::unique_lock lock(mu_);
    if (!n) {
      if (closed_ || base::Is(n.error(), tun::ErrClosed)) return;
      // Read reports the error, after the packets queued before it; the
      // WireGuard device decides what follows (it retries a passing fault
      // after a growing delay and closes this device on a lasting one), so
      // the next read waits until it has taken the error.
      read_err_ = n.error();
      if (reader_waits_) out_cv_.notify_one();
      inner_waits_ = true;
      room_cv_.wait(lock, [&] { return closed_ || !read_err_; });
      inner_waits_ = false;
      if (closed_) return;
      continue;
    }
    for (size_t i = 0; i < *n; i++) {
      if (sizes[i] == 0) continue;
      if (out_.size() >= kOutQueue) {
        // Read may have gone to sleep on an empty queue that this batch has just filled. Without
        // waking it before waiting here, both sides would sleep for good.
        if (reader_waits_) out_cv_.notify_one();
        inner_waits_ = true;
        room_cv_.wait(lock, [&] { return closed_ || out_.size() < kOutQueue; });
        inner_waits_ = false;
      }
      if (closed_) return;
      pkts[i].len = sizes[i];
      out_.push_back(std::move(pkts[i]));
    }
    if (reader_waits_) out_cv_.notify_one();
  }
}

base::Result<size_t> SharedTUN::Read(std::span<const std::span<uint8_t>> bufs,
                                     std::span<size_t> sizes, size_t offset) {
  // Taken out under the lock, copied outside it, given back as spares.
  thread_local std::vector<Queued> taken;
  const size_t limit = std::min(bufs.size(), sizes.size());
  {
    std::unique_lock lock(mu_);
    while (direct_ && out_.empty() && !closed_) {
      // Set under the lock that WriteNotify takes, so a packet queued from now on raises the wake,
      // even if the inner read has not begun yet.
      reader_inside_ = true;
      lock.unlock();
      auto n = inner_->ReadOrWake(bufs, sizes, offset, stack_out_.Get());
      if (n) noteSentBatch(bufs, sizes, *n, offset);
      lock.lock();
      reader_inside_ = false;
      if (!n || *n > 0) return n;
      // Woken with nothing read: the stack's output waits in the queue.
      stack_out_.Drain();
    }
    if (!direct_ && out_.empty() && !read_err_ && !closed_) {
      reader_waits_ = true;
      out_cv_.wait(lock, [&] { return closed_ || !out_.empty() || read_err_; });
      reader_waits_ = false;
    }
    if (closed_) return std::unexpected(tun::ErrClosed);
    if (out_.empty()) {
      // Reached only with an error pending, as the waits above end on a packet, an error or Close.
      // Clearing it is what lets the inner loop read again.
      base::Error err = std::exchange(read_err_, base::Error());
      if (inner_waits_) room_cv_.notify_one();
      return std::unexpected(err);
    }
    while (taken.size() < limit && !out_.empty()) {
      taken.push_back(std::move(out_.front()));
      out_.pop_front();
    }
    if (inner_waits_) room_cv_.notify_one();
  }
  const size_t n = taken.size();
  for (size_t i = 0; i < n; i++) {
    auto dst = bufs[i].subspan(std::min(offset, bufs[i].size()));
    // A packet too long for its buffer is cut: 1400 bytes into a 1300-byte buffer at offset 16
    // leaves 1284.
    sizes[i] = std::min(taken[i].len, dst.size());
    std::copy_n(taken[i].buf.get() + kInnerOffset, sizes[i], dst.begin());
  }
  {
    std::lock_guard lock(mu_);
    for (auto& q : taken) {
      // Buffers beyond the limit stay in taken and are freed by the clear below, outside the lock.
      if (spares_.size() < kSpares) spares_.push_back(std::move(q));
    }
  }
  taken.clear();
  return n;
}

void SharedTUN::WriteNotify(std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  // Runs on the stack's output path, so it drops instead of waiting. With an MTU of 1280 the
  // longest packet taken is 1568 - 16 = 1552 bytes.
  if (closed_ || out_.size() >= kOutQueue || packet.size() > room_ - kInnerOffset) return;
  Queued q = spare();
  std::copy(packet.begin(), packet.end(), q.buf.get() + kInnerOffset);
  q.len = packet.size();
  out_.push_back(std::move(q));
  if (reader_waits_) out_cv_.notify_one();
  if (reader_inside_) stack_out_.Raise();
}

base::Result<size_t> SharedTUN::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  std::vector<std::span<uint8_t>> keep;
  keep.reserve(bufs.size());
  auto guests = guests_.load();
  std::optional<base::MonoTime> now;
  for (const auto& buf : bufs) {
    if (buf.size() < offset) continue;
    std::span<const uint8_t> pkt = buf.subspan(offset);
    if (pkt.size() < 20) continue;
    if (pkt[0] >> 4 != 4) {
      keep.push_back(buf);
      continue;
    }
    base::Addr src = V4At(pkt, 12), dst = V4At(pkt, 16);
    // Tested before the other cases, so an IPv4 packet from a guest is not forwarded outside even
    // while sharing is on.
    if (guests && guests->contains(src)) {
      if (dst == local_ && portAllowed(pkt, static_cast<uint16_t>(guest_port_.load()), now))
        keep.push_back(buf);
      continue;
    }
    if (dst == local_) {
      keep.push_back(buf);
      continue;
    }
    if (enabled_.load() && network_.Contains(src) && forwardable(dst)) {
      rx_bytes_.fetch_add(pkt.size());
      stack_->Inject(pkt);
    }
  }
  if (!keep.empty()) {
    auto n = inner_->Write(keep, offset);
    if (!n) return std::unexpected(n.error());
  }
  return bufs.size();
}

// With a port set, ICMP passes and UDP does not, even to that port. Later fragments are refused
// whatever the protocol, since they carry no ports to judge by.
bool SharedTUN::portAllowed(std::span<const uint8_t> pkt, uint16_t port,
                            std::optional<base::MonoTime>& now) {
  if (port == 0) return true;
  size_t hl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
  if (hl < 20 || pkt.size() < hl + 4) return false;
  if ((pkt[6] & 0x1f) != 0 || pkt[7] != 0) return false;  // a later fragment
  switch (pkt[9]) {
    case 1:  // ICMP
      return true;
    case 6:  // TCP
      break;
    default:
      return false;
  }
  if (BE16(pkt, hl + 2) == port) return true;
  // From the guest port: only the segments of this device's own connections
  // to it (viewing the guest's screen), so the port is no key to every other
  // local port.
  auto seg = TCPSegment(pkt);
  if (!seg || seg->sport != port) return false;
  if (!now) now = clock_.Mono();
  return guest_conns_.Received(BE32(pkt, 12), seg->dport, seg->flags, *now);
}

void SharedTUN::noteSentBatch(std::span<const std::span<uint8_t>> bufs,
                              std::span<const size_t> sizes, size_t n, size_t offset) {
  std::optional<base::MonoTime> now;
  for (size_t i = 0; i < n; i++) {
    auto pkt = bufs[i].subspan(std::min(offset, bufs[i].size()));
    noteSent(pkt.first(std::min(sizes[i], pkt.size())), now);
  }
}

// The mirror of portAllowed: there the guest is the source and its port the source port, here both
// are the destination. The key is built from the same guest address and local port, so the two
// meet on one entry.
void SharedTUN::noteSent(std::span<const uint8_t> pkt, std::optional<base::MonoTime>& now) {
  const uint32_t port = guest_port_.load(std::memory_order_relaxed);
  if (port == 0 || pkt.size() < 20 || pkt[0] >> 4 != 4) return;
  auto seg = TCPSegment(pkt);
  if (!seg || seg->dport != port || V4At(pkt, 12) != local_) return;
  auto guests = guests_.load();
  if (!guests || !guests->contains(V4At(pkt, 16))) return;
  if (!now) now = clock_.Mono();
  guest_conns_.Sent(BE32(pkt, 16), seg->sport, seg->flags, *now);
}

bool SharedTUN::forwardable(const base::Addr& dst) const {
  if (!dst.IsValid() || dst.IsLoopback()) return false;
  auto b = dst.As16();
  if (dst.Is4()) {
    auto v = dst.As4();
    if (v[0] == 169 && v[1] == 254) return false;  // link-local
    if (v[0] >= 224 && v[0] <= 239) return false;  // multicast
    if (v == std::array<uint8_t, 4>{}) return false;
  } else {
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
    if (b[0] == 0xff) return false;
    if (b == std::array<uint8_t, 16>{}) return false;
  }
  // Addresses inside the private network belong to peers, not to the outside.
  return !network_.Contains(dst);
}

base::Error SharedTUN::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      // Changed under mu_, so a waiter cannot test the old value and then miss the notification.
      closed_ = true;
      out_cv_.notify_all();
      room_cv_.notify_all();
    }
    stop_();
    if (wake_) wake_.Raise();
    // Comes before the join, because the inner thread may be blocked in a read that only closing
    // the device ends.
    close_err_ = inner_->Close();
    if (inner_thread_.joinable()) inner_thread_.join();
    if (stack_) stack_->Close();
    // Places still waiting for their dial stay: their handlers give them back.
    std::list<std::unique_ptr<FlowThread>> threads;
    {
      std::lock_guard lock(flows_mu_);
      flows_closed_ = true;
      for (auto it = flow_threads_.begin(); it != flow_threads_.end();) {
        // Taken before the splice, which moves the node into the other list, where advancing the
        // iterator would leave flow_threads_.
        auto next = std::next(it);
        if ((*it)->thread.joinable()) threads.splice(threads.end(), flow_threads_, it);
        it = next;
      }
    }
    // Joined without flows_mu_, so a flow that needs that lock to finish can still take it.
    for (auto& t : threads) t->thread.join();
  });
  return close_err_;
}

}  // namespace zarkel::engine
