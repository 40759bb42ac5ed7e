/*
 * Checks the blob format and key handling, partly by building the same bytes a second way. testKey
 * gives a fixed key, hkdfExpand derives its subkeys through OpenSSL, and handSeal uses the
 * encryption subkey to make blobs, including ones with payloads that Seal would not write. Those
 * go to Cipher::Open, so the flag byte, the size cap and the errors are tested behind a valid tag.
 */
#include "internal/backup/cipher.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>
#include <zstd.h>

#include <string>

namespace zarkel::backup {
namespace {

Key testKey() {
  Key k;
  for (int i = 0; i < 32; ++i) k.Bytes[i] = static_cast<uint8_t>(i);
  return k;
}

// HKDF-Expand through OpenSSL's own KDF, independent of the code under test.
std::array<uint8_t, 32> hkdfExpand(const Key& k, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // Expand-only takes the backup key directly as the pseudorandom key, as expand in cipher.cpp
  // does; an extract step first would give other keys. The parameter array holds a pointer to
  // mode, so mode must live until the derive call.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(k.Bytes.data()),
                                        32),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  // 32 bytes is one SHA-256 block of output, which is why the single HMAC in expand can match it.
  std::array<uint8_t, 32> out{};
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// A blob sealed by hand with the derived encryption key and any payload.
std::string handSeal(std::string_view payload, std::string_view ad) {
  auto key = hkdfExpand(testKey(), "zarkel-backup-encrypt-key");
  // The fixed nonce sits at offset 3 and the sealed text starts at 27, where Open looks for them.
  // The payload must already begin with its flag byte, since nothing adds one here.
  std::string blob = "VB1" + std::string(24, '\x07');
  std::string sealed(payload.size() + 16, '\0');
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(sealed.data()), &n,
      reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
      reinterpret_cast<const unsigned char*>(blob.data() + 3), key.data());
  return blob + sealed;
}

// The 62 and 66 character texts are valid hexadecimal of even length, so only ParseKey's length
// check stops them. The last two have 64 characters and fail on a single bad one.
TEST(Key, ParseAndString) {
  const std::string lower(64, 'a');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {lower, true},
      {std::string(64, 'A'), true},
      {std::string(62, 'a'), false},
      {std::string(66, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {" " + std::string(63, 'a'), false},
  };
  for (const auto& c : cases) {
    auto k = ParseKey(c.text);
    // Fatal on a mismatch, because the lines below dereference k or read its error.
    ASSERT_EQ(k.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(k->String(), lower);
    } else {
      EXPECT_EQ(k.error().Message(), "backup key must be 64 hex characters");
    }
  }
  auto a = NewKey(), b = NewKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*ParseKey(a->String()), *a);
}

TEST(Cipher, DerivationIsPinned) {
  // The identifier key and the ids are permanent: stores deduplicate by them.
  Cipher c(testKey());
  EXPECT_EQ(c.IDKey(), hkdfExpand(testKey(), "zarkel-backup-chunk-id-1"));
  EXPECT_EQ(c.ID("hello"), "d86a4b76c6704ff868046268f7e97cd2632f17cd8c0513e8f3720b783caeaeae");
  // A hand-made blob under the derived encryption key opens.
  EXPECT_EQ(*c.Open(handSeal(std::string("\0hi", 3), "ad"), "ad"), "hi");
}

TEST(Cipher, CompressionRule) {
  Cipher c(testKey());
  // The stored form costs exactly the 44-byte overhead on top of the data.
  auto stored = [](const std::string& blob, size_t n) { return blob.size() == kMinBlobSize + n; };
  // 65 is the first length over kCompressMin, and its frame must be shorter than 9 * 65 / 10 = 58
  // bytes. 64 zeros stay as they are because compression is not even tried.
  struct Case {
    std::string name;
    std::string data;
    bool compressed;
  } cases[] = {
      {"empty", "", false},
      {"64 zeros", std::string(64, '\0'), false},
      {"65 zeros", std::string(65, '\0'), true},
  };
  for (const auto& tc : cases) {
    std::string blob = c.Seal(tc.data, "x");
    EXPECT_EQ(!stored(blob, tc.data.size()), tc.compressed) << tc.name;
    EXPECT_EQ(*c.Open(blob, "x"), tc.data) << tc.name;
  }
  EXPECT_EQ(c.Seal("", "x").size(), 44u);

  // 100 bytes, from all random to all zeros: compressed exactly when the
  // frame is at most 89 bytes (shorter than 9/10 of the data).
  std::string random(100, '\0');
  randombytes_buf(random.data(), random.size());
  // More random bytes make a longer frame, which moves it across the limit: 9 * 100 / 10 = 90 and
  // the comparison is strict, so 89 is kept and 90 is not. Measuring a frame made here at the same
  // level 1 avoids assuming at which k zstd crosses it.
  for (size_t k = 0; k <= 100; ++k) {
    std::string data = random.substr(0, k) + std::string(100 - k, 'z');
    std::string frame(ZSTD_compressBound(100), '\0');
    size_t f = ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 1);
    std::string blob = c.Seal(data, "x");
    EXPECT_EQ(!stored(blob, 100), f <= 89) << "k=" << k << " frame=" << f;
    EXPECT_EQ(*c.Open(blob, "x"), data);
  }
}

