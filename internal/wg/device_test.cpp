// Two of our devices over the in-memory network, on a fake clock.
#include "internal/wg/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/keys/keys.h"
#include "internal/tun/memory.h"
#include "internal/wg/core.h"
#include "internal/wg/memory_bind.h"
#include "internal/wg/messages.h"
#include "testing/poll.h"

namespace zarkel::wg {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

// A minimal IPv4 packet (no checksum: the device does not look at it).
Packet IPv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, std::string_view payload) {
  Packet p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

Packet IPv6(uint8_t src_last, uint8_t dst_last, std::string_view payload) {
  Packet p(40 + payload.size());
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload.size() >> 8);
  p[5] = static_cast<uint8_t>(payload.size());
  p[6] = 17;
  p[7] = 64;
  p[8] = 0xfd;
  p[23] = src_last;
  p[24] = 0xfd;
  p[39] = dst_last;
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

using zarkel::testing::WaitFor;

constexpr std::array<uint8_t, 4> kIPA{10, 0, 0, 1}, kIPB{10, 0, 0, 2};

struct Node {
  std::string name;
  keys::PrivateKey key;
  std::shared_ptr<tun::MemoryDevice> tun;
  std::unique_ptr<Device> dev;
  std::atomic<bool> roams{true};  // what the bind answers SourceAuthenticated

  std::mutex log_mu;
  std::condition_variable log_cv;
  std::vector<std::string> log;  // verbose lines

  // Waits (a few real seconds at most) for a log line containing `text`.
  bool WaitLog(std::string_view text) {
    std::unique_lock lock(log_mu);
    return log_cv.wait_for(lock, 5s, [&] {
      for (const auto& l : log) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
};

// Keeps the node's verbose lines for WaitLog; WG_DEBUG=1 prints them too.
Logger Capture(Node& n) {
  Logger printed = NewLogger(true, n.name + ": ");
  bool print = std::getenv("WG_DEBUG") != nullptr;
  Logger l;
  l.verbose = [&n, printed, print](std::string_view line) {
    if (print) printed.verbose(line);
    std::lock_guard lock(n.log_mu);
    n.log.emplace_back(line);
    n.log_cv.notify_all();
  };
  l.error = printed.error;
  return l;
}

// Counts what crosses the network by message type, and can hold or drop
// datagrams by a rule the test sets.
class Wire {
 public:
  explicit Wire(MemoryNetwork& net) {
    net.SetFilter([this](const MemoryNetwork::Datagram& d) {
      std::lock_guard lock(mu_);
      uint8_t type = d.data.empty() ? 0 : d.data[0];
      counts_[type]++;
      cv_.notify_all();
      if (rule_) return rule_(d);
      return MemoryNetwork::Verdict::kDeliver;
    });
  }
  void SetRule(MemoryNetwork::Filter rule) {
    std::lock_guard lock(mu_);
    rule_ = std::move(rule);
  }
  int Count(uint8_t type) {
    std::lock_guard lock(mu_);
    return counts_[type];
  }
  // Waits (a few real seconds at most) until `type` has been sent n times.
  bool WaitCount(uint8_t type, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return counts_[type] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint8_t, int> counts_;
  MemoryNetwork::Filter rule_;
};

// A bind that passes everything to another; tests override what they change.
class WrappedBind : public Bind {
 public:
  explicit WrappedBind(std::shared_ptr<Bind> inner) : inner_(std::move(inner)) {}
  base::Result<Opened> Open(uint16_t port) override { return inner_->Open(port); }
  base::Error Close() override { return inner_->Close(); }
  base::Error SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  base::Error Send(std::span<const std::span<const uint8_t>> packets,
                   const EndpointPtr& ep) override {
    return inner_->Send(packets, ep);
  }
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 protected:
  std::shared_ptr<Bind> inner_;
};

// Passes everything to a memory bind but lets the test decide whether the
// device may roam to an authenticated source.
class RoamGate final : public WrappedBind {
 public:
  RoamGate(std::shared_ptr<Bind> inner, std::atomic<bool>* allow)
      : WrappedBind(std::move(inner)), allow_(allow) {}
  bool SourceAuthenticated(const keys::PublicKey&, const EndpointPtr&,
                           const EndpointPtr&) override {
    return allow_->load();
  }

 private:
  std::atomic<bool>* allow_;
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Node* n : {&a_, &b_}) {
      n->key = *keys::NewPrivateKey();
      n->tun = std::make_shared<tun::MemoryDevice>(n->name, 1420, std::max<size_t>(batch_, 16));
      n->dev = std::make_unique<Device>(
          n->tun, std::make_shared<RoamGate>(net_.NewBind(n->name, batch_), &n->roams), Capture(*n),
          clock_);
    }
    ASSERT_FALSE(a_.dev->IpcSet(Config(a_, b_, "10.0.0.2/32\nallowed_ip=fd00::2/128")));
    ASSERT_FALSE(b_.dev->IpcSet(Config(b_, a_, "10.0.0.1/32\nallowed_ip=fd00::1/128")));
    ASSERT_FALSE(a_.dev->Up());
    ASSERT_FALSE(b_.dev->Up());
  }
  void TearDown() override {
    a_.dev->Close();
    b_.dev->Close();
  }

  static std::string Config(const Node& self, const Node& peer, std::string_view allowed) {
    return fmt::format("private_key={}\npublic_key={}\nendpoint=mem:{}\nallowed_ip={}\n",
                       self.key.Hex(), peer.key.Public().Hex(), peer.name, allowed);
  }

  // The next packet the node's TUN was given, within a few real seconds.
  static Packet Next(Node& n) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto p = n.tun->TakeWritten(ctx);
    return p ? *p : Packet{};
  }

  static std::string Get(Node& n, std::string_view key) {
    auto text = n.dev->IpcGet();
    if (!text) return "";
    std::string needle = std::string(key) + "=";
    size_t at = text->find("\n" + needle);
    if (at == std::string::npos) return "";
    at += needle.size() + 1;
    return text->substr(at, text->find('\n', at) - at);
  }

  // Sends one packet each way; returns whether both arrived intact.
  bool Exchange(Node& from, Node& to, std::string_view tag) {
    Packet there = IPv4(&from == &a_ ? kIPA : kIPB, &from == &a_ ? kIPB : kIPA, tag);
    Packet back = IPv6(&to == &a_ ? 1 : 2, &to == &a_ ? 2 : 1, tag);
    if (from.tun->Inject(there)) return false;
    if (Next(to) != there) return false;
    if (to.tun->Inject(back)) return false;
    return Next(from) == back;
  }

  // Sends n packets from a to b while a's data messages are held back from
  // the wire; gives the packets and the held datagrams in order.
  void HoldThree(std::string_view label, std::vector<Packet>& pkts,
                 std::vector<MemoryNetwork::Datagram>& held) {
    HoldSome(label, 3, pkts, held);
  }
  void HoldSome(std::string_view label, int n, std::vector<Packet>& pkts,
                std::vector<MemoryNetwork::Datagram>& held) {
    std::vector<MemoryNetwork::Datagram> caught;  // the rule runs under the wire's lock
    wire_.SetRule([&](const MemoryNetwork::Datagram& d) {
      if (d.from != "a" || d.data[0] != 4) return MemoryNetwork::Verdict::kDeliver;
      caught.push_back(d);
      return MemoryNetwork::Verdict::kDrop;
    });
    const int before = wire_.Count(4);
    base::Error injected;
    for (int i = 0; i < n && !injected; i++) {
      pkts.push_back(IPv4(kIPA, kIPB, fmt::format("{} {}", label, i)));
      injected = a_.tun->Inject(pkts.back());
    }
    const bool all_sent = !injected && wire_.WaitCount(4, before + n);
    wire_.SetRule(nullptr);  // before leaving: the rule refers to `caught`
    ASSERT_FALSE(injected);
    ASSERT_TRUE(all_sent);
    held = std::move(caught);
  }

  // Sends fresh packets from `from` until one arrives at `to`, moving the
  // clock past REKEY_TIMEOUT between tries so that handshake retries run.
  bool Eventually(Node& from, Node& to) {
    for (int i = 0; i < 6; i++) {
      Packet p =
          IPv4(&from == &a_ ? kIPA : kIPB, &from == &a_ ? kIPB : kIPA, fmt::format("try {}", i));
      if (from.tun->Inject(p)) return false;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
      while (auto got = to.tun->TakeWritten(ctx)) {
        if (*got == p) return true;
      }
      clock_.Advance(6s);
    }
    return false;
  }

  // Lets the keepalive that answers the last data packet go out and land,
  // so that no side is left waiting for a reply when the clock jumps (a
  // jump would otherwise fire both sides' timers at the same instant).
  void Quiet() {
    auto rx = [&] { return std::stoull(Get(a_, "rx_bytes")) + std::stoull(Get(b_, "rx_bytes")); };
    const auto before = rx();
    clock_.Advance(11s);
    ASSERT_TRUE(WaitFor([&] { return rx() > before; }));
  }

  size_t batch_ = 8;  // the binds' batch; the TUN devices' is at least 16
  base::FakeClock clock_;
  MemoryNetwork net_;
  Wire wire_{net_};
  Node a_{"a"}, b_{"b"};
};

TEST_F(DeviceTest, HandshakeFromEitherSideThenDataBothWays) {
  for (bool a_starts : {true, false}) {
    SCOPED_TRACE(a_starts ? "a starts" : "b starts");
    if (!a_starts) {
      // Fresh sessions: down and up forgets them.
      ASSERT_FALSE(a_.dev->Down());
      ASSERT_FALSE(b_.dev->Down());
      ASSERT_FALSE(a_.dev->Up());
      ASSERT_FALSE(b_.dev->Up());
      clock_.Advance(10s);
    }
    int before = wire_.Count(1);
    Node& from = a_starts ? a_ : b_;
    Node& to = a_starts ? b_ : a_;
    EXPECT_TRUE(Exchange(from, to, "hello"));
    EXPECT_EQ(wire_.Count(1), before + 1);
    EXPECT_NE(Get(a_, "last_handshake_time_sec"), "0");
    EXPECT_NE(Get(b_, "last_handshake_time_sec"), "0");
    EXPECT_EQ(Get(a_, "endpoint"), "mem:b");
    EXPECT_NE(Get(a_, "tx_bytes"), "0");
    EXPECT_NE(Get(b_, "rx_bytes"), "0");
  }
}

TEST_F(DeviceTest, RekeysAfterRekeyAfterTime) {
  ASSERT_TRUE(Exchange(a_, b_, "first"));
  Quiet();
  const std::string first = Get(a_, "last_handshake_time_sec");
  ASSERT_EQ(wire_.Count(1), 1);
  clock_.Advance(110s);
  // The first packet past REKEY_AFTER_TIME still uses the old session and
  // makes the initiator start a new one, which the responder takes up
  // with the initiator's next packet (here the keepalive that follows).
  Packet p = IPv4(kIPA, kIPB, "after rekey time");
  ASSERT_FALSE(a_.tun->Inject(p));
  EXPECT_EQ(Next(b_), p);
  ASSERT_TRUE(WaitFor([&] { return Get(a_, "last_handshake_time_sec") != first; }));
  ASSERT_TRUE(WaitFor([&] { return Get(b_, "last_handshake_time_sec") != first; }));
  EXPECT_EQ(wire_.Count(1), 2);
  // Past REJECT_AFTER_TIME of the first session, the new one carries
  // traffic both ways without another handshake.
  clock_.Advance(60s);
  EXPECT_TRUE(Exchange(a_, b_, "new session"));
  EXPECT_TRUE(Exchange(b_, a_, "new session"));
  EXPECT_EQ(wire_.Count(1), 2);
}

// Past REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT, the first
// packet received on a session we initiated starts a handshake; later ones
// do not start more (retries are the retransmit timer's business).
TEST_F(DeviceTest, OnlyTheFirstLateReceivedPacketStartsAHandshake) {
  ASSERT_TRUE(Exchange(a_, b_, "first"));
  Quiet();
  wire_.SetRule([](const MemoryNetwork::Datagram& d) {
    return d.data[0] == 1 ? MemoryNetwork::Verdict::kDrop : MemoryNetwork::Verdict::kDeliver;
  });
  clock_.Advance(155s);  // 166 s into the session
  const int before = wire_.Count(1);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    Packet p = IPv4(kIPB, kIPA, fmt::format("late {}", i));
    ASSERT_FALSE(b_.tun->Inject(p));
    ASSERT_EQ(Next(a_), p);
    EXPECT_EQ(wire_.Count(1), before + 1);
    // Take the retry out of the picture, and wait out the handshake rate
    // limit.
    Peer& peer_b = *CoreOf(*a_.dev).peers.begin()->second;
    {
      std::lock_guard lock(peer_b.mu);
      peer_b.retransmit_handshake.reset();
    }
    clock_.Advance(5s);
  }
}

// Either side renews a session that has carried REKEY_AFTER_MESSAGES;
// here the responder.
TEST_F(DeviceTest, TheResponderRekeysAfterSoManyMessages) {
  ASSERT_TRUE(Exchange(a_, b_, "first"));
  ASSERT_EQ(wire_.Count(1), 1);
  {
    Peer& peer_a = *CoreOf(*b_.dev).peers.begin()->second;
    std::lock_guard lock(peer_a.mu);
    ASSERT_FALSE(peer_a.current->initiator);
    peer_a.current->send_nonce = kRekeyAfterMessages;
  }
  const std::string first = Get(b_, "last_handshake_time_sec");
  clock_.Advance(1s);
  Packet p = IPv4(kIPB, kIPA, "the last before a rekey");
  ASSERT_FALSE(b_.tun->Inject(p));
  EXPECT_EQ(Next(a_), p);
  EXPECT_TRUE(wire_.WaitCount(1, 2));
  EXPECT_TRUE(WaitFor([&] { return Get(b_, "last_handshake_time_sec") != first; }));
}

TEST_F(DeviceTest, BatchesKeepTheirOrder) {
  ASSERT_TRUE(Exchange(a_, b_, "handshake"));
  // Enough packets that reads, sealing and opening go in batches.
  std::vector<Packet> sent;
  for (int i = 0; i < 200; i++) {
    sent.push_back(IPv4(kIPA, kIPB, fmt::format("{:04d}{}", i, std::string(i * 7, 'x'))));
    ASSERT_FALSE(a_.tun->Inject(sent.back()));
  }
  for (int i = 0; i < 200; i++) ASSERT_EQ(Next(b_), sent[i]) << i;
}

TEST_F(DeviceTest, ReorderedPacketsArriveAndReplaysDoNot) {
  ASSERT_TRUE(Exchange(a_, b_, "handshake"));
  std::vector<Packet> pkts;
  std::vector<MemoryNetwork::Datagram> caught;
  ASSERT_NO_FATAL_FAILURE(HoldThree("packet", pkts, caught));
  ASSERT_EQ(caught.size(), 3u);
  // Reversed: all three arrive, in the order delivered.
  for (int i = 2; i >= 0; i--) ASSERT_TRUE(net_.Deliver(caught[i]));
  for (int i = 2; i >= 0; i--) EXPECT_EQ(Next(b_), pkts[i]);
  // Replays of each, then a fresh packet: only the fresh one comes out.
  for (const auto& d : caught) ASSERT_TRUE(net_.Deliver(d));
  MemoryNetwork::Datagram tampered = caught[0];
  tampered.data[20] ^= 1;
  ASSERT_TRUE(net_.Deliver(tampered));
  Packet fresh = IPv4(kIPA, kIPB, "fresh");
  ASSERT_FALSE(a_.tun->Inject(fresh));
  EXPECT_EQ(Next(b_), fresh);
}

TEST_F(DeviceTest, UnderLoadAnswersWithCookieAndAcceptsTheCookieMac) {
  b_.dev->ForceUnderLoad(true);
  Packet p = IPv4(kIPA, kIPB, "needs a cookie");
  ASSERT_FALSE(a_.tun->Inject(p));
  ASSERT_TRUE(wire_.WaitCount(3, 1));
  EXPECT_EQ(wire_.Count(2), 0);  // no response without a valid mac2
  ASSERT_TRUE(a_.WaitLog("received cookie reply"));
  // The retry after REKEY_TIMEOUT carries the cookie's MAC.
  clock_.Advance(6s);
  Packet got = Next(b_);
  EXPECT_EQ(got, p);
  EXPECT_TRUE(Exchange(b_, a_, "both ways under load"));
}

// Under load, a source that has proved its address with a cookie still
// gets only its share of handshake work: a burst, then so many a second.
TEST_F(DeviceTest, UnderLoadASourceWithACookieGetsItsShare) {
  b_.dev->ForceUnderLoad(true);
  const Key b_pub = b_.key.Public().Bytes();
  std::mutex mu;
  std::vector<MemoryNetwork::Datagram> to_attacker;
  wire_.SetRule([&](const MemoryNetwork::Datagram& d) {
    if (d.to != "attacker") return MemoryNetwork::Verdict::kDeliver;
    std::lock_guard lock(mu);
    to_attacker.push_back(d);
    return MemoryNetwork::Verdict::kDrop;
  });
  // Initiations from peers b knows, all sent from one address.
  CookieGenerator macs;
  macs.Init(b_pub);
  auto initiation = [&] {
    keys::PrivateKey key = *keys::NewPrivateKey();
    EXPECT_FALSE(b_.dev->IpcSet(fmt::format("public_key={}\n", key.Public().Hex())));
    Identity id;
    id.private_key = key.Bytes();
    id.public_key = key.Public().Bytes();
    id.set = true;
    Handshake hs;
    hs.remote_static = b_pub;
    EXPECT_TRUE(DH(hs.precomputed_static_static, id.private_key, b_pub));
    MemoryNetwork::Datagram d{"attacker", "b", std::vector<uint8_t>(initiation::kSize)};
    EXPECT_TRUE(CreateInitiation(hs, id, clock_.Now(), 1, d.data.data()));
    macs.AddMacs(d.data, clock_.Mono());
    return d;
  };
  // Each cookie reply also marks how far b has read.
  auto ask_cookie = [&](int replies) {
    EXPECT_TRUE(net_.Deliver(initiation()));
    EXPECT_TRUE(wire_.WaitCount(3, replies));
  };
  ask_cookie(1);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(to_attacker.size(), 1u);
    ASSERT_TRUE(macs.ConsumeReply(to_attacker[0].data.data(), clock_.Mono()));
  }
  for (int i = 0; i < 3 * RateLimiter::kBurst; i++) ASSERT_TRUE(net_.Deliver(initiation()));
  macs = CookieGenerator();
  macs.Init(b_pub);
  ask_cookie(2);
  EXPECT_EQ(wire_.Count(2), RateLimiter::kBurst);
  // A quarter second later the bucket holds five more.
  clock_.Advance(250ms);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(macs.ConsumeReply(to_attacker.back().data.data(), clock_.Mono()));
  }
  for (int i = 0; i < 2 * RateLimiter::kBurst; i++) ASSERT_TRUE(net_.Deliver(initiation()));
  macs = CookieGenerator();
  macs.Init(b_pub);
  ask_cookie(3);
  EXPECT_EQ(wire_.Count(2), 2 * RateLimiter::kBurst);
  wire_.SetRule(nullptr);
}

