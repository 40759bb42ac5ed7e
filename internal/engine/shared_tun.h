// The sharing layer: the TUN device the mesh WireGuard device reads and
// writes, wrapped around this computer's real TUN device.
//
// - Guests (devices admitted to a remote-desktop session) reach only this
//   device's own address, and there only the guest port; from their own
//   guest port they reach only the connections this device opened to it.
// - When sharing is on, packets other devices send to addresses outside the
//   private network are terminated in a userspace TCP/IP stack, and their
//   TCP connections and UDP flows are opened again from this computer as
//   ordinary sockets.
// Everything else passes through unchanged.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/netaddr.h"
#include "internal/netstack/netstack.h"
#include "internal/tun/tun.h"

namespace zarkel::engine {

// The port guests of a remote-desktop session may reach.
inline constexpr uint16_t kGuestPort = 41823;

struct ShareStats {
  int64_t Flows = 0;     // forwarded flows alive now
  int64_t Total = 0;     // forwarded flows ever opened
  uint64_t RxBytes = 0;  // from peers towards the outside
  uint64_t TxBytes = 0;  // from the outside back to peers

  friend bool operator==(const ShareStats&, const ShareStats&) = default;
};

struct SharedOptions {
  // A forwarded TCP flow silent in both directions this long is closed, so
  // connections of peers that vanished without a FIN do not pile up. Two
  // hours, as a NAT keeps an established TCP mapping.
  base::Duration tcp_idle = std::chrono::hours(2);
  // A UDP flow ends once either direction has been silent this long.
  base::Duration udp_idle = std::chrono::seconds(120);
  base::Duration dns_idle = std::chrono::seconds(20);  // destination port 53
  base::Duration dial_timeout = std::chrono::seconds(15);
  // Forwarded flows alive at once (each holds three descriptors and a
  // thread). When all places are taken, a new flow takes the place of the
  // least recently active UDP flow; with none, it is refused. 0: from the
  // process's descriptor limit at creation, between 16 and 4096.
  size_t max_flows = 0;
  // Makes the userspace stack (tests give a fake); empty: netstack::Stack::New.
  std::function<base::Result<std::shared_ptr<netstack::Stack>>(netstack::Options)> new_stack;
  base::Clock* clock = nullptr;  // null: the system's
};

// The TCP connections this device opened to a guest's guest port (this PC
// viewing a guest's screen), learnt from the segments it sends, so that the
// guest's segments from that port reach those connections and no other
// local port. Only what this device sends keeps a connection known: it is
// forgotten once this device has sent nothing on it for two hours after the
// guest answered, or for two minutes before that or once either side sent
// FIN or RST. Safe for concurrent use.
class GuestConns {
 public:
  // Connections known at once at most. When all places are taken, one from
  // a privileged port (only the service opens those) takes the place of the
  // least recently active one from another port; any other new connection
  // is not learnt, so the guest's answers to it are dropped.
  static constexpr size_t kMost = 1024;

  // A segment this device sends from local port `port` to the guest port of
  // `guest` (its IPv4 address as a number: 100.64.0.9 is 0x64400009), with
  // its TCP flags.
  void Sent(uint32_t guest, uint16_t port, uint8_t flags, base::MonoTime now);
  // Whether a segment of `guest` from its guest port to local port `port`
  // belongs to a connection this device opened. An opening SYN never does:
  // this device opened the connection.
  bool Received(uint32_t guest, uint16_t port, uint8_t flags, base::MonoTime now);

 private:
  struct Conn {
    base::MonoTime last;
    bool answered = false;
    bool ending = false;
  };
  static bool expired(const Conn& c, base::MonoTime now);
  // Makes room for a connection from `port`; false when there is none.
  bool room(uint16_t port, base::MonoTime now);

  std::mutex mu_;
  std::unordered_map<uint64_t, Conn> conns_;
};

// Made by NewSharedTUN (below).
class SharedTUN final : public tun::Device {
 public:
  // Close().
  ~SharedTUN() override;

  bool Enabled() const { return enabled_.load(); }
  // Takes effect at once: new packets towards the outside are dropped when
  // off; flows already forwarded stay open but get no more packets.
  void SetEnabled(bool on) { enabled_.store(on); }
  // Replaces the guests and their port (0: any port). IPv4-mapped IPv6
  // addresses count as their IPv4 form.
  void SetGuests(uint16_t port, const std::vector<base::Addr>& guests);
  // Each counter read atomically (not one snapshot).
  ShareStats Stats() const;

  // tun::Device, for the WireGuard device. Read hands out what is queued,
  // up to one packet per buffer given (a packet longer than its buffer is
  // cut), and then an error of the inner device's read, unchanged (the
  // inner device is read again only once that error is taken); Write returns the count of all
  // buffers given, dropped and forwarded ones included (0 and the error when the inner write
  // fails). Where the inner device's read can be woken, the caller of Read
  // reads it straight into its own buffers while the stack has nothing
  // queued, and the stack's output wakes that read: no thread of this layer
  // stands between the device and the system's TUN. Else a thread of this
  // layer reads the inner device into the queue.
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  std::optional<tun::Event> NextEvent() override { return inner_->NextEvent(); }
  base::Result<std::string> Name() const override { return inner_->Name(); }
  base::Result<int> MTU() const override { return inner_->MTU(); }
  size_t BatchSize() const override { return std::max<size_t>(inner_->BatchSize(), 1); }
  // Acts once (later calls: no error, nothing done): ends Read and the
  // inner read loop, closes the inner device (its error is the result) and
  // the stack, and ends and joins every forwarded flow.
  base::Error Close() override;

