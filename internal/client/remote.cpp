// Remote desktop's settings: the switch, the unattended grants, the PIN and
// its proof, the tray agent's registration and the status member.
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/client/caller.h"
#include "internal/client/daemon.h"
#include "internal/client/remote_desk.h"

namespace zarkel::client {

namespace {

// A tray agent that has not registered again for this long is gone.
constexpr base::Duration kTrayFresh = std::chrono::seconds(90);
// Wrong PINs from one viewer address: the first waits this long before the
// next try is checked, each further one twice as long, up to the longest.
constexpr base::Duration kFirstPINWait = std::chrono::seconds(1);
constexpr base::Duration kLongestPINWait = std::chrono::minutes(5);
constexpr int kWrongPINsForNew = 5;

std::string hexOf(const uint8_t* data, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.resize(n * 2);
  return out;
}

void randomOrDie(void* buf, size_t n) {
  if (sodium_init() < 0) {
    std::fputs("remote desktop: no random source\n", stderr);
    std::abort();
  }
  randombytes_buf(buf, n);
}

}  // namespace

clockLimit::clockLimit(base::Clock& clock, const base::Context& parent, base::Duration timeout) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  timer_ = std::thread([this, &clock, timeout] {
    if (clock.WaitFor(ctx_, timeout) != base::WaitResult::Elapsed) return;
    passed_.store(true);
    cancel_.Cancel(base::ErrDeadlineExceeded);
  });
}

clockLimit::~clockLimit() {
  cancel_();
  timer_.join();
}

RemoteDesk::RemoteDesk(Daemon& d) : d_(d) { holdViewerPort(); }

std::shared_ptr<RemoteDesk> newRemoteDesk(Daemon& d) { return std::make_shared<RemoteDesk>(d); }

std::string makePIN() {
  uint32_t n = 0;
  randomOrDie(&n, 0);  // initialises the library
  n = randombytes_uniform(1000000);
  return fmt::format("{:06d}", n);
}

std::string randomSalt() {
  uint8_t b[16];
  randomOrDie(b, sizeof b);
  return hexOf(b, sizeof b);
}

std::optional<control::Node> findPeer(const std::vector<control::Node>& peers,
                                      std::string_view device) {
  // Ids first, then names, then addresses: a device named like another's
  // id or address never takes that device's grant.
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(device.data(), device.data() + device.size(), id);
  bool numeric = !device.empty() && ec == std::errc() && end == device.data() + device.size();
  for (const auto& p : peers) {
    if (numeric && p.ID == id) return p;
  }
  for (const auto& p : peers) {
    if (base::EqualFold(p.Name, device)) return p;
  }
  for (const auto& p : peers) {
    if (p.IP == device) return p;
  }
  return std::nullopt;
}

std::string retryPrompt(int left) {
  return fmt::format("That PIN is not right. {} more {}.", left, left == 1 ? "try" : "tries");
}

std::optional<uid_t> loopbackListenerUID(uint16_t port) {
  base::AddrPort local{base::Addr::V4({127, 0, 0, 1}), port};
  base::AddrPort none{base::Addr::V4({0, 0, 0, 0}), 0};
  // The table of this thread's network namespace, where the socket lives.
  auto table = base::ReadFile("/proc/thread-self/net/tcp");
  if (!table) return std::nullopt;
  return findSocketUID(*table, local, none);
}

void RemoteDesk::makePINLocked() {
  rmPIN = makePIN();
  rmSalt = randomSalt();
  rmWrong = 0;
}

void RemoteDesk::NewRemotePIN() {
  {
    std::lock_guard lock(rmMu);
    makePINLocked();
  }
  d_.wakeSync();
}

base::Error RemoteDesk::SetRemote(bool enabled) {
  base::Error saved;
  {
    std::lock_guard lock(d_.mu_);
    if (!d_.st_) return errNotLoggedIn;
    d_.st_->RemoteOn = enabled;
    saved = d_.st_->Save(d_.cfg_.StateDir);
  }
  NewRemotePIN();
  // Nobody stays connected to a PC that no longer allows it.
  if (!enabled) cutViewers("", true);
  return saved;
}

base::Error RemoteDesk::SetUnattended(std::string_view device, bool enabled) {
  std::vector<std::string> revoked;
  base::Error saved;
  {
    std::lock_guard lock(d_.mu_);
    if (!d_.st_) return errNotLoggedIn;
    State& st = *d_.st_;
    std::string key, name;
    if (auto p = findPeer(d_.peers_, device)) {
      key = p->PublicKey;
      name = p->Name;
    } else {
      for (const auto& g : st.RemoteUnattended) {
        if (g.Key == device || base::EqualFold(g.Name, device)) {
          key = g.Key;
          name = g.Name;
          break;
        }
      }
    }
    if (key.empty()) {
      return base::Errorf("no device called {} on your network", base::Quote(device));
    }
    // A device registered again has a new key: the grant of its old one,
    // under the same name, goes with any change of its grant.
    auto stale = [&](const RemoteGrant& g) {
      return base::EqualFold(g.Name, name) &&
             std::none_of(d_.peers_.begin(), d_.peers_.end(),
                          [&](const control::Node& p) { return p.PublicKey == g.Key; });
    };
    std::vector<RemoteGrant> grants;
    for (const auto& g : st.RemoteUnattended) {
      if (g.Key != key && !stale(g)) {
        grants.push_back(g);
      } else if (!enabled || g.Key != key) {
        revoked.push_back(g.Key);
      }
    }
    if (enabled) grants.push_back(RemoteGrant{key, name});
    st.RemoteUnattended = std::move(grants);
    saved = st.Save(d_.cfg_.StateDir);
  }
  for (const auto& k : revoked) cutViewers(k, false);
  return saved;
}

