// The inside of a Device: configuration, index table, threads, and the
// send, receive and timer paths (send.cpp, receive.cpp, timers.cpp,
// device.cpp, ipc.cpp).
//
// Lock order: ipc_mu, then mu (shared or unique), then a peer's mu, then
// the leaves (index_mu, identity_mu, a keypair's replay_mu). The data path
// never holds mu while it takes a peer's lock for long work, and never
// calls the bind or the TUN with a peer's lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/tun/tun.h"
#include "internal/wg/allowed_ips.h"
#include "internal/wg/conn.h"
#include "internal/wg/cookie.h"
#include "internal/wg/device.h"
#include "internal/wg/handoff.h"
#include "internal/wg/noise.h"
#include "internal/wg/peer.h"

namespace zarkel::wg {

// Room in front of every packet for the transport header, so sealing and
// opening happen in place.
inline constexpr size_t kHeadroom = 16;
// The biggest IP packet plus headroom, padding and tag.
inline constexpr size_t kBufferSize = kHeadroom + 65535 + 16 + kTagSize;

// The index whose little-endian bytes are the STUN magic cookie (21 12 a4
// 42). A bind that shares its socket with STUN tells the two apart by those
// bytes, so a session under this index would lose every packet to it.
inline constexpr uint32_t kSTUNCookieIndex = 0x42a41221;

// A packet to seal: plaintext at buf[kHeadroom, kHeadroom + len), with
// room up to cap. Sealing pads it in place (len grows).
struct OutPacket {
  uint8_t* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;
};

class DeviceCore {
 public:
  DeviceCore(std::shared_ptr<tun::Device> tun, std::shared_ptr<Bind> bind, Logger log,
             base::Clock& clock);
  ~DeviceCore();

  base::Error Up();
  base::Error Down();
  void Close();
  void CloseOnce();
  base::Error IpcSet(std::string_view text);
  base::Result<std::string> IpcGet();

  template <class... A>
  void Verbose(fmt::format_string<A...> f, A&&... args) {
    if (log.verbose) log.verbose(fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... args) {
    if (log.error) log.error(fmt::format(f, std::forward<A>(args)...));
  }

  // Index table: our session and handshake indices.
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while the index names a handshake
  };
  // A fresh random index, never 0 and never kSTUNCookieIndex.
  uint32_t NewIndex(const std::shared_ptr<Peer>& peer);
  void SetIndexKeypair(uint32_t index, std::shared_ptr<Keypair> kp);
  void FreeIndex(uint32_t index);
  std::optional<IndexEntry> LookupIndex(uint32_t index);

  Identity CurrentIdentity();
  bool UnderLoad(base::MonoTime now);
  // A timer was armed to fire at `when`: wakes the timer loop if it would
  // otherwise sleep past that.
  void TimerArmed(base::MonoTime when) {
    if (when.time_since_epoch().count() < timer_sleeps_until.load(std::memory_order_acquire)) {
      timer_wake.Notify();
    }
  }

  // send.cpp
  void SendInitiation(Peer& peer, bool is_retry);
  void SendKeepalive(Peer& peer);
  // Seals and sends packets to peer, or stages copies of them and starts a
  // handshake when there is no usable session.
  void SendPackets(Peer& peer, std::span<OutPacket> packets);
  // Sends what waited for a session (a keepalive when nothing did and
  // `keepalive_if_empty`).
  void SendStaged(Peer& peer, bool keepalive_if_empty);
  // SendPackets in two steps, so that a loop can read its next batch while
  // another thread seals and sends the last: PreparePackets takes the
  // session and the counters, pads the packets, writes their headers and
  // adds the datagrams to `spans` (nullopt when the packets were staged or
  // dropped); SealAndSend seals them in place, sends them and starts the
  // rekey PreparePackets asked for.
  struct Prepared {
    std::shared_ptr<Keypair> kp;
    EndpointPtr ep;
    uint64_t first = 0;  // the first packet's counter
    size_t bytes = 0;
    bool rekey = false;
  };
  std::optional<Prepared> PreparePackets(Peer& peer, std::span<OutPacket> packets,
                                         std::vector<std::span<const uint8_t>>& spans);
  void SealAndSend(Peer& peer, const Prepared& prepared,
                   std::span<const std::span<const uint8_t>> spans);
  void SendTo(Peer& peer, const EndpointPtr& ep, std::span<const std::span<const uint8_t>> pkts,
              size_t bytes);
  // The TUN reader prepares what it reads and hands it to the sender
  // thread; the sender and a helper (and the reader once every batch is in
  // flight) seal its packets, taking them in turn, and the sender sends
  // them once all are sealed.
  struct TunBatch;
  void RoutineReadFromTun();
  void RoutineSend();