// Sealing and opening come from different libraries; the stored form is
// libsodium's XChaCha20-Poly1305 whatever the sizes and associated data.
TEST(Cipher, SealedFormOpensAcrossSizes) {
  Cipher c(testKey());
  // The flag byte makes the payload n + 1 bytes: 63 fills exactly one 64-byte ChaCha20 block,
  // while 64 and 65 run into the next.
  for (size_t n : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4095}, size_t{1} << 20}) {
    std::string data(n, '\0');
    randombytes_buf(data.data(), data.size());
    for (std::string ad : {"", "0123456789abcdef"}) {
      std::string blob = c.Seal(data, ad);
      auto opened = c.Open(blob, ad);
      ASSERT_TRUE(opened) << n << " " << opened.error();
      EXPECT_EQ(*opened, data) << n;
      // The tag covers the associated data, so one extra character must make Open fail.
      EXPECT_FALSE(c.Open(blob, ad + "!")) << n;
    }
  }
}

// The id depends only on key and data, while each blob draws its own nonce and so differs even for
// equal data.
TEST(Cipher, FreshNoncesSameID) {
  Cipher c(testKey());
  std::string data(5000, 'q');
  EXPECT_NE(c.Seal(data, "a"), c.Seal(data, "a"));
  EXPECT_EQ(c.ID(data), c.ID(data));
  EXPECT_NE(Cipher(*NewKey()).ID(data), c.ID(data));
}

TEST(Cipher, OpenRefuses) {
  Cipher c(testKey());
  std::string id = c.ID("chunk");
  std::string blob = c.Seal("chunk", id);
  std::string flipped = blob;
  // Offset 27 is the sealed flag byte, so 30 falls on the third letter of "chunk".
  flipped[30] ^= 1;
  // Both blobs carry a valid tag, so Open gets past decryption and fails on the flag or in
  // decompress.
  std::string bad_flag = handSeal("\x02xyz", "ad");
  std::string bad_frame = handSeal("\x01not a zstd frame", "ad");
  // The 43-byte row has the right magic but is one byte short of kMinBlobSize, so it is refused
  // before decryption.
  struct Case {
    std::string name;
    std::string blob, ad;
    base::Error want;
  } cases[] = {
      {"other id", blob, c.ID("other"), ErrCannotDecrypt},
      {"other key", blob, id, ErrCannotDecrypt},
      {"altered byte", flipped, id, ErrCannotDecrypt},
      {"43 bytes with magic", "VB1" + std::string(40, '\0'), "", ErrNotBlob},
      {"no magic", "VB2" + blob.substr(3), id, ErrNotBlob},
      {"unknown flag", bad_flag, "ad", ErrUnknownFormat},
      {"bad frame", bad_frame, "ad", ErrDecompress},
  };
  Cipher other(*NewKey());
  for (const auto& tc : cases) {
    // The row is picked by its name: with c its blob would open, so renaming the row breaks the
    // test.
    const Cipher& with = tc.name == "other key" ? other : c;
    auto got = with.Open(tc.blob, tc.ad);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_TRUE(base::Is(got.error(), tc.want)) << tc.name << ": " << got.error();
  }
  auto got = c.Open(bad_frame, "ad");
  EXPECT_TRUE(got.error().Message().starts_with("decompress: ")) << got.error();
  EXPECT_EQ(c.Open(blob, "x").error().Message(), "cannot decrypt: wrong key or damaged data");
}

// A frame of n zero bytes that does not declare its size, as a hostile
// maker would send it.
std::string zerosFrame(size_t n) {
  std::string data(n, '\0');
  ZSTD_CCtx* z = ZSTD_createCCtx();
  // Without a declared size, decompress starts at zstd's stream output size and doubles its buffer
  // up to max + 1.
  ZSTD_CCtx_setParameter(z, ZSTD_c_contentSizeFlag, 0);
  std::string frame(ZSTD_compressBound(n), '\0');
  size_t got = ZSTD_compress2(z, frame.data(), frame.size(), data.data(), n);
  ZSTD_freeCCtx(z);
  EXPECT_FALSE(ZSTD_isError(got));
  frame.resize(got);
  return frame;
}

// The cap must hold with and without a declared size. In "small cap" the buffer is min(1000 + 1,
// 999 + 1) = 1000 bytes; once all are written, pos exceeds 999 and decompress refuses.
TEST(Cipher, OpenCapsWhatABlobUnpacksTo) {
  Cipher c(testKey());
  struct Case {
    std::string name;
    std::string blob;
    size_t max;
    bool ok;
  } cases[] = {
      {"largest chunk", handSeal("\x01" + zerosFrame(kMaxChunkData), "ad"), kMaxChunkData, true},
      {"a byte more", handSeal("\x01" + zerosFrame(kMaxChunkData + 1), "ad"), kMaxChunkData,
       false},
      {"declared size", c.Seal(std::string(kMaxChunkData + 1, '\0'), "ad"), kMaxChunkData, false},
      {"small cap", c.Seal(std::string(1000, 'z'), "ad"), 999, false},
  };
  for (const auto& tc : cases) {
    EXPECT_LT(tc.blob.size(), 4u << 10) << tc.name;
    auto got = c.Open(tc.blob, "ad", tc.max);
    if (tc.ok) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error();
      EXPECT_EQ(got->size(), tc.max) << tc.name;
      continue;
    }
    ASSERT_FALSE(got) << tc.name;
    EXPECT_TRUE(base::Is(got.error(), ErrDecompress)) << tc.name << ": " << got.error();
  }
  // Without a cap given, a blob is a chunk.
  EXPECT_FALSE(c.Open(cases[1].blob, "ad"));
}

TEST(Cipher, RandomHex) {
  std::string h = randomHex(4);
  EXPECT_EQ(h.size(), 8u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace zarkel::backup
