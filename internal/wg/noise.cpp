/*
 * Runs both sides of the handshake over a running hash and a chaining key, which the two sides
 * must extend with the same values in the same order, or the next Open fails. The initiator calls
 * CreateInitiation and later ConsumeResponse on one Handshake; the responder calls ReadInitiation
 * to learn who is asking, then ConsumeInitiation and CreateResponse on that peer's Handshake.
 * CreateResponse and ConsumeResponse check `state`, so they refuse a call out of turn. Message
 * lengths are not checked here: callers must pass buffers of full message size.
 */
#include "internal/wg/noise.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "internal/wg/messages.h"

namespace zarkel::wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// One initiation per peer per 20 ms at most: a replayed-but-later stamp
// flood cannot make us churn sessions faster than that.
constexpr auto kInitiationRate = std::chrono::milliseconds(20);

Bytes AsBytes(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

struct InitialState {
  Key chain_key;
  Hash hash;
};

// C = HASH(construction), H = HASH(C || identifier); the same for every
// handshake, so it is made once.
const InitialState& Initial() {
  static const InitialState s = [] {
    InitialState s;
    Hash c = Blake2s({AsBytes(kConstruction)});
    s.chain_key = c;
    s.hash = Blake2s({c, AsBytes(kIdentifier)});
    return s;
  }();
  return s;
}

void MixHash(Hash& h, Bytes data) { h = Blake2s({h, data}); }

// chain_key is both the input key and the single output, so the old value is gone afterwards.
void MixKey(Key& chain_key, Bytes input) { Kdf(chain_key, input, 1, &chain_key); }

// ORs all bytes together without stopping early, so the time taken does not tell where the first
// nonzero byte is.
bool IsZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

}  // namespace

// Keeps latest_timestamp and last_initiation_consumption, so the replay and flood checks outlast a
// handshake. local_index is only zeroed: a caller that must release the index has to read it
// first.
void Handshake::Clear() {
  Wipe(hash);
  Wipe(chain_key);
  Wipe(local_ephemeral);
  Wipe(remote_ephemeral);
  local_index = 0;
  remote_index = 0;
  state = State::kZeroed;
}

Handshake::~Handshake() {
  Clear();
  Wipe(precomputed_static_static);
  Wipe(preshared_key);
}

SessionKeys::~SessionKeys() {
  Wipe(send);
  Wipe(receive);
}

InitiationReader::~InitiationReader() {
  Wipe(hash);
  Wipe(chain_key);
}

bool CreateInitiation(Handshake& hs, const Identity& id, base::Time now, uint32_t local_index,
                      uint8_t* msg) {
  if (!id.set || IsZero(hs.precomputed_static_static)) return false;
  Key chain = Initial().chain_key;
  Hash hash = Initial().hash;
  // The responder's static key goes in first; ReadInitiation mixes its own public key at this
  // point, so an initiation meant for another key fails to open.
  MixHash(hash, hs.remote_static);

  Key ephemeral = NewPrivate();
  Key ephemeral_pub = PublicFromPrivate(ephemeral);
  StoreType(msg, kMessageInitiation);
  Store32(msg + initiation::kSender, local_index);
  std::memcpy(msg + initiation::kEphemeral, ephemeral_pub.data(), kKeySize);
  MixKey(chain, ephemeral_pub);
  MixHash(hash, ephemeral_pub);

  Key shared, key;
  if (!DH(shared, ephemeral, hs.remote_static)) return false;
  Kdf(chain, shared, 2, &chain, &key);
  // Counter 0 is fine for each Seal here because every sealing key comes fresh from the Kdf and is
  // used once. The running hash is the additional data, which ties the sealed field to everything
  // before it.
  Seal(msg + initiation::kStatic, key, 0, id.public_key, hash);
  // The hash takes the sealed bytes, 32 + 16 = 48 from offset 40 up to 88, so the reader can mix
  // in the same bytes from the wire.
  MixHash(hash, Bytes(msg + initiation::kStatic, kKeySize + kTagSize));

  Kdf(chain, hs.precomputed_static_static, 2, &chain, &key);
  Timestamp ts = Tai64n(now);
  Seal(msg + initiation::kTimestamp, key, 0, ts, hash);
  MixHash(hash, Bytes(msg + initiation::kTimestamp, kTimestampSize + kTagSize));
  Wipe(shared);
  Wipe(key);

  // hs is written only from here on, past the last failure, so a false return leaves an earlier
  // handshake intact. Clear must come before the assignments, since it zeroes the same fields.
  hs.Clear();
  hs.chain_key = chain;
  hs.hash = hash;
  hs.local_ephemeral = ephemeral;
  hs.local_index = local_index;
  hs.state = Handshake::State::kInitiationCreated;
  Wipe(chain);
  Wipe(ephemeral);
  return true;
}

