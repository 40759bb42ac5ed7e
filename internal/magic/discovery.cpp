// Path discovery: relay hellos, STUN, hole punches and this device's own
// endpoints.
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <chrono>
#include <cstring>
#include <set>

#include "internal/base/net.h"
#include "internal/magic/magic.h"
#include "internal/magic/socket.h"

namespace zarkel::magic {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kTick = 3s;
constexpr base::Duration kSTUNPeriod = 30s;
constexpr int kSTUNEveryTicks = 4;  // while no public address is known
constexpr base::Duration kResolveAgain = 10min;
constexpr base::Duration kForgetTx = 120s;
constexpr base::Duration kPunchReplyGap = 1s;
constexpr size_t kMaxEndpoints = 8;

// Moves a periodic deadline past now, dropping ticks a slow round missed.
void Rearm(base::MonoTime& next, base::Duration period, base::MonoTime now) {
  next += period;
  if (next <= now) next = now + period;
}

// The IPv4 addresses of "host:port" texts, in order; names that do not
// resolve are skipped.
std::vector<relay::AddrPort> ResolveIPv4(const std::vector<std::string>& servers) {
  std::vector<relay::AddrPort> out;
  for (const auto& s : servers) {
    auto hp = base::SplitHostPort(s);
    if (!hp) continue;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(hp->first.c_str(), nullptr, &hints, &res) != 0) continue;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      relay::AddrPort a{base::Addr::V4(b), hp->second};
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
      break;
    }
    ::freeaddrinfo(res);
  }
  return out;
}

// Runs the lookup on a thread of its own and waits for its answer or for
// closed to end, whichever comes first; none when closed ended. A lookup
// that is left behind finishes on its own and its answer is dropped.
std::optional<std::vector<relay::AddrPort>> LookUpUnlessClosed(
    const base::Context& closed,
    std::function<std::vector<relay::AddrPort>(const std::vector<std::string>&)> lookup,
    std::vector<std::string> servers) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::vector<relay::AddrPort>> answer;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, lookup = std::move(lookup), servers = std::move(servers)] {
      auto answer = lookup(servers);
      std::lock_guard lock(slot->mu);
      slot->answer = std::move(answer);
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::vector<relay::AddrPort>{};  // no thread: no servers this round
  }
  auto hook = closed.OnCancel([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->answer.has_value() || closed.Done(); });
  if (!slot->answer) return std::nullopt;
  return std::move(slot->answer);
}

const base::Prefix& SharedAddressSpace() {
  static const base::Prefix p(base::Addr::V4({100, 64, 0, 0}), 10);
  return p;
}

bool Offerable(const base::Addr& a, bool includeLoopback) {
  if (!a.IsValid()) return false;
  if (a.Is4()) {
    auto b = a.As4();
    if (b == std::array<uint8_t, 4>{}) return false;
    if (b[0] == 169 && b[1] == 254) return false;  // link-local
    if (b[0] >= 224 && b[0] <= 239) return false;  // multicast
    if (SharedAddressSpace().Contains(a)) return false;
    if (a.IsLoopback()) return includeLoopback;
    return true;
  }
  // Global unicast only: no unspecified, loopback, multicast or link-local.
  auto b = a.As16();
  if (b == std::array<uint8_t, 16>{} || a.IsLoopback()) return false;
  if (b[0] == 0xff) return false;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  return true;
}

}  // namespace

void Bind::sendHello(UDPSocket& sock) {
  auto hello = relay::EncodeHello(cfg_.NodeID, cfg_.RelayToken);
  (void)sock.SendTo(hello, cfg_.RelayAddr);
}

void Bind::maintain(std::shared_ptr<UDPSocket> sock, base::Context closed) {
  base::MonoTime start = clock_.Mono();
  stunRound(*sock, closed);
  punchRound(*sock);
  base::MonoTime nextHello = start + cfg_.HelloInterval;
  base::MonoTime nextSTUN = start + kSTUNPeriod;
  base::MonoTime nextTick = start + kTick;
  uint64_t ticks = 0;
  for (;;) {
    // An idle tick is not waited for: the loop sleeps until the next hello
    // or STUN round, or until the relay could count as lost, or until a
    // peer comes (a tick then runs at once).
    base::MonoTime due = std::min(nextHello, nextSTUN);
    if (auto idle = tickIdleUntil(clock_.Mono())) {
      due = std::min(due, std::max(nextTick, *idle));
    } else {
      due = std::min(due, nextTick);
    }
    if (clock_.WaitUntil(closed, due, &tickWake_) == base::WaitResult::Canceled) return;
    base::MonoTime now = clock_.Mono();
    // One event per wake-up; the tick goes last so that its punches end
    // whatever was due at the same moment.
    if (nextHello <= now) {
      Rearm(nextHello, cfg_.HelloInterval, now);
      if (relayEnabled()) sendHello(*sock);
    } else if (nextSTUN <= now) {
      Rearm(nextSTUN, kSTUNPeriod, now);
      stunRound(*sock, closed);
    } else if (nextTick <= now) {
      Rearm(nextTick, kTick, now);
      ticks++;
      if (ticks % kSTUNEveryTicks == 0 && !PublicAddr() && !cfg_.STUNServers->empty()) {
        stunRound(*sock, closed);
      }
      if (relayEnabled() && !RelayConnected()) sendHello(*sock);
      punchRound(*sock);
    }
  }
}

