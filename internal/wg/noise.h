// The Noise_IKpsk2 handshake: building and reading initiations and
// responses, and the session keys they yield. No locking and no I/O: the
// peer that owns a Handshake serialises calls on it.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/wg/crypto.h"

namespace zarkel::wg {

// The device's static key pair.
struct Identity {
  Key private_key{};
  Key public_key{};
  bool set = false;

  ~Identity() { Wipe(private_key); }
};

// One peer's handshake state. remote_static, precomputed_static_static and
// preshared_key are configuration; the rest changes with each handshake.
struct Handshake {
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated };

  State state = State::kZeroed;
  Hash hash{};
  Key chain_key{};
  Key local_ephemeral{};
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  Key remote_static{};
  Key precomputed_static_static{};  // DH(our static, theirs); zero when invalid
  Key preshared_key{};
  Timestamp latest_timestamp{};  // greatest initiation time stamp accepted
  base::MonoTime last_initiation_consumption{};
  base::MonoTime last_sent_initiation{};
  bool sent_initiation = false;

  // Forgets the state of the handshake under way (not the configuration).
  void Clear();
  ~Handshake();
};

// The keys a completed handshake yields.
struct SessionKeys {
  Key send{};
  Key receive{};
  ~SessionKeys();
};

// Fills msg[0, kMac1) of an initiation from us (identity) to the peer of
// hs, sent at wall time `now`, and moves hs to kInitiationCreated with
// local_index as the sender. False when our identity or the peer's key
// cannot make a handshake.
bool CreateInitiation(Handshake& hs, const Identity& id, base::Time now, uint32_t local_index,
                      uint8_t* msg);

// The first half of reading an initiation (its mac1 already checked): who
// sent it. Nothing is changed; the caller finds the peer by `initiator` and
// then calls ConsumeInitiation on that peer's handshake.
struct InitiationReader {
  Hash hash{};
  Key chain_key{};
  Key remote_ephemeral{};
  Key initiator{};
  ~InitiationReader();
};
std::optional<InitiationReader> ReadInitiation(const Identity& id, const uint8_t* msg);

// The second half: checks the time stamp (must be later than every one
// accepted before) and the flood limit, then moves hs to
// kInitiationConsumed. False leaves hs as it was.
bool ConsumeInitiation(Handshake& hs, InitiationReader& r, const uint8_t* msg,
                       base::MonoTime mono_now);

// Fills msg[0, kMac1) of the response to the consumed initiation in hs,
// with local_index as the sender, and yields the session keys. hs is
// cleared afterwards but for remote_index (the initiator's index).
std::optional<SessionKeys> CreateResponse(Handshake& hs, uint32_t local_index, uint8_t* msg);

// Reads a response (mac1 already checked) to the initiation hs created;
// yields the session keys and clears hs but for remote_index (the
// responder's index); hs.local_index now names the session. Nothing leaves
// hs as it was.
std::optional<SessionKeys> ConsumeResponse(Handshake& hs, const Identity& id, const uint8_t* msg);

}  // namespace zarkel::wg