TEST_F(DeviceTest, RoamsToAnAuthenticatedSourceWhenTheBindAgrees) {
  ASSERT_TRUE(Exchange(a_, b_, "handshake"));
  // a's next packets are caught and handed to b as if sent from elsewhere.
  std::vector<Packet> pkts;
  std::vector<MemoryNetwork::Datagram> caught;
  ASSERT_NO_FATAL_FAILURE(HoldThree("moved", pkts, caught));
  ASSERT_EQ(caught.size(), 3u);
  struct {
    bool bind_agrees;
    const char* from;
    const char* endpoint;
  } steps[] = {{false, "elsewhere", "mem:a"}, {true, "elsewhere", "mem:elsewhere"}};
  for (size_t i = 0; i < 2; i++) {
    b_.roams = steps[i].bind_agrees;
    MemoryNetwork::Datagram d = caught[i];
    d.from = steps[i].from;
    ASSERT_TRUE(net_.Deliver(d));
    EXPECT_EQ(Next(b_), pkts[i]);
    EXPECT_EQ(Get(b_, "endpoint"), steps[i].endpoint);
  }
  // A forged packet from a third place does not authenticate: no roaming.
  MemoryNetwork::Datagram forged = caught[2];
  forged.from = "attacker";
  forged.data.back() ^= 1;
  ASSERT_TRUE(net_.Deliver(forged));
  caught[2].from = "elsewhere";
  ASSERT_TRUE(net_.Deliver(caught[2]));
  EXPECT_EQ(Next(b_), pkts[2]);
  EXPECT_EQ(Get(b_, "endpoint"), "mem:elsewhere");
}

