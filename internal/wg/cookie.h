// Cookies: the MACs on handshake messages and the cookie reply a device
// under load answers with instead of doing Diffie-Hellman work.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/wg/crypto.h"

namespace zarkel::wg {

// Checks the MACs of handshake messages sent to us and makes cookie
// replies. Thread-safe.
class CookieChecker {
 public:
  ~CookieChecker();
  // Keys the MACs to our public key (again after every key change).
  void Init(const Key& our_public);

  // msg is a whole handshake message (mac1 and mac2 are its last 32 bytes).
  bool CheckMac1(Bytes msg) const;
  // Whether mac2 is the MAC of our cookie for `source` (the endpoint's
  // DstToBytes) at mono time `now`.
  bool CheckMac2(Bytes msg, std::string_view source, base::MonoTime now);
  // A cookie reply (kSize bytes into out) to msg from `source`, whose sender
  // index is `receiver`.
  void CreateReply(Bytes msg, uint32_t receiver, std::string_view source, base::MonoTime now,
                   uint8_t* out);

 private:
  Mac CookieFor(std::string_view source, base::MonoTime now);

  mutable std::mutex mu_;
  Hash mac1_key_{};
  Hash cookie_key_{};
  Key secret_{};
  base::MonoTime secret_made_{};
  bool secret_set_ = false;
};

// Limits the handshake messages one source may have answered while the
// device is under load, once it has proved its address with a cookie: a
// token bucket per source of kPerSecond tokens a second holding at most
// kBurst. Thread-safe.
class RateLimiter {
 public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;

  // Takes a token of `source` (an endpoint's SourceKey) at mono time `now`;
  // false when its bucket is empty.
  bool Allow(std::string_view source, base::MonoTime now);

 private:
  struct Bucket {
    base::Duration tokens{};  // a token is worth 1 s / kPerSecond
    base::MonoTime last{};
  };
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  base::MonoTime last_sweep_{};
};

// Adds the MACs to the handshake messages we send to one peer and keeps the
// cookie that peer last gave us. Not thread-safe: the peer's lock guards it.
class CookieGenerator {
 public:
  void Init(const Key& peer_public);
  // Writes mac1 and, while a cookie from the peer is fresh, mac2 into the
  // last 32 bytes of msg.
  void AddMacs(std::span<uint8_t> msg, base::MonoTime now);
  // Takes the cookie out of a reply to the last message we MACed. False
  // (and nothing kept) when it does not open.
  bool ConsumeReply(const uint8_t* reply, base::MonoTime now);

 private:
  Hash mac1_key_{};
  Hash cookie_key_{};
  Mac last_mac1_{};
  bool have_last_mac1_ = false;
  Mac cookie_{};
  base::MonoTime cookie_time_{};
  bool have_cookie_ = false;
};

}  // namespace zarkel::wg
