/*
 * Implements the handshake's cryptographic primitives on top of OpenSSL and libsodium. The hash
 * functions are layered: Kdf calls HmacBlake2s, which builds its inner and outer passes from
 * Blake2s, while Blake2sMac uses OpenSSL's keyed mode. InitCrypto has to run before the libsodium
 * calls. A failed set-up of a library aborts the process, whereas a bad public key or a message
 * that does not authenticate comes back as false, which callers must check.
 */
#include "internal/wg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/base/aead.h"

namespace zarkel::wg {
namespace {

constexpr size_t kBlockSize = 64;

// The function-local static makes the first fetch thread-safe. The algorithm is shared by later
// calls and never freed.
EVP_MAC* Blake2sMacAlgorithm() {
  // Fetched once: a fetch per handshake message would cost more than the
  // MAC itself.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (mac == nullptr) std::abort();  // OpenSSL 3 always ships it
  return mac;
}

}  // namespace

void InitCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // fatal.
    if (sodium_init() < 0) std::abort();
  });
}

// Parts are fed in order with no separator or length between them, so {"ab", "c"} and {"a", "bc"}
// hash alike.
Hash Blake2s(std::initializer_list<Bytes> parts) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr) != 1) std::abort();
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac Blake2sMac(Bytes key, Bytes data) {
  Mac out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMacAlgorithm());
  // BLAKE2 mixes the output length into its state, so this is not a 32-byte MAC cut short. The
  // parameter keeps a pointer to size, which must live until EVP_MAC_init has run.
  size_t size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  size_t len = 0;
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) std::abort();
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Hash HmacBlake2s(Bytes key, Bytes data) {
  std::array<uint8_t, kBlockSize> block{};
  // A key longer than a block is replaced by its hash; a shorter one is padded with zeros. A
  // 32-byte key leaves block[32..63] zero, so those pad bytes become plain 0x36 and then 0x5c.
  if (key.size() > kBlockSize) {
    Hash k = Blake2s({key});
    std::memcpy(block.data(), k.data(), k.size());
  } else {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<uint8_t, kBlockSize> pad;
  for (size_t i = 0; i < kBlockSize; i++) pad[i] = block[i] ^ 0x36;
  Hash inner = Blake2s({pad, data});
  for (size_t i = 0; i < kBlockSize; i++) pad[i] = block[i] ^ 0x5c;
  Hash out = Blake2s({pad, inner});
  Wipe(block);
  Wipe(pad);
  Wipe(inner);
  return out;
}

// key and input are read only for t0, before anything is written, so an output may overwrite
// either of them. A null output is skipped, but its block is still computed because the next one
// depends on it.
void Kdf(Bytes key, Bytes input, size_t n, Key* out1, Key* out2, Key* out3) {
  Hash t0 = HmacBlake2s(key, input);
  Key* outs[3] = {out1, out2, out3};
  std::array<uint8_t, kHashSize + 1> prev{};
  size_t prev_len = 0;
  for (size_t i = 0; i < n && i < 3; i++) {
    // The counter goes right behind the previous block: the first round hashes the single byte 1,
    // the second hashes the 32 bytes of T1 followed by 2, 33 bytes in all.
    prev[prev_len] = static_cast<uint8_t>(i + 1);
    Hash t = HmacBlake2s(t0, Bytes(prev.data(), prev_len + 1));
    std::memcpy(prev.data(), t.data(), t.size());
    prev_len = t.size();
    if (outs[i] != nullptr) *outs[i] = t;
    Wipe(t);
  }
  Wipe(t0);
  Wipe(prev);
}

bool DH(Key& out, const Key& private_key, const Key& public_key) {
  // libsodium reports an all-zero shared secret as failure.
  if (crypto_scalarmult(out.data(), private_key.data(), public_key.data()) != 0) {
    out.fill(0);
    return false;
  }
  return true;
}

Key PublicFromPrivate(const Key& private_key) {
  Key out{};
  crypto_scalarmult_base(out.data(), private_key.data());
  return out;
}

Key NewPrivate() {
  Key k;
  RandomBytes(k);
  // X25519 clamping: clears the low three bits and the top bit, and sets bit 254. A last byte of
  // 0xff becomes 0x7f, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

namespace {

void CounterNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  // Counter 0x0102 gives nonce[4] = 0x02 and nonce[5] = 0x01, the rest zero.
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

// The nonce is nothing but the counter, so a counter must never be used twice with the same key.
void Seal(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad) {
  uint8_t nonce[base::kAEADNonceSize];
  CounterNonce(nonce, counter);
  base::ChaChaPolySeal(out, key.data(), nonce, in, ad);
}

bool Open(uint8_t* out, const Key& key, uint64_t counter, Bytes in, Bytes ad) {
  uint8_t nonce[base::kAEADNonceSize];
  CounterNonce(nonce, counter);
  return base::ChaChaPolyOpen(out, key.data(), nonce, in, ad);
}

void XSeal(uint8_t* out, Bytes key, const uint8_t* nonce, Bytes in, Bytes ad) {
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, in.data(), in.size(), ad.data(), ad.size(),
                                             nullptr, nonce, key.data());
}

bool XOpen(uint8_t* out, Bytes key, const uint8_t* nonce, Bytes in, Bytes ad) {
  // Keeps the plaintext length, in.size() - kTagSize, from going below zero.
  if (in.size() < kTagSize) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, in.data(), in.size(),
                                                    ad.data(), ad.size(), nonce, key.data()) == 0;
}

Timestamp Tai64n(base::Time t) {
  Timestamp out{};
  // Unsigned wraparound keeps times before 1970 right: -1 second gives 2^62 + 9.
  uint64_t secs = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(t.Unix());
  uint32_t nanos = static_cast<uint32_t>(t.Nanosecond());
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

void RandomBytes(std::span<uint8_t> out) { randombytes_buf(out.data(), out.size()); }

// sodium_memzero is not optimised away as a plain memset of a dying buffer may be.
void Wipe(std::span<uint8_t> secret) { sodium_memzero(secret.data(), secret.size()); }

bool Equal(Bytes a, Bytes b) {
  // The lengths are compared openly; only the contents are compared in constant time.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zarkel::wg
