// A peer of the device: its handshake, its sessions (keypairs), its
// endpoint, the packets waiting for a session and its timers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/wg/conn.h"
#include "internal/wg/cookie.h"
#include "internal/wg/noise.h"
#include "internal/wg/replay.h"

namespace zarkel::wg {

using namespace std::chrono_literals;

// The protocol's constants, by the names the paper gives them.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr base::Duration kRekeyAfterTime = 120s;
inline constexpr base::Duration kRejectAfterTime = 180s;
inline constexpr base::Duration kRekeyAttemptTime = 90s;
inline constexpr base::Duration kRekeyTimeout = 5s;
inline constexpr base::Duration kKeepaliveTimeout = 10s;
inline constexpr int kMaxTimerHandshakes = kRekeyAttemptTime / kRekeyTimeout;
inline constexpr size_t kMaxStagedPackets = 128;

// One session: the keys of one completed handshake.
struct Keypair {
  Key send{};
  Key receive{};
  std::atomic<uint64_t> send_nonce{0};
  std::mutex replay_mu;
  ReplayFilter replay;  // under replay_mu
  base::MonoTime created{};
  bool initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  ~Keypair();
};

class DeviceCore;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(DeviceCore* dev, const Key& public_key, uint64_t order);

  DeviceCore* const dev;
  const Key public_key;
  const uint64_t order;    // creation order, for the configuration text
  const std::string name;  // for log lines: "peer(abcd...wxyz)" of the base64 key

  // Packets counted on the wire (handshakes included).
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};

  std::mutex mu;  // guards every member below
  bool removed = false;
  Handshake handshake;
  CookieGenerator cookies;
  std::shared_ptr<Keypair> previous, current, next;
  EndpointPtr endpoint;
  // The arrival number of the latest authenticated message (see
  // DeviceCore::arrivals): the endpoint follows only a later one.
  uint64_t last_arrival = 0;
  uint16_t persistent_keepalive = 0;  // seconds; 0 is off
  // Packets waiting for a session: plaintext at kHeadroom, `len` long.
  struct Staged {
    std::vector<uint8_t> buf;
    size_t len = 0;
  };
  std::deque<Staged> staged;
  base::Time last_handshake;  // wall time; zero before the first

  // Timers: each is the mono time it fires at, or none.
  std::optional<base::MonoTime> retransmit_handshake, send_keepalive, new_handshake,
      zero_key_material, persistent_keepalive_timer;
  int handshake_attempts = 0;
  bool need_another_keepalive = false;
  // A packet of an old session we initiated has started a handshake; until
  // the next session, later packets start none.
  bool sent_last_minute_handshake = false;

  // The session to send with, if it may still be used at `now`.
  std::shared_ptr<Keypair> SendingKeypair(base::MonoTime now) const;

  // Drops one session and frees its index. With mu held.
  void DropKeypair(std::shared_ptr<Keypair>& kp);
  // Forgets every session and the handshake under way, freeing their
  // indices; stops every timer. With mu held.
  void ResetSessions();

  // Timer events, named for the protocol event; call with mu held.
  // After an authenticated data packet is sent.
  void TimersDataSent(base::MonoTime now);
  // After an authenticated data packet is received.
  void TimersDataReceived(base::MonoTime now);
  // After any authenticated packet is sent (data, keepalive, handshake).
  void TimersAnyAuthenticatedPacketSent();
  // After any authenticated packet is received.
  void TimersAnyAuthenticatedPacketReceived();
  // After a handshake initiation is sent.
  void TimersHandshakeInitiated(base::MonoTime now);
  // After a handshake response is received, or the first packet of a
  // session we answered arrives.
  void TimersHandshakeComplete(base::Time wall_now);
  // After new session keys are made.
  void TimersSessionDerived(base::MonoTime now);
  // After any authenticated packet is sent or received.
  void TimersAnyAuthenticatedPacketTraversal(base::MonoTime now);
  // Stops every timer.
  void TimersStop();

  // The earliest armed timer, or none.
  std::optional<base::MonoTime> NextTimer() const;

 private:
  void Arm(std::optional<base::MonoTime>& timer, base::MonoTime when);
};

}  // namespace zarkel::wg
