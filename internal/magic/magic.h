// The mesh bind: the UDP transport of the private network's WireGuard
// device.
//
// One socket carries WireGuard messages, relay messages, hole punches and
// STUN. Peers are named by node id ("node:42"); for every send the bind
// chooses where the packet goes (the peer's fresh direct address alone, or
// every candidate address plus the relay), and for every datagram it
// received it decides which node sent it. A peer's direct path moves only
// when the device has authenticated a datagram from the new address
// (SourceAuthenticated): a punch or an unauthenticated datagram from one of
// its candidate IPs never steers its traffic away, it only adds the address
// to those the bind tries.
//
// A maintenance task per opening keeps the relay registration alive,
// learns the public address through STUN and punches peers that have no
// fresh direct path. All times come from the injected clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/magic/stun.h"
#include "internal/relay/relay.h"
#include "internal/wg/conn.h"

namespace zarkel::magic {

class UDPSocket;

struct Config {
  // This device's node id, sent in hellos and punches.
  uint32_t NodeID = 0;
  // The relay, in normal form (IPv4 as IPv4); unset: no relay.
  relay::AddrPort RelayAddr;
  relay::Token RelayToken{};
  // "host:port" texts. Absent: a few public STUN servers; empty: no STUN.
  std::optional<std::vector<std::string>> STUNServers;
  // Looks up the IPv4 addresses of the STUN servers' "host:port" texts
  // (names that do not resolve are left out). Unset: the system's resolver.
  // It may block for long: it runs on a thread of its own that Close does
  // not wait for, so it must own everything it uses.
  std::function<std::vector<relay::AddrPort>(const std::vector<std::string>&)> ResolveSTUN;
  // Offer loopback addresses as own endpoints (tests on one machine).
  bool IncludeLoopback = false;
  // Period of the relay hello; zero or negative: 20 s.
  base::Duration HelloInterval{0};
  // Must not call into the bind: it runs with the bind's lock held.
  base::Logf Logf;
};

class Bind final : public wg::Bind {
 public:
  // Opens nothing; the clock times every window (freshness, hellos, STUN).
  // The clock must outlive the bind.
  explicit Bind(Config cfg, base::Clock& clock = base::SystemClock());
  // Closes the bind.
  ~Bind() override;
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;

  // wg::Bind. Open returns one receive function; it may be called by one
  // thread at a time and must not be called after the bind is destroyed.
  base::Result<Opened> Open(uint16_t port) override;
  base::Error Close() override;
  base::Error SetMark(uint32_t) override { return {}; }
  // To the peer's fresh direct address alone (the first write error is
  // returned); otherwise to every candidate, the last direct address and
  // probed addresses, and through the relay (errors ignored). A node that
  // is not a peer is reached through the relay only.
  base::Error Send(std::span<const std::span<const uint8_t>> packets,
                   const wg::EndpointPtr& ep) override;
  base::Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override;
  // Datagrams taken from the socket per receive call, and handed to the
  // device together.
  static constexpr size_t kBatchSize = 64;
  size_t BatchSize() const override { return kBatchSize; }
  // Makes `source`'s address the direct path of its node when `current`
  // names that same node and the datagram came directly (not through the
  // relay). Never asks the device to roam: returns false.
  bool SourceAuthenticated(const keys::PublicKey& peer, const wg::EndpointPtr& current,
                           const wg::EndpointPtr& source) override;

  // Replaces a peer's candidate addresses (made a peer if new). IPv4-mapped
  // addresses become IPv4; invalid ones, port 0 and repeats are left out.
  // The peer keeps its direct path and times.
  void SetPeerCandidates(uint32_t node, const std::vector<relay::AddrPort>& addrs);
  // Forgets a peer and all its state; unknown ids change nothing.
  void RemovePeer(uint32_t node);

  // A relay is configured and acknowledged a hello within the last
  // 2 x HelloInterval + 5 s.
  bool RelayConnected() const;
  // "unknown", "direct <ip:port>", "relay" or "searching".
  std::string PeerPath(uint32_t node) const;
  // This device's public address (from STUN, or the relay's first
  // acknowledgement); none until learned. Survives Close and Open.
  std::optional<relay::AddrPort> PublicAddr() const;
  // Pins the open socket to an interface (0 removes the pin). No effect and
  // no error while closed; not remembered for a later Open.
  base::Error BindToInterface(uint32_t index);
  // This device's own addresses with the bound port, the public one first,
  // at most 8; empty before the first Open.
  std::vector<std::string> Endpoints() const;