TEST_F(DeviceTest, JunkChangesNothing) {
  ASSERT_TRUE(Exchange(a_, b_, "handshake"));
  Quiet();
  const std::string before = *b_.dev->IpcGet();
  auto junk = [](std::vector<uint8_t> head, size_t size) {
    head.resize(size, 0x5a);
    return head;
  };
  const std::vector<uint8_t> datagrams[] = {
      {},
      {1, 0, 0},
      junk({1, 0, 0, 0}, 147),  // initiation one byte short
      junk({1, 0, 0, 0}, 148),  // initiation with a bad mac1
      junk({1, 0, 0, 0}, 149),
      junk({1, 1, 0, 0}, 148),  // reserved bytes set
      junk({2, 0, 0, 0}, 92),   // response to no one
      junk({3, 0, 0, 0}, 64),   // cookie reply to no one
      junk({4, 0, 0, 0}, 31),   // transport too short
      junk({4, 0, 0, 0}, 64),   // unknown receiver
      junk({5, 0, 0, 0}, 64),   // unknown type
      junk({0, 0, 0, 0}, 1500),
  };
  for (const auto& d : datagrams) ASSERT_TRUE(net_.Deliver({"a", "b", d}));
  // b's receive loop is in order: once this arrives, the junk has been seen.
  Packet p = IPv4(kIPA, kIPB, "after the junk");
  ASSERT_FALSE(a_.tun->Inject(p));
  EXPECT_EQ(Next(b_), p);
  std::string after = *b_.dev->IpcGet();
  // Only the real packet counts.
  auto rx = [](const std::string& t) {
    size_t at = t.find("rx_bytes=") + 9;
    return std::stoull(t.substr(at, t.find('\n', at) - at));
  };
  EXPECT_EQ(rx(after), rx(before) + 16 + 48 + 16) << before << after;
  EXPECT_EQ(after.substr(0, after.find("rx_bytes")), before.substr(0, before.find("rx_bytes")));
}

