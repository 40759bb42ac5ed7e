/*
 * Turns a PIN and an ID as typed into fixed forms: a salted SHA-256 proof in lower-case hex, and
 * bare digits that can be grouped again for display.
 */
#include <openssl/sha.h>

#include <string>

#include "internal/control/control.h"

namespace zarkel::control {

namespace {

// Shared with the control server, which checks the proof the same way.
constexpr std::string_view kPINLabel = "vrin-pin-1:";
static_assert(kPINLabel.size() == 11);

}  // namespace

std::string PINHash(std::string_view salt, std::string_view pin) {
  std::string input;
  input.reserve(kPINLabel.size() + salt.size() + 1 + pin.size());
  // The colon keeps salt and PIN apart: ab with c and a with bc would otherwise hash alike. The
  // salt goes in as text, not as decoded bytes.
  input.append(kPINLabel).append(salt).append(":").append(pin);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof(digest));
  for (unsigned char b : digest) {
    // High half first: 0xa7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::pair<std::string, bool> NormalizeVrinID(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '.') continue;
    if (c < '0' || c > '9') return {"", false};
    digits += c;
  }
  // Taken before digits is moved from in the next line.
  bool ok = digits.size() == 9;
  return {std::move(digits), ok};
}

std::string FormatVrinID(std::string_view id) {
  if (id.size() != 9) return std::string(id);
  std::string out;
  out.append(id.substr(0, 3)).append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6));
  return out;
}

}  // namespace zarkel::control