 private:
  struct PeerState {
    uint32_t id = 0;
    std::vector<relay::AddrPort> candidates;
    std::optional<relay::AddrPort> best;
    std::optional<base::MonoTime> lastRx, lastRelay, lastReply;
    // Where the peer's last accepted punch came from: tried besides the
    // candidates until the device authenticates traffic from it.
    std::optional<relay::AddrPort> probe;
    std::optional<base::MonoTime> probeAt;
    // Reused for consecutive deliveries from the same place.
    std::shared_ptr<const relay::Endpoint> directEp, relayEp;

    bool directOK(base::MonoTime now) const;
    bool probing(base::MonoTime now) const;
  };

  // Relay framing buffers, reused so relaying allocates nothing per packet.
  class BufferPool {
   public:
    std::unique_ptr<uint8_t[]> Get();
    void Put(std::unique_ptr<uint8_t[]> b);

   private:
    std::mutex mu_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
  };

  bool relayEnabled() const { return cfg_.RelayAddr.IsValid(); }
  base::Result<size_t> receive(UDPSocket& sock, const base::Context& closed,
                               std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               std::span<wg::EndpointPtr> eps);
  // Handles one received datagram that is the bind's own (relay hello
  // acknowledgements, STUN answers, punches); for one the device should
  // open, its endpoint and where its message starts (after the relay's
  // framing); null for the rest.
  wg::EndpointPtr deliver(UDPSocket& sock, std::span<const uint8_t> msg,
                          const relay::AddrPort& source, size_t& start);
  std::optional<uint32_t> attributeLocked(const relay::AddrPort& source) const;
  void markDirect(const relay::AddrPort& source, uint32_t node);
  void reindexLocked();
  void setPublic(const relay::AddrPort& addr);

  // discovery.cpp
  void maintain(std::shared_ptr<UDPSocket> sock, base::Context closed);
  void stunRound(UDPSocket& sock, const base::Context& closed);
  void handleSTUN(std::span<const uint8_t> msg);
  void punchRound(UDPSocket& sock);
  // Until when the 3-second tick has nothing to do (no peer to punch, the
  // relay acknowledged and STUN not wanted): the moment the relay would
  // count as lost, or none when the tick has work now.
  std::optional<base::MonoTime> tickIdleUntil(base::MonoTime now) const;
  void handlePunch(UDPSocket& sock, std::span<const uint8_t> msg, const relay::AddrPort& source);
  void sendHello(UDPSocket& sock);

  const Config cfg_;
  base::Clock& clock_;
  BufferPool pool_;

  mutable std::mutex mu_;
  std::shared_ptr<UDPSocket> udp_;
  base::CancelFunc closeOpening_;
  std::jthread maintainer_;
  bool open_ = false;
  uint16_t port_ = 0;
  std::unordered_map<uint32_t, PeerState> peers_;
  std::unordered_map<relay::AddrPort, uint32_t, relay::AddrPortHash> byAddr_;
  std::map<base::Addr, std::vector<uint32_t>> byIP_;
  std::vector<relay::AddrPort> stunAddrs_;
  std::map<TxID, base::MonoTime> stunTx_;
  std::optional<base::MonoTime> stunResolved_;

  std::atomic<std::shared_ptr<const relay::AddrPort>> public_;
  std::atomic<int64_t> relayAck_{0};  // wall-clock ns; 0: never
  base::Wake tickWake_;  // a peer came or changed: the idle tick resumes
};

// This machine's interface addresses fit to offer to peers: up interfaces,
// no link-local, multicast, unspecified or 100.64.0.0/10 addresses, IPv6
// only when global unicast, loopback only when asked for.
std::vector<base::Addr> localAddrs(bool includeLoopback);

// Pins a socket to an interface (0 removes the pin), as the bind pins its
// own: SO_BINDTOIFINDEX on Linux, IP_BOUND_IF and IPV6_BOUND_IF on macOS.
// Its packets then leave through that interface whatever the routes say.
base::Error PinToInterface(int fd, uint32_t index);

}  // namespace zarkel::magic
