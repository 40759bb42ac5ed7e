// Tunnel throughput of the engine, for bench/engine/run.
//
//   engine-bench userspace SECONDS
//       Two engines in this process, each over a userspace network, joined
//       by the standard bind on loopback; one TCP stream through them for
//       SECONDS. Prints "userspace: <Mbit/s>".
//   engine-bench system IFNAME KEY PEER_PUB PORT LOCAL_IP PEER_IP PEER_ENDPOINT
//       One engine over a system TUN device named IFNAME (MTU 1420) and the
//       standard bind on PORT, with the peer (base64 keys) at PEER_ENDPOINT
//       ("a.b.c.d:port") owning PEER_IP. Prints "interface <name>", then
//       runs until SIGTERM or SIGINT.
//
// In both modes the device sits behind the sharing layer, as in the
// service.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/base/net.h"
#include "internal/engine/engine.h"
#include "internal/engine/shared_tun.h"
#include "internal/netstack/netstack.h"
#include "internal/wg/bind_std.h"

using namespace zarkel;
using namespace std::chrono_literals;

namespace {

// The standard bind on a port fixed in advance, so each side can name the
// other's endpoint before either is up.
class FixedPortBind final : public wg::Bind {
 public:
  explicit FixedPortBind(uint16_t port) : port_(port) {}
  base::Result<Opened> Open(uint16_t) override { return inner_.Open(port_); }
  base::Error Close() override { return inner_.Close(); }
  base::Error SetMark(uint32_t mark) override { return inner_.SetMark(mark); }
  base::Error Send(std::span<const std::span<const uint8_t>> packets,
                   const wg::EndpointPtr& ep) override {
    return inner_.Send(packets, ep);
  }
  base::Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return inner_.ParseEndpoint(text);
  }
  size_t BatchSize() const override { return inner_.BatchSize(); }

 private:
  wg::StdBind inner_;
  uint16_t port_;
};

// Keepalive off: a keepalive at start-up would make both sides initiate at
// once, and crossed initiations wait for the rekey time-out.
constexpr base::Duration kNoKeepalive = 500ms;

int Fail(const base::Error& err) {
  std::fprintf(stderr, "engine-bench: %s\n", err.Message().c_str());
  return 1;
}

// The device as the service hands it to the engine: behind the sharing
// layer of the /24 around `local`.
base::Result<std::shared_ptr<engine::SharedTUN>> Shared(std::shared_ptr<tun::Device> device,
                                                        base::Addr local) {
  return engine::NewSharedTUN(std::move(device), local, base::Prefix(local, 24).Masked(), 1420,
                              base::Logf{});
}

int Userspace(int seconds) {
  struct Side {
    keys::PrivateKey key;
    engine::NetstackTUN tun;
    std::unique_ptr<engine::Engine> eng;
  };
  Side sides[2];
  const char* ips[2] = {"10.30.0.1", "10.30.0.2"};
  const uint16_t ports[2] = {51201, 51202};
  for (int i = 0; i < 2; i++) {
    auto k = keys::NewPrivateKey();
    if (!k) return Fail(k.error());
    sides[i].key = *k;
    auto t = engine::NewNetstackTUN(*base::ParseAddr(ips[i]), 1420);
    if (!t) return Fail(t.error());
    sides[i].tun = *t;
    auto shared = Shared(t->device, *base::ParseAddr(ips[i]));
    if (!shared) return Fail(shared.error());
    auto e = engine::Engine::New(*k, std::make_shared<FixedPortBind>(ports[i]), *shared, false);
    if (!e) return Fail(e.error());
    sides[i].eng = std::move(*e);
    if (auto err = sides[i].eng->Up()) return Fail(err);
  }
  for (int i = 0; i < 2; i++) {
    int j = 1 - i;
    if (auto err = sides[i].eng->SetUplink(sides[j].key.Public(), "", *base::ParseAddr("127.0.0.1"),
                                           ports[j], kNoKeepalive,
                                           {base::Prefix(*base::ParseAddr(ips[j]), 32)}))
      return Fail(err);
  }
  auto ln = sides[1].tun.net->ListenTCP("10.30.0.2:5201");
  if (!ln) return Fail(ln.error());
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    base::UniqueFD conn(*c);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::read(conn.Get(), buf.data(), buf.size());
      if (n <= 0) return;
      received.fetch_add(static_cast<uint64_t>(n));
    }
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto conn = sides[0].tun.net->DialTCP(ctx, "10.30.0.2:5201");
  if (!conn) {
    (*ln)->Close();
    reader.join();
    return Fail(conn.error());
  }
  std::string chunk(256 * 1024, 'x');
  // One second of warm-up, as iperf3 -O 1 omits it.
  auto start = std::chrono::steady_clock::now();
  auto measure_from = start + 1s, end = measure_from + std::chrono::seconds(seconds);
  uint64_t base_bytes = 0;
  bool measuring = false;
  auto t0 = measure_from;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (!measuring && now >= measure_from) {
      measuring = true;
      base_bytes = received.load();
      t0 = now;
    }
    if (now >= end) break;
    if (base::WriteAll(conn->Get(), chunk) != 0) return Fail(base::NewError("write failed"));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double mbit = static_cast<double>(received.load() - base_bytes) * 8 / secs / 1e6;
  ::shutdown(conn->Get(), SHUT_RDWR);
  reader.join();
  std::printf("userspace: %.0f\n", mbit);
  for (auto& s : sides) {
    s.eng->Close();
    s.tun.net->Close();
  }
  return 0;
}

int System(char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto key = keys::ParsePrivateKey(argv[3]);
  if (!key) return Fail(key.error());
  auto peer = keys::ParsePublicKey(argv[4]);
  if (!peer) return Fail(peer.error());
  int port = std::atoi(argv[5]);
  auto local_ip = base::ParseAddr(argv[6]);
  if (!local_ip) return Fail(local_ip.error());
  auto peer_ip = base::ParseAddr(argv[7]);
  if (!peer_ip) return Fail(peer_ip.error());
  auto hp = base::SplitHostPort(argv[8]);
  if (!hp) return Fail(hp.error());
  auto ep = base::ParseAddr(hp->first);
  if (!ep) return Fail(ep.error());

  auto t = engine::NewSystemTUN(argv[2], 1420);
  if (!t) return Fail(t.error());
  auto shared = Shared(t->device, *local_ip);
  if (!shared) return Fail(shared.error());
  auto e = engine::Engine::New(*key, std::make_shared<FixedPortBind>(static_cast<uint16_t>(port)),
                               *shared, false);
  if (!e) return Fail(e.error());
  if (auto err = (*e)->Up()) return Fail(err);
  if (auto err =
          (*e)->SetUplink(*peer, "", *ep, hp->second, kNoKeepalive, {base::Prefix(*peer_ip, 32)}))
    return Fail(err);
  std::printf("interface %s\n", t->name.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*e)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "userspace") return Userspace(std::atoi(argv[2]));
  if (argc == 9 && std::string_view(argv[1]) == "system") return System(argv);
  std::fprintf(
      stderr,
      "usage: engine-bench userspace SECONDS\n"
      "       engine-bench system IFNAME KEY PEER_PUB PORT LOCAL_IP PEER_IP PEER_ENDPOINT\n");
  return 2;
}
