// The backup key and the sealed blob, the one format of every object a
// device sends to a backup store.
//
// A blob is "VB1", a 24-byte random nonce, then the XChaCha20-Poly1305
// sealing of the payload (a flag byte, 0 = data as is, 1 = one Zstandard
// frame, followed by the data) with its 16-byte tag. The associated data is
// never stored: it binds a blob to its role and name (a chunk to its id, a
// meta or manifest to its snapshot's name), so a blob moved elsewhere does
// not open. The format is permanent: devices open each other's blobs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zarkel::backup {

inline constexpr std::string_view kBlobMagic = "VB1";
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
// Magic, nonce, flag byte and tag: the blob of empty data.
inline constexpr size_t kMinBlobSize = 3 + kNonceSize + 1 + kTagSize;
// Data up to this length is never compressed.
inline constexpr size_t kCompressMin = 64;

// The most data a blob of each kind opens to; a blob holding more is
// damaged data, refused before it can fill the memory. A chunk is at most
// the largest chunk the chunker cuts. A manifest is compressed JSON, so
// its bound grows with the blob (ManifestDataCap): the worst real case,
// a tree of folders 40 levels deep with similar names and no files (no
// chunk ids, which barely compress), packs about 240 to 1; twice that
// is allowed.
inline constexpr size_t kMaxChunkData = 8 << 20;
inline constexpr size_t kMaxMetaData = 16 << 20;
inline constexpr size_t kManifestRatio = 512;
inline constexpr size_t kMinManifestCap = 16 << 20;
inline constexpr size_t ManifestDataCap(size_t blob_size) {
  return blob_size > kMinManifestCap / kManifestRatio ? blob_size * kManifestRatio
                                                      : kMinManifestCap;
}

// Errors of Open, as plain values.
extern const base::Error ErrNotBlob;        // "not a backup blob"
extern const base::Error ErrCannotDecrypt;  // "cannot decrypt: wrong key or damaged data"
extern const base::Error ErrUnknownFormat;  // "unknown blob format"
// Wrapped by "decompress: <zstd's text>".
extern const base::Error ErrDecompress;

// A device's backup key: 32 bytes.
struct Key {
  std::array<uint8_t, 32> Bytes{};

  // 64 lower-case hexadecimal characters.
  std::string String() const;
  friend bool operator==(const Key&, const Key&) = default;
};

// A key from 32 bytes of the random source.
base::Result<Key> NewKey();

// The key of 64 hexadecimal characters (either case, no white space
// trimmed), or "backup key must be 64 hex characters". Never partial.
base::Result<Key> ParseKey(std::string_view text);

// The keys derived from a backup key. Read-only once made: any number of
// threads may call ID, Seal and Open on one Cipher at the same time.
class Cipher {
 public:
  explicit Cipher(const Key& key);
  ~Cipher();
  Cipher(const Cipher&) = default;
  Cipher& operator=(const Cipher&) = default;

  // The chunk identifier of data: HMAC-SHA-256 under the identifier key, as
  // 64 lower-case hexadecimal characters.
  std::string ID(std::string_view data) const;

  // The blob of data under associated data ad, with a fresh nonce. Data
  // over 64 bytes is stored compressed when that saves at least a tenth.
  // A failing random source ends the process.
  std::string Seal(std::string_view data, std::string_view ad) const;
  // As Seal, into out, whose capacity is reused (one buffer per worker
  // spares an allocation and its page faults per chunk).
  void SealTo(std::string& out, std::string_view data, std::string_view ad) const;

  // The data of a blob sealed with ad; ErrNotBlob, ErrCannotDecrypt,
  // ErrUnknownFormat, or "decompress: ..." wrapping ErrDecompress, also for
  // a blob that unpacks to more than max bytes.
  base::Result<std::string> Open(std::string_view blob, std::string_view ad,
                                 size_t max = kMaxChunkData) const;

  // The identifier key (tests and the benchmark compare against it).
  const std::array<uint8_t, 32>& IDKey() const { return id_key_; }

 private:
  std::array<uint8_t, 32> id_key_{};
  std::array<uint8_t, 32> enc_key_{};
};

// 2n lower-case hexadecimal characters from n random bytes. A failing random
// source ends the process.
std::string randomHex(size_t n);

// Lower-case hexadecimal text of bytes, and its inverse (nothing when the
// text is not hexadecimal of even length).
std::string HexEncode(std::string_view bytes);
bool HexDecode(std::string_view text, std::string& out);

}  // namespace zarkel::backup