TEST_F(DeviceTest, AFloodOfInitiationsPutsTheDeviceUnderLoad) {
  std::mutex mu;
  std::vector<MemoryNetwork::Datagram> caught;
  wire_.SetRule([&](const MemoryNetwork::Datagram& d) {
    if (d.data[0] != 1) return MemoryNetwork::Verdict::kDeliver;
    std::lock_guard lock(mu);
    caught.push_back(d);
    return MemoryNetwork::Verdict::kDrop;
  });
  ASSERT_FALSE(a_.tun->Inject(IPv4(kIPA, kIPB, "start")));
  ASSERT_TRUE(wire_.WaitCount(1, 1));
  // A copy, and our lock let go before the wire's is waited on: the rule
  // takes ours under the wire's.
  MemoryNetwork::Datagram first;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(caught.size(), 1u);
    first = caught[0];
  }
  // Each copy has a valid mac1; past the rate limit b stops doing the
  // Diffie-Hellman work and answers with cookies instead.
  for (int i = 0; i < 200; i++) ASSERT_TRUE(net_.Deliver(first));
  EXPECT_TRUE(wire_.WaitCount(3, 1));
  EXPECT_EQ(wire_.Count(2), 1);  // the first copy was answered, its replays not
}

TEST_F(DeviceTest, AllowedIPsFilterBothWays) {
  ASSERT_TRUE(Exchange(a_, b_, "handshake"));
  const int sent = wire_.Count(4);
  // Out: nothing routes 10.0.0.99, so nothing is sent.
  ASSERT_FALSE(a_.tun->Inject(IPv4(kIPA, {10, 0, 0, 99}, "nowhere")));
  // In: a routes by destination, but b refuses a source a may not use.
  ASSERT_FALSE(a_.tun->Inject(IPv4({10, 0, 0, 50}, kIPB, "spoofed")));
  ASSERT_FALSE(a_.tun->Inject(IPv6(9, 2, "spoofed v6")));
  Packet ok = IPv4(kIPA, kIPB, "legit");
  ASSERT_FALSE(a_.tun->Inject(ok));
  EXPECT_EQ(Next(b_), ok);
  EXPECT_EQ(wire_.Count(4), sent + 3);
}

