/*
 * Computes and checks the two MACs that end a handshake message, and makes and opens the cookie
 * replies that supply the key for the second. CookieChecker is the answering side: it derives a
 * cookie from its secret and the source, so it stores nothing per source. CookieGenerator is the
 * sending side: it MACs each message, keeps a cookie from a reply and uses it until it expires.
 * RateLimiter separately counts what each source may have answered.
 */
#include "internal/wg/cookie.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "internal/wg/messages.h"

namespace zarkel::wg {
namespace {

using namespace std::chrono_literals;

// The cookie secret changes, and a cookie we hold expires, after two minutes.
constexpr auto kCookieRefreshTime = 120s;

Bytes Label(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

CookieChecker::~CookieChecker() { Wipe(secret_); }

void CookieChecker::Init(const Key& our_public) {
  std::lock_guard lock(mu_);
  mac1_key_ = Blake2s({Label("mac1----"), our_public});
  cookie_key_ = Blake2s({Label("cookie--"), our_public});
}

// For a 148-byte message off is 116: mac1 covers bytes 0 to 115 and sits at 116 to 131, followed
// by mac2. The key is copied so that hashing runs outside the lock.
bool CookieChecker::CheckMac1(Bytes msg) const {
  if (msg.size() < 2 * kMacSize) return false;
  size_t off = msg.size() - 2 * kMacSize;
  Hash key;
  {
    std::lock_guard lock(mu_);
    key = mac1_key_;
  }
  Mac mac = Blake2sMac(key, msg.first(off));
  return Equal(mac, msg.subspan(off, kMacSize));
}

// Takes mu_ itself, so callers must not hold it. The secret is renewed lazily, on the first call
// after it has aged out, and cookies made from the old one then stop matching.
Mac CookieChecker::CookieFor(std::string_view source, base::MonoTime now) {
  std::lock_guard lock(mu_);
  if (!secret_set_ || now - secret_made_ >= kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_made_ = now;
    secret_set_ = true;
  }
  return Blake2sMac(secret_, Label(source));
}

bool CookieChecker::CheckMac2(Bytes msg, std::string_view source, base::MonoTime now) {
  if (msg.size() < 2 * kMacSize) return false;
  size_t off = msg.size() - kMacSize;
  Mac cookie = CookieFor(source, now);
  Mac mac = Blake2sMac(cookie, msg.first(off));
  return Equal(mac, msg.subspan(off, kMacSize));
}

// msg must hold at least both MACs, as its size is not checked here. The nonce has to be in out
// before XSeal reads it. Sealing with the message's mac1 ties the reply to that message.
void CookieChecker::CreateReply(Bytes msg, uint32_t receiver, std::string_view source,
                                base::MonoTime now, uint8_t* out) {
  Mac cookie = CookieFor(source, now);
  StoreType(out, kMessageCookieReply);
  Store32(out + cookie_reply::kReceiver, receiver);
  RandomBytes(std::span<uint8_t>(out + cookie_reply::kNonce, kXNonceSize));
  Hash key;
  {
    std::lock_guard lock(mu_);
    key = cookie_key_;
  }
  Bytes mac1 = msg.subspan(msg.size() - 2 * kMacSize, kMacSize);
  XSeal(out + cookie_reply::kCookie, key, out + cookie_reply::kNonce, cookie, mac1);
}

bool RateLimiter::Allow(std::string_view source, base::MonoTime now) {
  // Tokens are kept as time: one costs 50 ms and a full bucket holds 250 ms. Of six calls at one
  // instant five pass, and 50 ms later one more does.
  constexpr base::Duration kCost = base::Duration(std::chrono::seconds(1)) / kPerSecond;
  constexpr base::Duration kFull = kCost * kBurst;
  std::lock_guard lock(mu_);
  // Buckets idle for a second are full again: forget them.
  if (now - last_sweep_ >= 1s) {
    std::erase_if(buckets_, [&](const auto& b) { return now - b.second.last >= 1s; });
    last_sweep_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(std::string(source), Bucket{kFull, now});
  Bucket& b = it->second;
  if (!fresh) {
    // Threads may arrive with slightly older times; a negative gap adds nothing.
    b.tokens = std::min(kFull, b.tokens + std::max(base::Duration{}, now - b.last));
    b.last = now;
  }
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

void CookieGenerator::Init(const Key& peer_public) {
  mac1_key_ = Blake2s({Label("mac1----"), peer_public});
  cookie_key_ = Blake2s({Label("cookie--"), peer_public});
  have_last_mac1_ = false;
  have_cookie_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg, base::MonoTime now) {
  size_t off1 = msg.size() - 2 * kMacSize;
  size_t off2 = msg.size() - kMacSize;
  // mac1 must be written first, because mac2 covers the message up to off2 and so includes it.
  last_mac1_ = Blake2sMac(mac1_key_, Bytes(msg.data(), off1));
  have_last_mac1_ = true;
  std::memcpy(msg.data() + off1, last_mac1_.data(), kMacSize);
  if (have_cookie_ && now - cookie_time_ < kCookieRefreshTime) {
    Mac mac2 = Blake2sMac(cookie_, Bytes(msg.data(), off2));
    std::memcpy(msg.data() + off2, mac2.data(), kMacSize);
  } else {
    std::memset(msg.data() + off2, 0, kMacSize);
  }
}

bool CookieGenerator::ConsumeReply(const uint8_t* reply, base::MonoTime now) {
  if (!have_last_mac1_) return false;
  // Opened into a local, so a reply that fails leaves an earlier cookie in use.
  Mac cookie;
  if (!XOpen(cookie.data(), cookie_key_, reply + cookie_reply::kNonce,
             Bytes(reply + cookie_reply::kCookie, kMacSize + kTagSize), last_mac1_)) {
    return false;
  }
  cookie_ = cookie;
  cookie_time_ = now;
  have_cookie_ = true;
  return true;
}

}  // namespace zarkel::wg
