/*
 * Keeps a peer's sessions in three slots, previous, current and next, and its timers as optional
 * deadlines. The timer event methods only set or clear deadlines, with Arm telling the device when
 * one moves earlier; NextTimer reports the soonest. The state is shared under the peer's `mu`,
 * which callers hold.
 */
#include "internal/wg/peer.h"

#include <sodium.h>

#include "internal/wg/core.h"

namespace zarkel::wg {
namespace {

// Up to a third of a second, so that peers that lost packets at the same
// moment do not retry in lockstep.
base::Duration Jitter() { return std::chrono::milliseconds(randombytes_uniform(334)); }

}  // namespace

Keypair::~Keypair() {
  Wipe(send);
  Wipe(receive);
}

namespace {

// A 32-byte key is 44 base64 characters ending in one '='; starting at 44 - 5 = 39 takes the last
// four before the padding.
std::string ShortName(const Key& key) {
  std::string b64 = keys::PublicKey(key).String();
  return "peer(" + b64.substr(0, 4) + "..." + b64.substr(b64.size() - 5, 4) + ")";
}

}  // namespace

Peer::Peer(DeviceCore* d, const Key& key, uint64_t o)
    : dev(d), public_key(key), order(o), name(ShortName(key)) {
  cookies.Init(key);
  handshake.remote_static = key;
}

std::shared_ptr<Keypair> Peer::SendingKeypair(base::MonoTime now) const {
  if (!current || now - current->created >= kRejectAfterTime ||
      current->send_nonce.load(std::memory_order_relaxed) >= kRejectAfterMessages) {
    return nullptr;
  }
  return current;
}

// Other holders of the shared pointer can go on using the session; its keys are wiped when the
// last one lets go.
void Peer::DropKeypair(std::shared_ptr<Keypair>& kp) {
  if (kp) dev->FreeIndex(kp->local_index);
  kp.reset();
}

void Peer::ResetSessions() {
  DropKeypair(previous);
  DropKeypair(current);
  DropKeypair(next);
  // Must precede Clear, which zeroes the index; 0 means none is held.
  if (handshake.local_index != 0) dev->FreeIndex(handshake.local_index);
  handshake.Clear();
  handshake.sent_initiation = false;
  staged.clear();
  TimersStop();
  handshake_attempts = 0;
  sent_last_minute_handshake = false;
}

// A later deadline is stored without a notice: moving 10 s to 8 s calls TimerArmed, moving it to
// 12 s does not.
void Peer::Arm(std::optional<base::MonoTime>& timer, base::MonoTime when) {
  bool earlier = !timer || when < *timer;
  timer = when;
  if (earlier) dev->TimerArmed(when);
}

void Peer::TimersDataSent(base::MonoTime now) {
  // Later packets do not push the deadline back, so it counts from the first one sent since the
  // timer was cleared: 10 + 5 seconds plus jitter.
  if (!new_handshake) Arm(new_handshake, now + kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void Peer::TimersDataReceived(base::MonoTime now) {
  if (!send_keepalive) {
    Arm(send_keepalive, now + kKeepaliveTimeout);
  } else {
    need_another_keepalive = true;
  }
}

void Peer::TimersAnyAuthenticatedPacketSent() { send_keepalive.reset(); }

void Peer::TimersAnyAuthenticatedPacketReceived() { new_handshake.reset(); }

void Peer::TimersHandshakeInitiated(base::MonoTime now) {
  Arm(retransmit_handshake, now + kRekeyTimeout + Jitter());
}

void Peer::TimersHandshakeComplete(base::Time wall_now) {
  retransmit_handshake.reset();
  handshake_attempts = 0;
  last_handshake = wall_now;
}

void Peer::TimersSessionDerived(base::MonoTime now) {
  sent_last_minute_handshake = false;
  // 3 * 180 s: nine minutes after the newest session, restarted by each new one.
  Arm(zero_key_material, now + 3 * kRejectAfterTime);
}

void Peer::TimersAnyAuthenticatedPacketTraversal(base::MonoTime now) {
  if (persistent_keepalive > 0) {
    Arm(persistent_keepalive_timer, now + std::chrono::seconds(persistent_keepalive));
  }
}

void Peer::TimersStop() {
  retransmit_handshake.reset();
  send_keepalive.reset();
  new_handshake.reset();
  zero_key_material.reset();
  persistent_keepalive_timer.reset();
  need_another_keepalive = false;
}

std::optional<base::MonoTime> Peer::NextTimer() const {
  std::optional<base::MonoTime> next_at;
  for (const auto* t : {&retransmit_handshake, &send_keepalive, &new_handshake, &zero_key_material,
                        &persistent_keepalive_timer}) {
    if (*t && (!next_at || **t < *next_at)) next_at = **t;
  }
  return next_at;
}

}  // namespace zarkel::wg
