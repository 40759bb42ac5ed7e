#include "internal/base/aead.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zarkel::base {
namespace {

// A context per thread and direction, given the cipher once and a key and
// nonce per message.
EVP_CIPHER_CTX* ThreadContext(bool seal) {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  struct Owned {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Owned() { EVP_CIPHER_CTX_free(ctx); }
  };
  thread_local Owned contexts[2];
  Owned& own = contexts[seal ? 1 : 0];
  if (EVP_CIPHER_CTX_get0_cipher(own.ctx) == nullptr &&
      (cipher == nullptr ||
       EVP_CipherInit_ex2(own.ctx, cipher, nullptr, nullptr, seal ? 1 : 0, nullptr) != 1)) {
    std::abort();  // OpenSSL 3 always ships it
  }
  return own.ctx;
}

bool Crypt(bool seal, uint8_t* out, const uint8_t* key, const uint8_t* nonce,
           std::span<const uint8_t> in, std::span<const uint8_t> ad) {
  EVP_CIPHER_CTX* ctx = ThreadContext(seal);
  const size_t text = seal ? in.size() : in.size() - kAEADTagSize;
  uint8_t* tag = seal ? out + text : const_cast<uint8_t*>(in.data()) + text;
  OSSL_PARAM tag_param[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAEADTagSize),
      OSSL_PARAM_construct_end()};
  int len = 0;
  // The expected tag is taken before opening: in place, the plain text
  // ends where it begins.
  bool ok = EVP_CipherInit_ex2(ctx, nullptr, key, nonce, seal ? 1 : 0, nullptr) == 1 &&
            (seal || EVP_CIPHER_CTX_set_params(ctx, tag_param) == 1) &&
            (ad.empty() ||
             EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1);
  // In parts an int can count (a backup manifest may pass 2 GiB).
  constexpr size_t kPart = size_t{1} << 30;
  for (size_t at = 0; ok && at < text; at += kPart) {
    const int part = static_cast<int>(std::min(kPart, text - at));
    ok = EVP_CipherUpdate(ctx, out + at, &len, in.data() + at, part) == 1;
  }
  ok = ok && EVP_CipherFinal_ex(ctx, out + text, &len) == 1 &&
       (!seal || EVP_CIPHER_CTX_get_params(ctx, tag_param) == 1);
  if (!ok && seal) std::abort();  // sealing cannot fail on valid sizes
  if (!ok) std::memset(out, 0, text);
  return ok;
}

}  // namespace

void ChaChaPolySeal(uint8_t* out, const uint8_t* key, const uint8_t* nonce,
                    std::span<const uint8_t> in, std::span<const uint8_t> ad) {
  Crypt(true, out, key, nonce, in, ad);
}

bool ChaChaPolyOpen(uint8_t* out, const uint8_t* key, const uint8_t* nonce,
                    std::span<const uint8_t> in, std::span<const uint8_t> ad) {
  if (in.size() < kAEADTagSize) return false;
  return Crypt(false, out, key, nonce, in, ad);
}

}  // namespace zarkel::base