TEST_F(DeviceTest, PeerRemovedMidSession) {
  ASSERT_TRUE(Exchange(a_, b_, "handshake"));
  const std::string a_pub = a_.key.Public().Hex();
  ASSERT_FALSE(b_.dev->IpcSet(fmt::format("public_key={}\nremove=true\n", a_pub)));
  EXPECT_EQ(b_.dev->IpcGet()->find("public_key"), std::string::npos);
  // a still has a session; b drops what arrives on it.
  const int sent = wire_.Count(4);
  ASSERT_FALSE(a_.tun->Inject(IPv4(kIPA, kIPB, "into the void")));
  ASSERT_TRUE(wire_.WaitCount(4, sent + 1));
  // b gets a back and starts afresh; the dropped packet never shows up.
  ASSERT_FALSE(b_.dev->IpcSet(Config(b_, a_, "10.0.0.1/32")));
  Packet from_b = IPv4(kIPB, kIPA, "new session");
  ASSERT_FALSE(b_.tun->Inject(from_b));
  EXPECT_EQ(Next(a_), from_b);
  Packet from_a = IPv4(kIPA, kIPB, "after");
  ASSERT_FALSE(a_.tun->Inject(from_a));
  EXPECT_EQ(Next(b_), from_a);
}

TEST_F(DeviceTest, PersistentKeepaliveStartsAtOnceAndRepeats) {
  const int before = wire_.Count(1);
  ASSERT_FALSE(a_.dev->IpcSet(
      fmt::format("public_key={}\npersistent_keepalive_interval=25\n", b_.key.Public().Hex())));
  // The keepalive needs a session: a handshake, then the keepalive itself.
  ASSERT_TRUE(wire_.WaitCount(1, before + 1));
  ASSERT_TRUE(wire_.WaitCount(4, 1));
  const int keepalives = wire_.Count(4);
  clock_.Advance(26s);
  EXPECT_TRUE(wire_.WaitCount(4, keepalives + 1));
  EXPECT_EQ(Get(a_, "persistent_keepalive_interval"), "25");
}