base::Error RemoteDesk::RegisterAgent(int port, std::string_view token, uid_t uid) {
  std::array<uint8_t, 16> raw{};
  size_t n = 0;
  if (token.size() != 32 ||
      sodium_hex2bin(raw.data(), raw.size(), token.data(), token.size(), nullptr, &n, nullptr) !=
          0 ||
      n != raw.size()) {
    return base::NewError("bad agent token");
  }
  std::lock_guard lock(rmMu);
  rmToken = raw;
  rmPort = port;
  rmUID = uid;
  rmAgentAt = d_.clock().Now();
  return {};
}

bool RemoteDesk::trayFresh() {
  std::lock_guard lock(rmMu);
  return rmPort != 0 && d_.clock().Now().Sub(rmAgentAt) < kTrayFresh;
}

control::PINProof RemoteDesk::pinProof() {
  std::lock_guard lock(rmMu);
  if (rmPIN.empty()) makePINLocked();
  return control::PINProof{rmSalt, control::PINHash(rmSalt, rmPIN)};
}

RemoteStatus RemoteDesk::remoteStatus(const std::optional<State>& st) {
  RemoteStatus s;
  if (!st) return s;
  {
    std::lock_guard lock(d_.mu_);
    if (!d_.st_) return s;
    s.Enabled = d_.st_->RemoteOn;
    s.Unattended = d_.st_->RemoteUnattended;
    for (auto& g : s.Unattended) {
      for (const auto& p : d_.peers_) {
        if (p.PublicKey == g.Key) g.Name = p.Name;
      }
    }
  }
  std::shared_ptr<rmListener> ln;
  {
    std::lock_guard lock(rmMu);
    if (s.Enabled && rmPIN.empty()) makePINLocked();
    ln = rmListen;
    s.Ready = rmPort != 0 && d_.clock().Now().Sub(rmAgentAt) < kTrayFresh;
    if (s.Enabled) s.PIN = rmPIN;
    s.ListenError = rmListenErr;
  }
  s.Signin = static_cast<bool>(d_.cfg_.RemoteAgent);
  s.Ready = s.Ready || s.Signin;
  s.Sessions = sessionStatus();
  if (ln) {
    std::lock_guard lock(ln->mu);
    s.Active = ln->active;
  }
  return s;
}

PINCheck RemoteDesk::checkPIN(const base::Context& ctx, std::string_view typed,
                              const std::string& source) {
  std::string pin;
  for (char c : typed) {
    if (!base::IsSpace(c)) pin.push_back(c);
  }
  // Connections from one address share its budget: a try waits until the
  // address's last wrong PIN has been paid for, however many connections
  // it opens.
  for (;;) {
    base::MonoTime next;
    {
      std::lock_guard lock(rmMu);
      next = budgets[source].next;
    }
    base::MonoTime now = d_.clock().Mono();
    if (next <= now) {
      std::unique_lock lock(rmMu);
      Budget& b = budgets[source];
      if (b.next > d_.clock().Mono()) continue;  // another try got in first
      if (rmPIN.empty()) makePINLocked();
      bool right = rmPIN.size() == pin.size() &&
                   sodium_memcmp(rmPIN.data(), pin.data(), pin.size()) == 0;
      if (right) {
        budgets.erase(source);
        makePINLocked();
        lock.unlock();
        d_.wakeSync();
        return PINCheck::kRight;
      }
      b.wrong++;
      base::Duration wait = kFirstPINWait;
      for (int i = 1; i < b.wrong && wait < kLongestPINWait; i++) wait *= 2;
      b.next = d_.clock().Mono() + std::min(wait, kLongestPINWait);
      if (++rmWrong < kWrongPINsForNew) return PINCheck::kWrong;
      makePINLocked();
      lock.unlock();
      d_.wakeSync();
      return PINCheck::kTooMany;
    }
    if (d_.clock().WaitFor(ctx, next - now) == base::WaitResult::Canceled) {
      return PINCheck::kGone;
    }
  }
}

void RemoteDesk::cutViewers(const std::string& key, bool all) {
  std::lock_guard lock(rmMu);
  for (const auto& [id, v] : admitted) {
    // The bridge owns the descriptor and closes it only after it has left
    // this list, so the shutdown cannot reach a reused descriptor.
    if (all || (!key.empty() && v.key == key)) ::shutdown(v.fd, SHUT_RDWR);
  }
}

bool RemoteDesk::busy() {
  if (viewing.load() > 0) return true;
  std::shared_ptr<rmListener> ln;
  {
    std::lock_guard lock(rmMu);
    ln = rmListen;
  }
  if (!ln) return false;
  std::lock_guard lock(ln->mu);
  return ln->active > 0;
}

// The daemon's calls.

std::optional<control::PINProof> Daemon::pinProof() { return rm_->pinProof(); }
RemoteStatus Daemon::remoteStatus(const std::optional<State>& st) { return rm_->remoteStatus(st); }
std::vector<control::Session> Daemon::mergeSessions(std::vector<control::Session> sessions) {
  return rm_->mergeSessions(std::move(sessions));
}
void Daemon::endAllOut() { rm_->endAllOut(); }
void Daemon::startRemote(const base::Addr& node_addr) { rm_->startRemote(node_addr.String()); }
void Daemon::stopRemote() {
  rm_->stopRemote();
  rm_->endViews("VELDOR Vrin disconnected");
}

// An update waits while anyone views this PC or is viewed from it.
bool Daemon::remoteBusy() { return rm_->busy(); }

}  // namespace zarkel::client
