// Userspace mode: engines over userspace networks, joined by the in-memory
// bind; connections are plain descriptors on both ends.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "internal/engine/engine.h"
#include "internal/engine/testbind.h"
#include "internal/netstack/netstack.h"

namespace zarkel::engine {
namespace {

using namespace std::chrono_literals;

// One end of the tunnel. Members are destroyed in reverse order, so the engine goes before the tun
// whose device it was given.
struct Node {
  uint32_t id;
  std::string ip;
  keys::PrivateKey key = *keys::NewPrivateKey();
  NetstackTUN tun;
  std::unique_ptr<Engine> eng;

  // What the other end is told about this node: the 32-bit prefix covers its own address and
  // nothing else.
  Peer AsPeer() const {
    return Peer{id, key.Public(), {base::Prefix(*base::ParseAddr(ip), 32)}, 500ms};
  }
};

// A deterministic byte stream both ends can produce.
struct Stream {
  // Must not start at zero: shifts and XORs of zero stay zero.
  uint32_t x = 2463534242u;
  // The state moves one step per byte, so the bytes don't depend on how they are cut: two calls
  // for 10 and 20 bytes give what one call for 30 gives.
  void Fill(std::span<uint8_t> out) {
    for (auto& b : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
  }
};

class UserspaceTest : public ::testing::Test {
 protected:
  void Start(Node& n) {
    auto t = NewNetstackTUN(*base::ParseAddr(n.ip), 1420);
    ASSERT_TRUE(t) << t.error();
    n.tun = *t;
    auto e = Engine::New(n.key, testing::NewNodeBind(net_, n.id), n.tun.device, false);
    ASSERT_TRUE(e) << e.error();
    // Stored before Up, so TearDown closes the engine even when Up fails.
    n.eng = std::move(*e);
    ASSERT_FALSE(n.eng->Up());
  }
  // Runs after a failed Start too, hence the null checks.
  void TearDown() override {
    for (Node* n : {&a_, &b_}) {
      if (n->eng) n->eng->Close();
      if (n->tun.net) n->tun.net->Close();
    }
  }

  wg::MemoryNetwork net_;
  Node a_{1, "100.64.0.1"}, b_{2, "100.64.0.2"};
};

TEST_F(UserspaceTest, HundredMegabytesIntactWhileAnotherStackGoes) {
  Start(a_);
  Start(b_);
  ASSERT_FALSE(b_.eng->SetPeers({a_.AsPeer()}));
  ASSERT_FALSE(a_.eng->SetPeers({b_.AsPeer()}));

  auto ln = b_.tun.net->ListenTCP("100.64.0.2:8080");
  ASSERT_TRUE(ln) << ln.error();
  // Another userspace network with a live listener, to be torn down mid-transfer.
  auto other = NewNetstackTUN(*base::ParseAddr("100.64.0.3"), 1280);
  ASSERT_TRUE(other) << other.error();
  auto other_ln = other->net->ListenTCP("100.64.0.3:8080");
  ASSERT_TRUE(other_ln) << other_ln.error();
  auto close_other_ln = [&] { (*other_ln)->Close(); };

  constexpr size_t kTotal = 100u << 20;
  size_t received = 0;
  bool intact = true;
  // The cancel hook reads this while the reader writes it; -1 means there is no connection to shut
  // down.
  std::atomic<int> accepted{-1};
  std::jthread reader([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c) << c.error();
    base::UniqueFD conn(*c);
    accepted = conn.Get();
    Stream want;
    std::vector<uint8_t> buf(256 * 1024), expect(buf.size());
    for (;;) {
      ssize_t n = ::read(conn.Get(), buf.data(), buf.size());
      if (n <= 0) break;
      want.Fill(std::span(expect).first(static_cast<size_t>(n)));
      if (!std::equal(buf.begin(), buf.begin() + n, expect.begin())) intact = false;
      received += static_cast<size_t>(n);
    }
    accepted = -1;
  });

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  auto conn = a_.tun.net->DialTCP(ctx, "100.64.0.2:8080");
  // Returning from here destroys reader, which joins, so a reader left waiting in Accept would
  // block the test.
  if (!conn) {
    (*ln)->Close();  // wakes the reader's Accept
    FAIL() << conn.error();
  }
  // The deadline ends both ends, so a stalled transfer fails instead of hanging.
  auto hook = ctx.OnCancel([&, fd = conn->Get()] {
    ::shutdown(fd, SHUT_RDWR);
    if (int r = accepted.load(); r >= 0) ::shutdown(r, SHUT_RDWR);
  });
  Stream gen;
  std::vector<uint8_t> chunk(256 * 1024);
  for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
    // 100 MiB is 400 chunks of 256 KiB, so this holds once, after 100 chunks. The equality needs a
    // total whose quarter is a multiple of the chunk size.
    if (sent == kTotal / 4) {
      close_other_ln();
      other->net->Close();
      (void)other->device->Close();
    }
    gen.Fill(chunk);
    std::string_view bytes(reinterpret_cast<char*>(chunk.data()), chunk.size());
    if (base::WriteAll(conn->Get(), bytes) != 0) {
      ADD_FAILURE() << "write failed after " << sent << " bytes";
      break;
    }
  }
  ::shutdown(conn->Get(), SHUT_WR);
  // SHUT_WR has ended the stream, so the reader's loop finishes; after the join its plain
  // variables can be read here.
  reader.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
}

}  // namespace
}  // namespace zarkel::engine
