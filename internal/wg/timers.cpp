// The protocol timers, all on the device's clock:
//
// - retransmit_handshake: REKEY_TIMEOUT (plus jitter) after an initiation
//   is sent; sends another, and after MAX_TIMER_HANDSHAKES of them gives
//   up, drops the staged packets and schedules the keys' wipe.
// - send_keepalive: KEEPALIVE_TIMEOUT after data arrives with nothing sent
//   back; sends a keepalive so the other side knows the session works.
// - new_handshake: KEEPALIVE_TIMEOUT + REKEY_TIMEOUT after data is sent
//   without anything authenticated coming back; starts a new handshake.
// - zero_key_material: 3 * REJECT_AFTER_TIME after the last session was
//   made; wipes every key of the peer.
// - persistent_keepalive: the configured interval after the last packet
//   either way; sends a keepalive (keeps NAT mappings open).
#include <algorithm>
#include <vector>

#include "internal/wg/core.h"

namespace zarkel::wg {

void DeviceCore::RoutineTimers() {
  while (!life.Done()) {
    timer_sleeps_until.store(INT64_MAX, std::memory_order_release);
    base::MonoTime now = clock.Mono();
    std::vector<std::shared_ptr<Peer>> snapshot;
    {
      std::shared_lock lock(mu);
      snapshot.reserve(peers.size());
      for (const auto& [key, p] : peers) snapshot.push_back(p);
    }
    base::MonoTime next_at = base::MonoTime::max();
    for (const auto& p : snapshot) {
      RunTimers(*p, now);
      std::lock_guard lock(p->mu);
      if (auto t = p->NextTimer()) next_at = std::min(next_at, *t);
    }
    timer_sleeps_until.store(next_at.time_since_epoch().count(), std::memory_order_release);
    if (clock.WaitUntil(life, next_at, &timer_wake) == base::WaitResult::Canceled) return;
  }
}

void DeviceCore::RunTimers(Peer& peer, base::MonoTime now) {
  bool retry = false, initiate = false, keepalive = false;
  {
    std::lock_guard lock(peer.mu);
    if (peer.removed) return;
    auto due = [now](std::optional<base::MonoTime>& t) {
      if (!t || *t > now) return false;
      t.reset();
      return true;
    };
    if (due(peer.retransmit_handshake)) {
      if (peer.handshake_attempts > kMaxTimerHandshakes) {
        Verbose("{}: handshake did not complete after {} attempts, giving up", peer.name,
                kMaxTimerHandshakes + 2);
        peer.send_keepalive.reset();
        peer.staged.clear();
        if (!peer.zero_key_material) peer.zero_key_material = now + 3 * kRejectAfterTime;
      } else {
        peer.handshake_attempts++;
        Verbose("{}: handshake did not complete after {} seconds, retrying (try {})", peer.name,
                kRekeyTimeout.count() / 1'000'000'000, peer.handshake_attempts + 1);
        retry = true;
      }
    }
    if (due(peer.send_keepalive)) {
      keepalive = true;
      if (peer.need_another_keepalive) {
        peer.need_another_keepalive = false;
        peer.send_keepalive = now + kKeepaliveTimeout;
      }
    }
    if (due(peer.new_handshake)) {
      Verbose("{}: no reply for {} seconds, starting a new handshake", peer.name,
              (kKeepaliveTimeout + kRekeyTimeout).count() / 1'000'000'000);
      initiate = true;
    }
    if (due(peer.zero_key_material)) {
      Verbose("{}: wiping the session keys", peer.name);
      peer.DropKeypair(peer.previous);
      peer.DropKeypair(peer.current);
      peer.DropKeypair(peer.next);
      if (peer.handshake.local_index != 0) FreeIndex(peer.handshake.local_index);
      peer.handshake.Clear();
    }
    if (due(peer.persistent_keepalive_timer) && peer.persistent_keepalive > 0) keepalive = true;
  }
  if (!is_up.load()) return;
  if (retry) SendInitiation(peer, true);
  if (initiate) SendInitiation(peer, false);
  if (keepalive) SendKeepalive(peer);
}

}  // namespace zarkel::wg