std::optional<base::MonoTime> Bind::tickIdleUntil(base::MonoTime now) const {
  {
    std::lock_guard lock(mu_);
    if (!peers_.empty()) return std::nullopt;
  }
  if (!cfg_.STUNServers->empty() && !PublicAddr()) return std::nullopt;
  if (!relayEnabled()) return base::MonoTime::max();
  if (!RelayConnected()) return std::nullopt;
  // RelayConnected turns false 2 x HelloInterval + 5 s after the last
  // acknowledgement (a wall-clock time).
  base::Duration left(relayAck_.load() - clock_.Now().UnixNano());
  left += 2 * cfg_.HelloInterval + std::chrono::seconds(5);
  return now + left;
}

void Bind::stunRound(UDPSocket& sock, const base::Context& closed) {
  if (cfg_.STUNServers->empty()) return;
  bool resolve;
  {
    std::lock_guard lock(mu_);
    base::MonoTime now = clock_.Mono();
    resolve = !stunResolved_ || now - *stunResolved_ > kResolveAgain || stunAddrs_.empty();
  }
  // Name lookups may take seconds: never under mu_, and never in the way of
  // Close, which would otherwise wait for them.
  std::optional<std::vector<relay::AddrPort>> resolved;
  if (resolve) {
    resolved = LookUpUnlessClosed(closed, cfg_.ResolveSTUN ? cfg_.ResolveSTUN : ResolveIPv4,
                                  *cfg_.STUNServers);
    if (!resolved) return;  // closed
  }

  std::vector<relay::AddrPort> servers;
  {
    std::lock_guard lock(mu_);
    base::MonoTime now = clock_.Mono();
    if (resolved) {
      stunAddrs_ = std::move(*resolved);
      stunResolved_ = now;
    }
    servers = stunAddrs_;
    std::erase_if(stunTx_, [&](const auto& tx) { return now - tx.second > kForgetTx; });
  }
  for (const auto& server : servers) {
    BindingRequest req = newBindingRequest();
    {
      std::lock_guard lock(mu_);
      stunTx_[req.tx] = clock_.Mono();
    }
    (void)sock.SendTo(req.msg, server);
  }
}

void Bind::handleSTUN(std::span<const uint8_t> msg) {
  auto resp = parseBindingResponse(msg);
  if (!resp) return;
  {
    std::lock_guard lock(mu_);
    if (stunTx_.erase(resp->tx) == 0) return;
  }
  relay::AddrPort addr = resp->addr.Unmap();
  bool changed = PublicAddr() != addr;
  setPublic(addr);
  if (changed) cfg_.Logf("magic: public endpoint {}", addr.String());
}

void Bind::punchRound(UDPSocket& sock) {
  auto punch = relay::EncodePunch(cfg_.NodeID);
  std::vector<relay::AddrPort> targets;
  {
    std::lock_guard lock(mu_);
    base::MonoTime now = clock_.Mono();
    for (const auto& [id, p] : peers_) {
      if (p.directOK(now)) continue;
      targets.insert(targets.end(), p.candidates.begin(), p.candidates.end());
      if (p.probing(now) &&
          std::find(p.candidates.begin(), p.candidates.end(), *p.probe) == p.candidates.end()) {
        targets.push_back(*p.probe);
      }
    }
  }
  for (const auto& t : targets) (void)sock.SendTo(punch, t);
}

void Bind::handlePunch(UDPSocket& sock, std::span<const uint8_t> msg,
                       const relay::AddrPort& source) {
  auto node = relay::DecodePunch(msg);
  if (!node) return;
  bool answer = false;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(*node);
    if (it == peers_.end()) return;
    PeerState& p = it->second;
    bool known = std::any_of(p.candidates.begin(), p.candidates.end(),
                             [&](const relay::AddrPort& c) { return c.addr == source.addr; });
    if (!known) return;
    base::MonoTime now = clock_.Mono();
    // The punch proves nothing about who sent it: the address is only
    // tried, and becomes the path once the device authenticates traffic
    // from it.
    if (p.probe != source) {
      cfg_.Logf("magic: node {} punched through from {}", *node, source.String());
      p.probe = source;
      reindexLocked();
    }
    p.probeAt = now;
    if (!p.lastReply || now - *p.lastReply > kPunchReplyGap) {
      p.lastReply = now;
      answer = true;
    }
  }
  if (answer) (void)sock.SendTo(relay::EncodePunch(cfg_.NodeID), source);
}

std::vector<std::string> Bind::Endpoints() const {
  uint16_t port;
  {
    std::lock_guard lock(mu_);
    port = port_;
  }
  std::vector<std::string> out;
  if (port == 0) return out;
  std::set<std::string> seen;
  auto add = [&](std::string text) {
    if (seen.insert(text).second) out.push_back(std::move(text));
  };
  if (auto pub = PublicAddr()) add(pub->String());
  for (const auto& a : localAddrs(cfg_.IncludeLoopback)) add(relay::AddrPort{a, port}.String());
  if (out.size() > kMaxEndpoints) out.resize(kMaxEndpoints);
  return out;
}

std::vector<base::Addr> localAddrs(bool includeLoopback) {
  std::vector<base::Addr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP)) continue;
    if ((ifa->ifa_flags & IFF_LOOPBACK) && !includeLoopback) continue;
    base::Addr a;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
      a = base::Addr::V4(b);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
      a = relay::AddrPort{base::Addr::V6(b), 0}.Unmap().addr;
    } else {
      continue;
    }
    if (Offerable(a, includeLoopback)) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace zarkel::magic
