// The configuration text: what set takes, what get gives back, and that a
// bad text changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/keys/keys.h"
#include "internal/tun/memory.h"
#include "internal/wg/device.h"
#include "internal/wg/crypto.h"
#include "internal/wg/memory_bind.h"
#include "testing/freed_secrets.h"

namespace zarkel::wg {
namespace {

// A device on an in-memory tunnel and network with a fake clock, plus fresh random keys for each
// test. IpcSet returns an error that converts to true on failure, so ASSERT_FALSE around it means
// the text was accepted.
class IpcTest : public ::testing::Test {
 protected:
  IpcTest() : dev_(std::make_shared<tun::MemoryDevice>(), net_.NewBind("self"), Logger{}, clock_) {}

  std::string Get() {
    auto text = dev_.IpcGet();
    // Does not end the test on failure, which is why the next line falls back to an empty string
    // instead of reading a missing value.
    EXPECT_TRUE(text) << text.error();
    return text ? *text : "";
  }

  static std::string Pub(const keys::PrivateKey& k) { return k.Public().Hex(); }

  // The device is built from the clock and the network, so both are declared before it: they are
  // constructed first and destroyed last.
  base::FakeClock clock_;
  MemoryNetwork net_;
  Device dev_;
  keys::PrivateKey self_ = *keys::NewPrivateKey();
  keys::PrivateKey p1_ = *keys::NewPrivateKey();
  keys::PrivateKey p2_ = *keys::NewPrivateKey();
  keys::PrivateKey psk_ = *keys::NewPrivateKey();
};

TEST_F(IpcTest, SetThenGetRoundTrip) {
  ASSERT_FALSE(dev_.IpcSet(fmt::format(
      "private_key={}\nlisten_port=51820\nfwmark=7\n"
      "public_key={}\npreshared_key={}\nendpoint=mem:one\npersistent_keepalive_interval=25\n"
      "allowed_ip=10.0.0.7/24\nallowed_ip=fd00::1/128\n"
      "public_key={}\nprotocol_version=1\nallowed_ip=10.1.0.0/16\n",
      self_.Hex(), Pub(p1_), psk_.Hex(), Pub(p2_))));
  // What the second peer, which was given no preshared key, shows for it.
  const std::string zero(64, '0');
  EXPECT_EQ(Get(), fmt::format("private_key={}\nlisten_port=51820\nfwmark=7\n"
                               "public_key={}\npreshared_key={}\nprotocol_version=1\n"
                               "endpoint=mem:one\nlast_handshake_time_sec=0\n"
                               "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                               "persistent_keepalive_interval=25\n"
                               "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::1/128\n"
                               "public_key={}\npreshared_key={}\nprotocol_version=1\n"
                               "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                               "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                               "allowed_ip=10.1.0.0/16\n",
                               self_.Hex(), Pub(p1_), psk_.Hex(), Pub(p2_), zero));
}

// No identity and no peers, and a listen port or mark of 0 is left out, so no line remains.
TEST_F(IpcTest, EmptyDeviceGetsEmptyText) { EXPECT_EQ(Get(), ""); }

TEST_F(IpcTest, BadTextsChangeNothing) {
  ASSERT_FALSE(
      dev_.IpcSet(fmt::format("private_key={}\nlisten_port=1000\npublic_key={}\n"
                              "allowed_ip=10.0.0.1/32\n",
                              self_.Hex(), Pub(p1_))));
  // The starting state has a key, a port and a peer with a prefix, so a text applied even in part
  // would show up as a difference.
  const std::string before = Get();
  const std::string p2 = Pub(p2_);
  // The numbers sit just past their limits: 65536 for a 16-bit port, 4294967296 for a 32-bit mark.
  // p2 is not on the device yet, so applying a section before its bad line would add a visible
  // peer. A device key after public_key is refused too, as the listen_port=1 case shows.
  struct {
    std::string text;
    std::string error;  // part of the message
  } cases[] = {
      {"private_key=abc\n", "private_key"},
      {"private_key=" + std::string(64, 'g') + "\n", "private_key"},
      {"listen_port=65536\n", "listen_port"},
      {"listen_port=-1\n", "listen_port"},
      {"listen_port=\n", "listen_port"},
      {"fwmark=4294967296\n", "fwmark"},
      {"replace_peers=false\n", "replace_peers"},
      {"no_such_key=1\n", "no_such_key"},
      {"listen_port\n", "key=value"},
      {"endpoint=mem:x\n", "endpoint"},  // a peer key before any public_key
      {"public_key=" + p2 + "\nallowed_ip=10.0.0.0/33\n", "allowed_ip"},
      {"public_key=" + p2 + "\nallowed_ip=10.0.0.0\n", "allowed_ip"},
      {"public_key=" + p2 + "\nendpoint=192.0.2.1:51820\n", "endpoint"},
      {"public_key=" + p2 + "\npersistent_keepalive_interval=70000\n", "persistent_keepalive"},
      {"public_key=" + p2 + "\nprotocol_version=2\n", "protocol_version"},
      {"public_key=" + p2 + "\nremove=yes\n", "remove"},
      {"public_key=" + p2 + "\nlisten_port=1\n", "listen_port"},
      // Good lines first, the bad one last: none of it is applied.
      {"listen_port=2000\nreplace_peers=true\npublic_key=" + p2 +
           "\nallowed_ip=10.9.0.0/16\npreshared_key=zz\n",
       "line 5"},
  };
  // Each message must name the key or line at fault, and the configuration must read the same
  // after every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::Error err = dev_.IpcSet(c.text);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    EXPECT_EQ(Get(), before);
  }
}

// Each step starts from the peers and prefixes left by the one before, so the steps cannot be
// reordered on their own.
TEST_F(IpcTest, PeerUpdates) {
  const std::string p1 = Pub(p1_), p2 = Pub(p2_);
  ASSERT_FALSE(
      dev_.IpcSet(fmt::format("private_key={}\npublic_key={}\nallowed_ip=10.0.0.1/32\n"
                              "allowed_ip=10.0.0.2/32\n",
                              self_.Hex(), p1)));
  auto peers = [&] {
    std::vector<std::string> out;
    std::string text = Get();
    // "public_key=" is 11 characters long and 64 hex digits follow it. The at++ steps past the
    // current match so that the next search finds the next peer.
    for (size_t at = 0; (at = text.find("public_key=", at)) != std::string::npos; at++) {
      out.push_back(text.substr(at + 11, 64));
    }
    return out;
  };
  auto has = [&](std::string_view line) { return Get().find(line) != std::string::npos; };

  // update_only leaves unknown peers out; our own key is never a peer.
  ASSERT_FALSE(dev_.IpcSet(fmt::format("public_key={}\nupdate_only=true\n", p2)));
  ASSERT_FALSE(dev_.IpcSet(fmt::format("public_key={}\n", Pub(self_))));
  EXPECT_EQ(peers(), std::vector<std::string>{p1});

  // Allowed IPs add up unless replaced; an address moves to its new owner.
  ASSERT_FALSE(dev_.IpcSet(fmt::format("public_key={}\nallowed_ip=10.0.0.2/32\n", p2)));
  EXPECT_EQ(peers(), (std::vector<std::string>{p1, p2}));
  std::string text = Get();
  // First and last match are the same, so the prefix is listed once; it also stands after p2, the
  // last peer in the output, so it has left p1.
  EXPECT_EQ(text.find("allowed_ip=10.0.0.2/32"), text.rfind("allowed_ip=10.0.0.2/32"));
  EXPECT_GT(text.find("allowed_ip=10.0.0.2/32"), text.find(p2));
  ASSERT_FALSE(dev_.IpcSet(
      fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip=fd00::/64\n", p1)));
  EXPECT_FALSE(has("10.0.0.1/32"));
  EXPECT_TRUE(has("fd00::/64"));

  // Keepalive off again, then removal, then replace_peers.
  ASSERT_FALSE(dev_.IpcSet(fmt::format("public_key={}\npersistent_keepalive_interval=5\n", p1)));
  EXPECT_TRUE(has("persistent_keepalive_interval=5"));
  ASSERT_FALSE(dev_.IpcSet(fmt::format("public_key={}\nremove=true\n", p1)));
  EXPECT_EQ(peers(), std::vector<std::string>{p2});
  // Removing a peer takes its prefixes out as well.
  EXPECT_FALSE(has("fd00::/64"));
  // The old peers are dropped before the sections are applied, so p1, named in the same text,
  // stays while p2 goes.
  ASSERT_FALSE(dev_.IpcSet(fmt::format("replace_peers=true\npublic_key={}\n", p1)));
  EXPECT_EQ(peers(), std::vector<std::string>{p1});

  // Taking a peer's private key as ours drops that peer.
  ASSERT_FALSE(dev_.IpcSet(fmt::format("private_key={}\n", p1_.Hex())));
  EXPECT_TRUE(peers().empty());
}

TEST_F(IpcTest, ListenPortIsTheBindsOnceUp) {
  ASSERT_FALSE(dev_.IpcSet(fmt::format("private_key={}\n", self_.Hex())));
  // Before Up the port is still 0, which IpcGet does not write.
  EXPECT_EQ(Get().find("listen_port"), std::string::npos);
  ASSERT_FALSE(dev_.Up());
  // The memory bind picks 51820 when asked for any port.
  EXPECT_NE(Get().find("listen_port=51820\n"), std::string::npos);
  // Changing the port on a running device reopens the bind, and the memory bind reports the
  // requested port back.
  ASSERT_FALSE(dev_.IpcSet("listen_port=4000\n"));
  EXPECT_NE(Get().find("listen_port=4000\n"), std::string::npos);
  ASSERT_FALSE(dev_.Down());
  dev_.Close();
  // True means an error here: a closed device refuses to come up again.
  EXPECT_TRUE(dev_.Up());
}

// Setting and getting the configuration leaves no key, as bytes or as hex
// text, in memory given back to the heap.
TEST(IpcSecrets, NoFreedMemoryHoldsAKey) {
  base::FakeClock clock;
  MemoryNetwork net;
  // Held by pointer so that the test can destroy the device while freed memory is still being
  // watched.
  auto dev = std::make_unique<Device>(std::make_shared<tun::MemoryDevice>(), net.NewBind("self"),
                                      Logger{}, clock);
  keys::PrivateKey own = *keys::NewPrivateKey();
  const Key psk = NewPrivate();
  std::vector<std::string> peers;
  // Each peer takes about 300 bytes in the output, so twenty need some 6000 and outgrow the 4096
  // IpcGet reserves. That makes Append move the text to a larger buffer, the case where an unwiped
  // old one would be noticed.
  for (int i = 0; i < 20; i++) peers.push_back(keys::NewPrivateKey()->Public().Hex());
  // The test's own copies of the keys are written in place into buffers
  // made large enough at once: a copy the test itself freed unwiped would
  // come back in a block the device allocates and frees later.
  std::string psk_hex;
  psk_hex.reserve(2 * kKeySize);
  for (uint8_t b : psk) fmt::format_to(std::back_inserter(psk_hex), "{:02x}", b);
  std::string text;
  text.reserve(8192);
  const std::string own_hex = own.Hex();
  fmt::format_to(std::back_inserter(text), "private_key={}\n", own_hex);
  for (const auto& p : peers) {
    fmt::format_to(std::back_inserter(text), "public_key={}\npreshared_key={}\nallowed_ip=10.0.{}.0/24\n",
                   p, psk_hex, &p - peers.data());
  }
  // Each key is looked for in both forms, as raw bytes and as hex.
  std::vector<std::string> secrets = {own_hex,
                                            std::string(own.Bytes().begin(), own.Bytes().end()),
                                            std::string(psk.begin(), psk.end()), psk_hex};
  {
    zarkel::testing::FreedSecrets watch(std::move(secrets));
    ASSERT_FALSE(dev->IpcSet(text));
    {
      auto got = dev->IpcGet();
      ASSERT_TRUE(got);
      // Shows that the key really was in the output, so finding nothing in freed memory means
      // something.
      EXPECT_NE(got->find(psk_hex), std::string::npos);
      // The caller owns this text and its buffer is freed at the end of the block, so it has to be
      // wiped here or the watch would find it.
      Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got->data()), got->size()));
    }
    // Destroyed before the count is read, so the keys held by the device and its peers are checked
    // too.
    dev.reset();
    EXPECT_EQ(watch.Found(), 0);
  }
  Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
}

}  // namespace
}  // namespace zarkel::wg