TEST_F(DeviceTest, HandshakeRetriesThenGivesUp) {
  wire_.SetRule([](const MemoryNetwork::Datagram&) { return MemoryNetwork::Verdict::kDrop; });
  ASSERT_FALSE(a_.tun->Inject(IPv4(kIPA, kIPB, "lost")));
  ASSERT_TRUE(wire_.WaitCount(1, 1));
  // A retry every REKEY_TIMEOUT until REKEY_ATTEMPT_TIME has passed: 20
  // initiations in all, then silence.
  for (int i = 2; i <= 20; i++) {
    clock_.Advance(6s);
    ASSERT_TRUE(wire_.WaitCount(1, i)) << i;
  }
  clock_.Advance(6s);
  ASSERT_TRUE(a_.WaitLog("giving up"));
  // A fresh packet starts over, and gets through once the path works; the
  // packet given up on is gone.
  wire_.SetRule(nullptr);
  Packet again = IPv4(kIPA, kIPB, "again");
  ASSERT_FALSE(a_.tun->Inject(again));
  EXPECT_EQ(Next(b_), again);
  EXPECT_EQ(wire_.Count(1), 21);
}

// Batches of many parts both ways, so that the crypto helpers share them
// (whatever the machine), with two threads pre-empted at the worst moment:
// a producer in the middle of each hand-over, until the consumer is done
// with the batch if it already has it; and the thread that finishes a
// received batch's first part, until its last part is finished.
std::atomic<bool> last_part_done{false};