  // receive.cpp
  // A receiver hands what it receives to the TUN writer thread; the writer
  // and a helper (and the receiver once every batch is in flight) open its
  // transport messages, taking them in turn, and the writer writes the
  // packets, in order, once all are opened.
  struct ReceiveBatch;
  void RoutineReceive(ReceiveFunc recv);
  void RoutineWriteTun();
  void HandleHandshake(std::span<uint8_t> msg, const EndpointPtr& source, uint64_t arrival);
  void HandleCookieReply(std::span<const uint8_t> msg);
  // Marks `source` as authenticated for peer and roams to it if the bind
  // agrees, unless a message that arrived later (by `arrival`) was
  // authenticated first: parts of a batch, and batches, are finished in
  // any order. With peer.mu held.
  void Authenticated(Peer& peer, const EndpointPtr& source, uint64_t arrival);

  // timers.cpp
  void RoutineTimers();
  void RunTimers(Peer& peer, base::MonoTime now);

  // After a failed read of the TUN or the bind (`failures` counts the
  // failures in a row, reset by the caller on success): whether the loop
  // reads again. A passing condition (interrupted, no buffer space, or a
  // fault of one packet) is retried, at once the first time and then after
  // a delay that doubles up to a second. Any other error is for good: the
  // device fails (Fail) and the loop ends.
  bool RetryRead(const base::Error& err, int& failures);
  // Closes the TUN and the bind and ends the device's life with `why` as
  // its cause, so every loop ends; Close still joins the threads. Safe on
  // any of the device's threads.
  void Fail(const base::Error& why);

  void RoutineTunEvents();
  void StartReceivers(std::vector<ReceiveFunc> receivers);
  void StopReceivers();
  void RemovePeerLocked(std::shared_ptr<Peer> peer);  // with mu held (unique)

  const std::shared_ptr<tun::Device> tun;
  const std::shared_ptr<Bind> bind;
  const Logger log;
  base::Clock& clock;

  std::once_flag close_once;
  std::mutex ipc_mu;  // serialises IpcSet, IpcGet, Up, Down and Close
  bool closed = false;
  bool up = false;  // under ipc_mu; is_up mirrors it for the data path
  std::atomic<bool> is_up{false};

  std::shared_mutex mu;  // the configuration below
  std::map<Key, std::shared_ptr<Peer>> peers;
  AllowedIPs allowed_ips;
  uint16_t listen_port = 0;
  uint32_t fwmark = 0;
  uint64_t next_peer_order = 0;

  std::mutex identity_mu;
  Identity identity;
  CookieChecker cookie_checker;
  RateLimiter handshake_limiter;  // per source, under load

  std::shared_mutex index_mu;
  std::unordered_map<uint32_t, IndexEntry> indices;
  // Where NewIndex draws from (tests replace it before Up).
  std::function<void(std::span<uint8_t>)> index_random = RandomBytes;

  std::atomic<int> mtu{1420};
  std::atomic<bool> force_under_load{false};
  std::mutex load_mu;
  base::MonoTime load_window_start{};
  uint32_t load_count = 0;
  base::MonoTime last_under_load{};

  base::Context life;
  base::CancelFunc stop;
  base::Wake timer_wake;
  // Where the timer loop sleeps to (mono ticks); the maximum while it scans,
  // so that every timer armed meanwhile wakes it again.
  std::atomic<int64_t> timer_sleeps_until{INT64_MAX};
  // Numbers received datagrams in the order the receive loops got them: a
  // loop takes a number for each datagram of a batch at once.
  std::atomic<uint64_t> arrivals{1};
  Handoff sends;   // TUN reader -> sender
  Handoff writes;  // receivers -> TUN writer
  // A third thread on each direction's crypto, where the machine has the
  // cores for it.
  ShareHelper seal_help{HelpersWanted(), "wg-seal-help"};
  ShareHelper open_help{HelpersWanted(), "wg-open-help"};
  std::thread tun_reader, sender, tun_writer, tun_events, timers;
  std::vector<std::thread> receivers;
};

// The inside of a device, for this package's tests.
DeviceCore& CoreOf(Device& d);

}  // namespace zarkel::wg
