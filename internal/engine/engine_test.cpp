#include "internal/engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/engine/testbind.h"
#include "internal/netstack/netstack.h"
#include "internal/tun/memory.h"
#include "internal/wg/bind_std.h"
#include "testing/freed_secrets.h"

namespace zarkel::engine {
namespace {

using namespace std::chrono_literals;
using testing::UDPPacket;

struct Node {
  uint32_t id;
  std::array<uint8_t, 4> ip;
  keys::PrivateKey key = *keys::NewPrivateKey();
  std::shared_ptr<tun::MemoryDevice> tun = std::make_shared<tun::MemoryDevice>();
  std::unique_ptr<Engine> eng;

  Peer AsPeer() const {
    // Keepalive off (under a second): a keepalive would start handshakes from
    // both sides at once, and crossed initiations wait for the rekey time-out.
    return Peer{id, key.Public(), {base::Prefix(base::Addr::V4(ip), 32)}, 500ms};
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void Start(Node& n) {
    auto e = Engine::New(n.key, testing::NewNodeBind(net_, n.id), n.tun, false);
    ASSERT_TRUE(e) << e.error();
    n.eng = std::move(*e);
    ASSERT_FALSE(n.eng->Up());
  }

  // A datagram from `from` to `to` through the tunnel arrives intact.
  void Send(Node& from, Node& to, std::string_view payload) {
    auto pkt = UDPPacket(from.ip, to.ip, 1000, 2000, payload);
    ASSERT_FALSE(from.tun->Inject(pkt));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto got = to.tun->TakeWritten(ctx);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, pkt);
  }

  wg::MemoryNetwork net_;
  Node a_{1, {10, 9, 0, 1}}, b_{2, {10, 9, 0, 2}}, c_{3, {10, 9, 0, 3}};
};

TEST_F(EngineTest, ZeroKeyCreatesNothing) {
  auto tun = std::make_shared<tun::MemoryDevice>();
  auto e = Engine::New(keys::PrivateKey(), testing::NewNodeBind(net_, 9), tun, true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "engine: private key required");
  EXPECT_FALSE(tun->Inject(std::vector<uint8_t>(20)));  // not closed
}

TEST_F(EngineTest, HandshakeDataAndStatus) {
  Start(a_);
  Start(b_);
  auto empty = a_.eng->Status();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  ASSERT_FALSE(b_.eng->SetPeers({a_.AsPeer()}));
  ASSERT_FALSE(a_.eng->SetPeers({b_.AsPeer()}));
  Send(a_, b_, "hello");
  Send(b_, a_, "back");
  auto st = a_.eng->Status();
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->size(), 1u);
  const auto& pb = st->at(b_.key.Public());
  EXPECT_EQ(pb.Endpoint, "node:2");
  EXPECT_FALSE(pb.LastHandshake.IsZero());
  EXPECT_GT(pb.RxBytes, 0u);
  EXPECT_GT(pb.TxBytes, 0u);
  a_.eng->Close();
  a_.eng->Close();
}

TEST_F(EngineTest, SetPeersKeepsUnchangedSessions) {
  std::atomic<int> initiations_a_to_b{0};
  net_.SetFilter([&](const wg::MemoryNetwork::Datagram& d) {
    if (d.from == "n1" && d.to == "n2" && !d.data.empty() && d.data[0] == 1) initiations_a_to_b++;
    return wg::MemoryNetwork::Verdict::kDeliver;
  });
  Start(a_);
  Start(b_);
  Start(c_);
  ASSERT_FALSE(b_.eng->SetPeers({a_.AsPeer()}));
  ASSERT_FALSE(c_.eng->SetPeers({a_.AsPeer()}));
  ASSERT_FALSE(a_.eng->SetPeers({b_.AsPeer(), c_.AsPeer()}));
  Send(a_, b_, "one");
  Send(a_, c_, "one");
  const int before = initiations_a_to_b.load();
  auto st = a_.eng->Status();
  ASSERT_TRUE(st);
  const auto handshake = st->at(b_.key.Public()).LastHandshake;
  ASSERT_FALSE(handshake.IsZero());

  // C moves (as a peer behind a changing NAT does at every poll), B does not.
  Peer moved = c_.AsPeer();
  moved.NodeID = 33;
  ASSERT_FALSE(a_.eng->SetPeers({b_.AsPeer(), moved}));
  Send(a_, b_, "two");
  Send(b_, a_, "two back");
  EXPECT_EQ(initiations_a_to_b.load(), before);
  st = a_.eng->Status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->at(b_.key.Public()).LastHandshake, handshake);
  EXPECT_EQ(st->at(c_.key.Public()).Endpoint, "node:33");

  // C leaves: it is gone, B's session still stands.
  ASSERT_FALSE(a_.eng->SetPeers({b_.AsPeer()}));
  st = a_.eng->Status();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->contains(c_.key.Public()));
  Send(a_, b_, "three");
  EXPECT_EQ(initiations_a_to_b.load(), before);

  // An empty list removes every peer.
  ASSERT_FALSE(a_.eng->SetPeers({}));
  st = a_.eng->Status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->empty());
}

TEST_F(EngineTest, RefusedTextsKeepTheirContext) {
  Start(a_);
  Peer bad = b_.AsPeer();
  bad.AllowedIPs = {base::Prefix()};
  auto err = a_.eng->SetPeers({bad});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("engine: set peers: ")) << err;
  // Nothing was applied, so the next list is written whole.
  ASSERT_FALSE(a_.eng->SetPeers({b_.AsPeer()}));
  auto st = a_.eng->Status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size(), 1u);

  // The mesh bind takes no address endpoints.
  err = a_.eng->SetUplink(b_.key.Public(), "", *base::ParseAddr("192.0.2.1"), 51820, 0s, {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("engine: set uplink: ")) << err;
}

// The private key and an uplink's preshared key leave no copy, as bytes or
// as text, in memory the engine gives back to the heap: not when it is
// made, not when the uplink is set (with enough allowed IPs that the text
// grows), not when the status is read, not when it is closed.
TEST(EngineSecrets, NoFreedMemoryHoldsAKey) {
  const keys::PrivateKey key = *keys::NewPrivateKey();
  const std::string own_hex = key.Hex();
  const std::string psk = keys::NewPrivateKey()->Hex();
  const keys::PublicKey server = keys::NewPrivateKey()->Public();
  std::vector<base::Prefix> allowed;
  for (uint8_t i = 0; i < 40; i++) allowed.push_back(base::Prefix(base::Addr::V4({10, i, 0, 0}), 16));
  std::vector<std::string> secrets = {own_hex,
                                      std::string(key.Bytes().begin(), key.Bytes().end()), psk};
  zarkel::testing::FreedSecrets watch(std::move(secrets));
  {
    auto eng = Engine::New(key, std::make_shared<wg::StdBind>(),
                           std::make_shared<tun::MemoryDevice>(), false);
    ASSERT_TRUE(eng) << eng.error();
    ASSERT_FALSE((*eng)->SetUplink(server, psk, *base::ParseAddr("127.0.0.1"), 51820, 25s, allowed));
    auto st = (*eng)->Status();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->size(), 1u);
  }
  EXPECT_EQ(watch.Found(), 0);
}

TEST(NewTUN, ZeroOrNegativeMTUMeans1280) {
  // The userspace network is the one TUN here that needs no privileges.
  for (int mtu : {0, -5}) {
    auto t = NewNetstackTUN(*base::ParseAddr("100.64.0.1"), mtu);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t->device->MTU(), 1280);
    t->net->Close();
    (void)t->device->Close();
  }
}

}  // namespace
}  // namespace zarkel::engine