class DeviceManyPartsTest : public DeviceTest {
 protected:
  DeviceManyPartsTest() {
    batch_ = 128;
    DataPathTesting::always_help = true;
    DataPathTesting::pause = [](Handoff& to, Handoff::Slot& slot) { (void)to.Acquire(slot); };
    last_part_done = false;
    DataPathTesting::finishing = [](size_t from, size_t to, size_t total, bool before) {
      if (total <= 8) return;
      if (before && from == 0) {
        while (!last_part_done.exchange(false)) std::this_thread::yield();
      } else if (!before && to == total) {
        last_part_done = true;
      }
    };
  }
  ~DeviceManyPartsTest() override {
    DataPathTesting::always_help = false;
    DataPathTesting::pause = nullptr;
    DataPathTesting::finishing = nullptr;
  }

  // Holds n of a's data messages, then delivers them to b in one receive
  // batch as `arrange` orders them (each delivered datagram by its index);
  // gives the packets sent.
  std::vector<Packet> Batch(int round, int n,
                            const std::function<std::vector<MemoryNetwork::Datagram>(
                                const std::vector<MemoryNetwork::Datagram>&)>& arrange) {
    std::vector<Packet> pkts;
    std::vector<MemoryNetwork::Datagram> held;
    HoldSome(fmt::format("round {}", round), n, pkts, held);
    EXPECT_EQ(held.size(), size_t(n));
    EXPECT_TRUE(net_.DeliverAll(arrange(held)));
    return pkts;
  }
};

// Messages shuffled across the parts of one batch, some of them twice:
// each packet comes out once, and nothing after the last.
TEST_F(DeviceManyPartsTest, ReorderedAndDuplicatedAcrossPartsArriveOnce) {
  ASSERT_TRUE(Exchange(a_, b_, "handshake"));
  std::mt19937 rng(38);
  for (int round = 0; round < 20; round++) {
    auto pkts = Batch(round, 120, [&](const std::vector<MemoryNetwork::Datagram>& held) {
      auto out = held;
      std::shuffle(out.begin(), out.end(), rng);
      for (int i = 0; i < 8; i++) out.push_back(held[rng() % held.size()]);
      std::shuffle(out.begin(), out.end(), rng);
      return out;
    });
    std::multiset<Packet> want(pkts.begin(), pkts.end()), got;
    for (size_t i = 0; i < pkts.size(); i++) got.insert(Next(b_));
    ASSERT_EQ(got, want) << "round " << round;
    // b writes in the order received: what follows comes next.
    ASSERT_TRUE(Exchange(a_, b_, fmt::format("after round {}", round))) << round;
  }
}

// The endpoint follows the last authentic message of a batch, also when
// the batch's first part is finished after its last.
TEST_F(DeviceManyPartsTest, RoamsToTheLastSourceOfABatch) {
  ASSERT_TRUE(Exchange(a_, b_, "handshake"));
  for (int round = 0; round < 100; round++) {
    const std::string from = round % 2 ? "here" : "there", last = round % 2 ? "there" : "here";
    auto pkts = Batch(round, 120, [&](const std::vector<MemoryNetwork::Datagram>& held) {
      auto out = held;
      for (size_t i = 0; i < out.size(); i++) out[i].from = i + 8 < out.size() ? from : last;
      return out;
    });
    for (size_t i = 0; i < pkts.size(); i++) ASSERT_EQ(Next(b_), pkts[i]) << round << " " << i;
    ASSERT_EQ(Get(b_, "endpoint"), "mem:" + last) << "round " << round;
  }
}

// Reads of the TUN and the bind that first fail with queued errors, then
// reach the in-memory devices.
struct FailingReads {
  std::mutex mu;
  std::deque<base::Error> tun_errors, bind_errors;
  std::atomic<int> tun_reads{0}, bind_reads{0};

  base::Result<size_t> Next(std::deque<base::Error>& errors, std::atomic<int>& reads) {
    reads++;
    std::lock_guard lock(mu);
    if (errors.empty()) return 0;
    base::Error err = errors.front();
    errors.pop_front();
    return std::unexpected(err);
  }
};

class FailingTun final : public tun::Device {
 public:
  FailingTun(std::shared_ptr<tun::Device> inner, FailingReads* f)
      : inner_(std::move(inner)), f_(f) {}
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    if (auto r = f_->Next(f_->tun_errors, f_->tun_reads); !r) return r;
    return inner_->Read(bufs, sizes, offset);
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return inner_->Write(bufs, offset);
  }
  std::optional<tun::Event> NextEvent() override { return inner_->NextEvent(); }
  base::Result<std::string> Name() const override { return inner_->Name(); }
  base::Result<int> MTU() const override { return inner_->MTU(); }
  size_t BatchSize() const override { return inner_->BatchSize(); }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<tun::Device> inner_;
  FailingReads* f_;
};

