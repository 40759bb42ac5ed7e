#include "internal/backup/cipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/aead.h"

namespace zarkel::backup {

const base::Error ErrNotBlob = base::NewError("not a backup blob");
const base::Error ErrCannotDecrypt = base::NewError("cannot decrypt: wrong key or damaged data");
const base::Error ErrUnknownFormat = base::NewError("unknown blob format");
const base::Error ErrDecompress = base::NewError("decompress");

namespace {

// HKDF info labels; fixed forever, every device derives the same keys.
constexpr std::string_view kIDLabel = "zarkel-backup-chunk-id-1";
constexpr std::string_view kEncLabel = "zarkel-backup-encrypt-key";
static_assert(kIDLabel.size() == 24 && kEncLabel.size() == 25);

constexpr size_t kHeader = kBlobMagic.size() + kNonceSize;  // 27
// Fastest standard level; only the frame format binds what is stored.
constexpr int kZstdLevel = 1;

struct DecompressError {
  std::string text;
  std::string Message() const { return "decompress: " + text; }
  bool Is(const base::Error& target) const { return target.SameAs(ErrDecompress); }
};

bool initSodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "backup: %s\n", what);
  std::abort();
}

// HKDF-Expand (RFC 5869) of one block: HMAC(prk, info || 0x01).
std::array<uint8_t, 32> expand(const Key& key, std::string_view info) {
  std::string msg(info);
  msg.push_back('\x01');
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.Bytes.data(), key.Bytes.size(),
            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out.data(), &len)) {
    fatal("HMAC-SHA-256 failed");
  }
  return out;
}

// XChaCha20-Poly1305 in libsodium's combined form (the sealed text, then
// the tag): HChaCha20 of the key and the nonce's first 16 bytes keys
// ChaCha20-Poly1305 (IETF), whose nonce is the last 8 behind four zero
// bytes. That AEAD comes from base (OpenSSL's, three times as fast on a
// chunk as libsodium's). out may be in.
void sealX(unsigned char* out, const unsigned char* in, size_t len, std::string_view ad,
           const unsigned char* nonce, const unsigned char* key) {
  unsigned char subkey[crypto_core_hchacha20_OUTPUTBYTES];
  crypto_core_hchacha20(subkey, nonce, key, nullptr);
  unsigned char iv[base::kAEADNonceSize] = {};
  std::memcpy(iv + 4, nonce + crypto_core_hchacha20_INPUTBYTES, 8);
  base::ChaChaPolySeal(out, subkey, iv, {in, len},
                       {reinterpret_cast<const unsigned char*>(ad.data()), ad.size()});
  sodium_memzero(subkey, sizeof subkey);
}

// One compression context per thread: the upload workers compress at once.
struct CCtx {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ~CCtx() { ZSTD_freeCCtx(ctx); }
};
struct DCtx {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~DCtx() { ZSTD_freeDCtx(ctx); }
};

constexpr char kTooMuch[] = "more data than such a blob holds";