std::optional<InitiationReader> ReadInitiation(const Identity& id, const uint8_t* msg) {
  if (!id.set) return std::nullopt;
  InitiationReader r;
  r.chain_key = Initial().chain_key;
  r.hash = Initial().hash;
  MixHash(r.hash, id.public_key);
  std::memcpy(r.remote_ephemeral.data(), msg + initiation::kEphemeral, kKeySize);
  MixKey(r.chain_key, r.remote_ephemeral);
  MixHash(r.hash, r.remote_ephemeral);

  Key shared, key;
  if (!DH(shared, id.private_key, r.remote_ephemeral)) return std::nullopt;
  Kdf(r.chain_key, shared, 2, &r.chain_key, &key);
  Wipe(shared);
  // A successful Open gives the claimed static key; ConsumeInitiation still has to open the time
  // stamp with the static-static secret, which proves that the sender holds that key.
  bool ok = Open(r.initiator.data(), key, 0, Bytes(msg + initiation::kStatic, kKeySize + kTagSize),
                 r.hash);
  Wipe(key);
  if (!ok) return std::nullopt;
  MixHash(r.hash, Bytes(msg + initiation::kStatic, kKeySize + kTagSize));
  return r;
}

bool ConsumeInitiation(Handshake& hs, InitiationReader& r, const uint8_t* msg,
                       base::MonoTime mono_now) {
  if (IsZero(hs.precomputed_static_static)) return false;
  Key chain = r.chain_key;
  Key key;
  Kdf(chain, hs.precomputed_static_static, 2, &chain, &key);
  Timestamp ts;
  bool ok = Open(ts.data(), key, 0, Bytes(msg + initiation::kTimestamp, kTimestampSize + kTagSize),
                 r.hash);
  Wipe(key);
  if (!ok) {
    Wipe(chain);
    return false;
  }
  // An old stamp is a replay; a burst of fresh ones is a flood.
  bool replay = !std::lexicographical_compare(hs.latest_timestamp.begin(),
                                              hs.latest_timestamp.end(), ts.begin(), ts.end());
  bool flood = hs.last_initiation_consumption != base::MonoTime{} &&
               mono_now - hs.last_initiation_consumption < kInitiationRate;
  // The comparison is strict, so a stamp equal to the latest counts as a replay. With a 20 ms
  // limit, an initiation 15 ms after the last accepted one is refused and one at 20 ms passes. A
  // refusal updates neither the stamp nor the time, so refused messages do not extend the wait.
  if (replay || flood) {
    Wipe(chain);
    return false;
  }
  Hash hash = r.hash;
  MixHash(hash, Bytes(msg + initiation::kTimestamp, kTimestampSize + kTagSize));

  hs.Clear();
  hs.chain_key = chain;
  hs.hash = hash;
  hs.remote_ephemeral = r.remote_ephemeral;
  hs.remote_index = Load32(msg + initiation::kSender);
  hs.latest_timestamp = ts;
  hs.last_initiation_consumption = mono_now;
  hs.state = Handshake::State::kInitiationConsumed;
  Wipe(chain);
  Wipe(hash);
  return true;
}