class FailingBind final : public WrappedBind {
 public:
  FailingBind(std::shared_ptr<Bind> inner, FailingReads* f)
      : WrappedBind(std::move(inner)), f_(f) {}
  base::Result<Opened> Open(uint16_t port) override {
    auto opened = inner_->Open(port);
    if (!opened) return opened;
    for (auto& recv : opened->receivers) {
      recv = [this, recv](auto bufs, auto sizes, auto eps) -> base::Result<size_t> {
        if (auto r = f_->Next(f_->bind_errors, f_->bind_reads); !r) return r;
        return recv(bufs, sizes, eps);
      };
    }
    return opened;
  }

 private:
  FailingReads* f_;
};

// An error that lasts closes the device and says why; a passing one is
// retried, at once and then after a growing delay on the device's clock.
TEST(DeviceReadErrors, LastingOnesCloseTheDevicePassingOnesBackOff) {
  struct Case {
    const char* name;
    bool tun;  // else the bind
    int code;
    bool lasting;
  };
  const Case cases[] = {
      {"TUN device gone", true, EBADFD, true},
      {"socket gone", false, EBADF, true},
      {"TUN short of buffers", true, ENOBUFS, false},
      {"receive interrupted", false, EINTR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    MemoryNetwork net;
    FailingReads f;
    auto mem_tun = std::make_shared<tun::MemoryDevice>();
    Device dev(std::make_shared<FailingTun>(mem_tun, &f),
               std::make_shared<FailingBind>(net.NewBind("a"), &f), Logger{}, clock);
    ASSERT_FALSE(dev.IpcSet(fmt::format("private_key={}\n", keys::NewPrivateKey()->Hex())));
    ASSERT_FALSE(dev.Up());
    auto& reads = c.tun ? f.tun_reads : f.bind_reads;
    // Once the loop waits in its first read, queue the errors and wake it
    // with a packet: its next reads fail.
    ASSERT_TRUE(WaitFor([&] { return reads.load() == 1; }));
    {
      std::lock_guard lock(f.mu);
      auto& errors = c.tun ? f.tun_errors : f.bind_errors;
      for (int i = 0; i < (c.lasting ? 1 : 3); i++) {
        errors.push_back(base::Errno("read", "x", c.code));
      }
    }
    if (c.tun) {
      ASSERT_FALSE(mem_tun->Inject(IPv4(kIPA, kIPB, "wake")));
    } else {
      ASSERT_TRUE(net.Deliver({"x", "a", {}}));
    }
    if (c.lasting) {
      ASSERT_TRUE(dev.Done().Wait(5s));
      EXPECT_EQ(base::ErrnoOf(dev.Done().Err()), c.code) << dev.Done().Err();
      EXPECT_EQ(reads.load(), 2);
      EXPECT_TRUE(base::Is(mem_tun->Inject(IPv4(kIPA, kIPB, "late")), tun::ErrClosed));
      EXPECT_TRUE(dev.Up());
      continue;
    }
    // The first failure is retried at once, the second after a wait on the
    // clock (beside the timer loop's), each step of the clock lets one more
    // read through, and the device stays.
    auto parked_after = [&](int n) {
      return WaitFor([&] { return reads.load() == n && clock.Waiters() == 2; });
    };
    ASSERT_TRUE(parked_after(3));
    clock.Advance(10ms);
    ASSERT_TRUE(parked_after(4));
    clock.Advance(1s);
    ASSERT_TRUE(WaitFor([&] { return reads.load() == 5; }));
    EXPECT_FALSE(dev.Done().Done());
  }
}

// A bind that shares its socket with STUN sorts packets by the magic cookie
// in bytes 4 to 8, where our messages carry our index: an index with those
// bytes is never handed out.
TEST(DeviceIndex, NeverTheSTUNCookie) {
  base::FakeClock clock;
  MemoryNetwork net;
  DeviceCore core(std::make_shared<tun::MemoryDevice>(), net.NewBind("a"), Logger{}, clock);
  const std::array<uint8_t, 4> draws[] = {{0x21, 0x12, 0xa4, 0x42}, {0, 0, 0, 0}, {1, 2, 3, 4}};
  size_t next = 0;
  core.index_random = [&](std::span<uint8_t> out) {
    std::copy(draws[next].begin(), draws[next].end(), out.begin());
    next++;
  };
  uint8_t wire[4];
  Store32(wire, core.NewIndex(nullptr));
  EXPECT_EQ(std::vector<uint8_t>(wire, wire + 4), std::vector<uint8_t>({1, 2, 3, 4}));
  core.Close();
}

}  // namespace
}  // namespace zarkel::wg