// One frame, refused once it yields more than max bytes.
base::Result<std::string> decompress(std::string_view frame, size_t max) {
  thread_local DCtx d;
  ZSTD_DCtx_reset(d.ctx, ZSTD_reset_session_only);
  std::string out;
  unsigned long long known = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // A declared size is only a hint: the data decides, and a hostile frame
  // must not make us reserve gigabytes up front.
  size_t cap = ZSTD_DStreamOutSize();
  if (known != ZSTD_CONTENTSIZE_UNKNOWN && known != ZSTD_CONTENTSIZE_ERROR &&
      known <= (64u << 20)) {
    cap = known + 1;
  }
  // Room for one byte past max tells an oversized frame apart.
  out.resize(std::min(cap, max + 1));
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t pos = 0;
  for (;;) {
    if (pos > max) return std::unexpected(base::Make(DecompressError{kTooMuch}));
    if (pos == out.size()) out.resize(std::min(out.size() * 2, max + 1));
    ZSTD_outBuffer ob{out.data(), out.size(), pos};
    size_t r = ZSTD_decompressStream(d.ctx, &ob, &in);
    pos = ob.pos;
    if (ZSTD_isError(r)) {
      return std::unexpected(base::Make(DecompressError{ZSTD_getErrorName(r)}));
    }
    if (r == 0) {
      if (in.pos != in.size) {
        return std::unexpected(base::Make(DecompressError{"data after the frame"}));
      }
      break;
    }
    if (in.pos == in.size && ob.pos < ob.size) {
      return std::unexpected(base::Make(DecompressError{"truncated frame"}));
    }
  }
  if (pos > max) return std::unexpected(base::Make(DecompressError{kTooMuch}));
  out.resize(pos);
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

bool HexDecode(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  std::string res(text.size() / 2, '\0');
  for (size_t i = 0; i < res.size(); ++i) {
    int hi = hexVal(text[2 * i]);
    int lo = hexVal(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    res[i] = static_cast<char>(hi << 4 | lo);
  }
  out = std::move(res);
  return true;
}

std::string Key::String() const {
  return HexEncode({reinterpret_cast<const char*>(Bytes.data()), Bytes.size()});
}

base::Result<Key> NewKey() {
  if (!initSodium()) return std::unexpected(base::NewError("backup: random source unavailable"));
  Key k;
  randombytes_buf(k.Bytes.data(), k.Bytes.size());
  return k;
}

base::Result<Key> ParseKey(std::string_view text) {
  std::string raw;
  if (text.size() != 64 || !HexDecode(text, raw)) {
    return std::unexpected(base::NewError("backup key must be 64 hex characters"));
  }
  Key k;
  std::memcpy(k.Bytes.data(), raw.data(), 32);
  return k;
}

std::string randomHex(size_t n) {
  if (!initSodium()) fatal("random source unavailable");
  std::string raw(n, '\0');
  randombytes_buf(raw.data(), n);
  return HexEncode(raw);
}

Cipher::Cipher(const Key& key) : id_key_(expand(key, kIDLabel)), enc_key_(expand(key, kEncLabel)) {
  if (!initSodium()) fatal("libsodium failed to start");
}

Cipher::~Cipher() {
  sodium_memzero(id_key_.data(), id_key_.size());
  sodium_memzero(enc_key_.data(), enc_key_.size());
}

std::string Cipher::ID(std::string_view data) const {
  unsigned char mac[32];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), id_key_.data(), id_key_.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len)) {
    fatal("HMAC-SHA-256 failed");
  }
  return HexEncode({reinterpret_cast<const char*>(mac), sizeof mac});
}

std::string Cipher::Seal(std::string_view data, std::string_view ad) const {
  std::string blob;
  SealTo(blob, data, ad);
  return blob;
}

void Cipher::SealTo(std::string& blob, std::string_view data, std::string_view ad) const {
  // One buffer: the frame is written straight behind the flag byte. zstd
  // wants its full bound as room (a tighter buffer can fail on frames that
  // would fit), so the blob starts that large and is cut back; its bytes
  // are all written before they are read, so none is cleared first.
  const bool try_compress = data.size() > kCompressMin;
  size_t room = try_compress ? std::max(data.size(), ZSTD_compressBound(data.size())) : data.size();
  blob.resize_and_overwrite(kHeader + 1 + room + kTagSize, [&](char* out, size_t) {
    auto* p = reinterpret_cast<unsigned char*>(out);
    std::memcpy(p, kBlobMagic.data(), kBlobMagic.size());
    unsigned char* payload = p + kHeader;
    size_t payload_len = 1 + data.size();
    payload[0] = 0;
    bool compressed = false;
    if (try_compress) {
      thread_local CCtx c;
      size_t n = ZSTD_compressCCtx(c.ctx, payload + 1, room, data.data(), data.size(), kZstdLevel);
      // Kept only when it saves at least a tenth.
      if (!ZSTD_isError(n) && n < 9 * data.size() / 10) {
        payload[0] = 1;
        payload_len = 1 + n;
        compressed = true;
      }
    }
    if (!compressed && !data.empty()) std::memcpy(payload + 1, data.data(), data.size());
    randombytes_buf(p + kBlobMagic.size(), kNonceSize);
    sealX(payload, payload, payload_len, ad, p + kBlobMagic.size(), enc_key_.data());
    return kHeader + payload_len + kTagSize;
  });
}

base::Result<std::string> Cipher::Open(std::string_view blob, std::string_view ad,
                                       size_t max) const {
  if (blob.size() < kMinBlobSize || blob.substr(0, kBlobMagic.size()) != kBlobMagic) {
    return std::unexpected(ErrNotBlob);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  std::string payload(blob.size() - kHeader - kTagSize, '\0');
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(payload.data()), &mlen, nullptr, p + kHeader,
          blob.size() - kHeader, reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
          p + kBlobMagic.size(), enc_key_.data()) != 0) {
    return std::unexpected(ErrCannotDecrypt);
  }
  switch (payload[0]) {
    case 0:
      payload.erase(0, 1);
      return payload;
    case 1:
      return decompress(std::string_view(payload).substr(1), max);
    default:
      return std::unexpected(ErrUnknownFormat);
  }
}

}  // namespace zarkel::backup
