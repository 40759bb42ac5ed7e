// Stack::New, and the check that promiscuous termination works with the
// lwIP this process runs: a connection request to an outside address must be
// answered from that address.
#include "internal/netstack/selftest.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/netstack/platform.h"
#include "internal/netstack/stack.h"

namespace zarkel::netstack {
namespace {

base::Error RunSelfTest() {
  constexpr uint32_t kPeer = 0xc0000202;     // 192.0.2.2
  constexpr uint32_t kOutside = 0xc6336407;  // 198.51.100.7
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> sent;
  std::optional<Flow> offered;
  base::UniqueFD far;

  Options o;
  o.addresses = {base::Addr::V4({192, 0, 2, 1})};
  o.promiscuous = true;
  o.tcp = [&](const Flow& f) -> base::Result<base::UniqueFD> {
    base::UniqueFD near, other;
    if (auto err = SocketPair(SOCK_STREAM, near, other)) return std::unexpected(err);
    std::lock_guard l(mu);
    offered = f;
    far = std::move(other);
    return near;
  };
  auto s = LwipStack::Create(std::move(o));
  if (!s) return s.error();
  (*s)->SetOutput([&](std::span<const uint8_t> p) {
    std::lock_guard l(mu);
    sent.emplace_back(p.begin(), p.end());
    cv.notify_all();
  });
  (*s)->Inject(
      TCPSegment(htonl(kPeer), htons(40000), htonl(kOutside), htons(80), 1000, 0, kTCPSyn, 65535));
  base::Error err = base::NewError("netstack: self-test: no answer to a connection request");
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(2), [&] { return !sent.empty(); });
    if (!sent.empty()) {
      auto v = ParseIPv4(sent.front());
      bool ok = v && v->proto == kProtoTCP && v->tcp_flags == (kTCPSyn | kTCPAck) &&
                v->src == htonl(kOutside) && v->src_port == htons(80) && v->dst == htonl(kPeer) &&
                v->dst_port == htons(40000) && offered && offered->dst.port == 80 &&
                offered->dst.addr.String() == "198.51.100.7";
      err = ok ? base::Error()
               : base::NewError(
                     "netstack: self-test: the answer does not come from the outside address");
    }
  }
  (*s)->Close();
  return err;
}

// The check a promiscuous stack needs to have passed once in this process.
// A failure is not kept: it may be a passing one (the answer is awaited 2 s,
// and a loaded machine can miss that), so the next stack runs it again.
struct SelfTestState {
  std::mutex mu;
  bool passed = false;
  std::function<base::Error()> check = RunSelfTest;
};

SelfTestState& SelfTest() {
  static SelfTestState st;
  return st;
}

}  // namespace

void SetSelfTest(std::function<base::Error()> check) {
  auto& st = SelfTest();
  std::lock_guard l(st.mu);
  st.check = check ? std::move(check) : RunSelfTest;
  st.passed = false;
}

base::Result<std::shared_ptr<Stack>> Stack::New(Options opts) {
  if (opts.promiscuous) {
    auto& st = SelfTest();
    std::lock_guard l(st.mu);
    if (!st.passed) {
      if (auto err = st.check()) return std::unexpected(err);
      st.passed = true;
    }
  }
  auto s = LwipStack::Create(std::move(opts));
  if (!s) return std::unexpected(s.error());
  return std::shared_ptr<Stack>(std::move(*s));
}

}  // namespace zarkel::netstack