 private:
  friend base::Result<std::shared_ptr<SharedTUN>> NewSharedTUN(std::shared_ptr<tun::Device>,
                                                               base::Addr, base::Prefix, int,
                                                               base::Logf, SharedOptions);
  SharedTUN(std::shared_ptr<tun::Device> inner, base::Addr local, base::Prefix network, int mtu,
            base::Logf logf, SharedOptions opts);

  void innerLoop();
  // The stack's output: offered to the out queue, dropped when it is full.
  void WriteNotify(std::span<const uint8_t> packet);
  // Whether a guest's packet may pass; now is taken at most once per call
  // of Write.
  bool portAllowed(std::span<const uint8_t> pkt, uint16_t port,
                   std::optional<base::MonoTime>& now);
  // Learns this device's own connections to a guest's guest port from a
  // packet it sends.
  void noteSent(std::span<const uint8_t> pkt, std::optional<base::MonoTime>& now);
  // noteSent for the first n packets of a read of the inner device.
  void noteSentBatch(std::span<const std::span<uint8_t>> bufs, std::span<const size_t> sizes,
                     size_t n, size_t offset);
  bool forwardable(const base::Addr& dst) const;

  // Forwarding (forward.cpp).
  struct FlowThread {
    std::thread thread;
    std::atomic<bool> done{false};
    // UDP: the stack's side of the flow, shut down to evict it; -1 once the
    // flow no longer holds it (flows_mu_).
    int evict_fd = -1;
    bool evicted = false;  // flows_mu_
    // UDP: steady-clock time of the flow's last datagram, in nanoseconds.
    std::atomic<int64_t> active{0};
  };
  base::Result<base::UniqueFD> handleTCP(const netstack::Flow& flow);
  void handleUDP(const netstack::Flow& flow, base::UniqueFD inside);
  void pipe(int inside, int outside);
  void udpFlow(int inside, int outside, base::Duration idle, FlowThread& slot);
  // Takes a place for a new flow, evicting the least recently active UDP
  // flow when all are taken; null when closing or every place holds a TCP
  // flow.
  FlowThread* admitFlow();
  // Runs fn on the place's own thread; false (and the place given back)
  // when closing or when no thread can be made.
  bool startFlow(FlowThread* slot, std::function<void()> fn);
  void releaseFlow(FlowThread* slot);

  const std::shared_ptr<tun::Device> inner_;
  const bool direct_;  // Read reads inner_ itself (inner_->ReadWakes())
  const base::Addr local_;
  const base::Prefix network_;
  const int mtu_;
  const size_t room_;
  const base::Logf logf_;
  const SharedOptions opts_;

  std::atomic<bool> enabled_{false};
  std::atomic<std::shared_ptr<const std::set<base::Addr>>> guests_;
  std::atomic<uint32_t> guest_port_{0};
  base::Clock& clock_;
  GuestConns guest_conns_;
  std::shared_ptr<netstack::Stack> stack_;

  // A packet on its way to the WireGuard device, at kInnerOffset in a
  // buffer of room_ bytes; buffers are reused.
  struct Queued {
    std::unique_ptr<uint8_t[]> buf;
    size_t len = 0;
  };
  // A spare buffer (mu_ held).
  Queued spare();

  // The out queue towards the WireGuard device and the close signal. Each
  // side is woken only when it waits.
  std::mutex mu_;
  std::condition_variable out_cv_;   // Read waits for packets
  std::condition_variable room_cv_;  // the inner loop waits for room, or Close
  std::deque<Queued> out_;
  std::vector<Queued> spares_;
  bool reader_waits_ = false;
  bool inner_waits_ = false;
  bool reader_inside_ = false;  // Read is in the inner device's read (direct_)
  base::WakePipe stack_out_;    // wakes that read for the stack's output
  bool closed_ = false;
  // A failed read of the inner device, for Read to report once the packets
  // queued before it are taken.
  base::Error read_err_;
  std::once_flag close_once_;
  base::Error close_err_;

  // Forwarded flows: their threads, and what wakes them at Close.
  base::Context life_;
  base::CancelFunc stop_;
  base::WakePipe wake_;  // readable once Close began
  std::mutex flows_mu_;
  size_t max_flows_ = 0;
  std::list<std::unique_ptr<FlowThread>> flow_threads_;
  bool flows_closed_ = false;

  std::atomic<int64_t> flows_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<uint64_t> rx_bytes_{0};
  std::atomic<uint64_t> tx_bytes_{0};

  std::thread inner_thread_;
};

// Wraps inner (owned from here on, closed by Close; left to the caller when
// this fails) for the device `local` of the private network `network`.
// Sharing starts off, with no guests; the inner read loop runs once this
// returns. A stack that cannot be made: "invalid argument".
base::Result<std::shared_ptr<SharedTUN>> NewSharedTUN(std::shared_ptr<tun::Device> inner,
                                                      base::Addr local, base::Prefix network,
                                                      int mtu, base::Logf logf,
                                                      SharedOptions opts = {});

}  // namespace zarkel::engine

template <>
struct zarkel::base::json::Record<zarkel::engine::ShareStats> {
  using S = zarkel::engine::ShareStats;
  static constexpr std::string_view name = "ShareStats";
  static constexpr auto fields =
      std::tuple(json::F("flows", &S::Flows), json::F("total", &S::Total),
                 json::F("rx_bytes", &S::RxBytes), json::F("tx_bytes", &S::TxBytes));
};