// Unlike the other steps, this one advances hs in place, so a failed DH has to clear it: the
// half-mixed keys could not be used for another try.
std::optional<SessionKeys> CreateResponse(Handshake& hs, uint32_t local_index, uint8_t* msg) {
  if (hs.state != Handshake::State::kInitiationConsumed) return std::nullopt;
  Key ephemeral = NewPrivate();
  Key ephemeral_pub = PublicFromPrivate(ephemeral);
  StoreType(msg, kMessageResponse);
  Store32(msg + response::kSender, local_index);
  Store32(msg + response::kReceiver, hs.remote_index);
  std::memcpy(msg + response::kEphemeral, ephemeral_pub.data(), kKeySize);
  MixKey(hs.chain_key, ephemeral_pub);
  MixHash(hs.hash, ephemeral_pub);

  Key shared;
  bool ok = DH(shared, ephemeral, hs.remote_ephemeral);
  MixKey(hs.chain_key, shared);
  // The call stands before `&& ok` so that the second DH runs even when the first failed.
  // ConsumeResponse mixes the same two secrets in the same order.
  ok = DH(shared, ephemeral, hs.remote_static) && ok;
  MixKey(hs.chain_key, shared);
  Wipe(shared);
  Wipe(ephemeral);
  if (!ok) {
    hs.Clear();
    return std::nullopt;
  }
  Key tau, key;
  Kdf(hs.chain_key, hs.preshared_key, 3, &hs.chain_key, &tau, &key);
  MixHash(hs.hash, tau);
  // Sealing nothing yields just the 16-byte tag, which shows the initiator that we derived the
  // same keys, preshared key included.
  Seal(msg + response::kEmpty, key, 0, {}, hs.hash);
  MixHash(hs.hash, Bytes(msg + response::kEmpty, kTagSize));
  Wipe(tau);
  Wipe(key);

  SessionKeys keys;
  // The outputs are swapped against ConsumeResponse: the first key is the one the initiator sends
  // with, hence our receive key.
  Kdf(hs.chain_key, {}, 2, &keys.receive, &keys.send);
  uint32_t remote = hs.remote_index;
  hs.Clear();
  hs.remote_index = remote;
  return keys;
}

// Works on copies of the chaining key and hash, so a forged or damaged response leaves hs ready
// for the genuine one.
std::optional<SessionKeys> ConsumeResponse(Handshake& hs, const Identity& id, const uint8_t* msg) {
  if (hs.state != Handshake::State::kInitiationCreated || !id.set) return std::nullopt;
  Key chain = hs.chain_key;
  Hash hash = hs.hash;
  Key remote_ephemeral;
  std::memcpy(remote_ephemeral.data(), msg + response::kEphemeral, kKeySize);
  MixKey(chain, remote_ephemeral);
  MixHash(hash, remote_ephemeral);

  Key shared;
  bool ok = DH(shared, hs.local_ephemeral, remote_ephemeral);
  MixKey(chain, shared);
  ok = DH(shared, id.private_key, remote_ephemeral) && ok;
  MixKey(chain, shared);
  Wipe(shared);

  Key tau, key;
  Kdf(chain, hs.preshared_key, 3, &chain, &tau, &key);
  MixHash(hash, tau);
  // The sealed text is empty, so the buffer only provides a valid address.
  uint8_t empty[1];
  ok = Open(empty, key, 0, Bytes(msg + response::kEmpty, kTagSize), hash) && ok;
  Wipe(tau);
  Wipe(key);
  if (!ok) {
    Wipe(chain);
    Wipe(hash);
    return std::nullopt;
  }
  SessionKeys keys;
  Kdf(chain, {}, 2, &keys.send, &keys.receive);
  Wipe(chain);
  Wipe(hash);
  hs.Clear();
  hs.remote_index = Load32(msg + response::kSender);
  return keys;
}

}  // namespace zarkel::wg
