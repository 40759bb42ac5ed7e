/*
 * Relays UDP datagrams between nodes on a single thread, which waits on the socket and on a wake
 * pipe that Stop raises. A hello records the address it came from under its node number, and data
 * is then forwarded to the address recorded for its target, with the header rewritten to name the
 * sender. Data passes only if both ends have said hello. The test's switches and counters are
 * shared with that thread under one mutex, so they can be used while it runs.
 */
#include "testing/relayserver/relayserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/net.h"
#include "testing/fakecontrol/fakecontrol.h"

namespace zarkel::testing {

namespace {

// Peers are kept unmapped so that one seen over a dual-stack socket matches
// its registration.
relay::AddrPort FromSockaddr(const sockaddr_storage& ss) { return base::FromSockaddr(ss).Unmap(); }

}  // namespace

// The function refers to control, which must outlive the server using it. The token is looked up
// at each hello, and one that doesn't parse counts as no token, so the hello is refused.
std::function<std::optional<relay::Token>(uint32_t)> TokensOf(const FakeControl& control) {
  return [&control](uint32_t node) -> std::optional<relay::Token> {
    auto t = relay::ParseToken(control.RelayToken(node));
    if (!t) return std::nullopt;
    return *t;
  };
}

// The fields before mu are set up by Start before the thread exists and are read without the lock.
// Those after it change while the thread runs and need it.
struct RelayServer::Impl {
  RelayServerOptions opts;
  base::UniqueFD fd;
  base::WakePipe wake;
  int family = AF_INET;
  relay::AddrPort addr;
  std::thread loop;

  mutable std::mutex mu;
  bool acknowledge = true;
  // When set, replaces the sender's real address inside the acknowledgement.
  std::optional<relay::AddrPort> ack_addr;
  bool drop_data = false;
  size_t hellos = 0;
  size_t forwarded = 0;
  std::map<uint32_t, relay::AddrPort> nodes;

  void Serve();
  void Handle(std::span<const uint8_t> msg, const relay::AddrPort& from);
  // Converts for the socket's own family, as a peer kept as plain IPv4 may have come in over an
  // IPv6 socket. A failed send is ignored, like a datagram lost on the way.
  void SendTo(std::span<const uint8_t> msg, const relay::AddrPort& to) {
    sockaddr_storage ss;
    socklen_t len = base::ToSockaddr(to, family, &ss);
    (void)::sendto(fd.Get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
};

RelayServer::RelayServer() : impl_(std::make_unique<Impl>()) {}

RelayServer::~RelayServer() { Stop(); }

// The thread is started last, once the socket, address and wake pipe are ready. After an error no
// thread runs, so Stop has nothing to do.
base::Error RelayServer::Start(RelayServerOptions options) {
  auto listen = relay::ParseAddrPort(options.listen);
  if (!listen) return base::Wrap(listen.error(), "relay server");
  Impl& m = *impl_;
  m.opts = std::move(options);
  m.family = listen->addr.Is4() ? AF_INET : AF_INET6;
  m.fd.Reset(::socket(m.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!m.fd) return base::Errno("socket", "", errno);
  sockaddr_storage ss;
  socklen_t len = base::ToSockaddr(*listen, m.family, &ss);
  if (::bind(m.fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return base::Errno("listen udp", m.opts.listen, errno);
  }
  len = sizeof(ss);
  ::getsockname(m.fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  // Read back from the socket, so that a requested port 0 shows as the port the kernel chose.
  m.addr = FromSockaddr(ss);
  if (auto err = m.wake.Open()) return err;
  m.loop = std::thread([&m] { m.Serve(); });
  return {};
}

// Does nothing if no thread is running, so the destructor may follow an explicit Stop. The socket
// is closed after the join, so the loop can't poll a closed or reused descriptor.
void RelayServer::Stop() {
  Impl& m = *impl_;
  if (!m.loop.joinable()) return;
  m.wake.Raise();
  m.loop.join();
  m.fd.Reset();
}

void RelayServer::Impl::Serve() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    pollfd fds[2] = {{fd.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Tested before the socket, so steady traffic can't put off a stop.
    if (fds[1].revents) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    // poll can report a datagram that the kernel then discards. A blocking read would hang there
    // and miss the wake pipe.
    ssize_t n = ::recvfrom(fd.Get(), buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&ss), &len);
    if (n <= 0) continue;
    Handle(std::span(buf.data(), static_cast<size_t>(n)), FromSockaddr(ss));
  }
}

void RelayServer::Impl::Handle(std::span<const uint8_t> msg, const relay::AddrPort& from) {
  if (auto hello = relay::DecodeHello(msg)) {
    if (opts.token_of) {
      auto want = opts.token_of(hello->node);
      if (!want || *want != hello->token) {
        opts.logf("relay: refused hello from node {} at {}", hello->node, from.String());
        return;
      }
    }
    std::optional<relay::AddrPort> ack_to;
    {
      std::lock_guard lock(mu);
      // A repeated hello overwrites the old entry, so a node whose address has changed is reached
      // at the new one.
      nodes[hello->node] = from;
      hellos++;
      if (acknowledge) ack_to = ack_addr.value_or(from);
    }
    // Sent outside the lock and to the real sender in any case: an overriding address changes just
    // the contents.
    if (ack_to) SendTo(relay::EncodeHelloAck(*ack_to), from);
    return;
  }
  relay::DataHeader h = relay::ReadDataHeader(msg);
  if (!h.ok || h.type != relay::kDataToRelay) return;
  std::optional<uint32_t> sender;
  std::optional<relay::AddrPort> to;
  {
    std::lock_guard lock(mu);
    if (drop_data) return;
    // Data names its target but not its sender, so the sender is found by source address. If
    // several nodes share one, the highest number wins, as the map is in ascending order.
    for (const auto& [id, a] : nodes) {
      if (a == from) sender = id;
    }
    if (auto it = nodes.find(h.node); it != nodes.end()) to = it->second;
    if (!sender || !to) return;
    forwarded++;
  }
  std::vector<uint8_t> framed(msg.begin(), msg.end());
  // The node field holds the target on the way in and the sender on the way out: data from node 1
  // to node 2 arrives carrying 2 and leaves carrying 1.
  relay::PutDataHeader(framed, relay::kDataFromRelay, *sender);
  SendTo(framed, *to);
}

// Needs no lock, as the serving thread doesn't change the address.
relay::AddrPort RelayServer::Addr() const { return impl_->addr; }

void RelayServer::SetAcknowledge(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->acknowledge = on;
}

void RelayServer::SetAckAddr(std::optional<relay::AddrPort> addr) {
  std::lock_guard lock(impl_->mu);
  impl_->ack_addr = addr;
}

// Affects data alone: hellos are still registered and acknowledged, and dropped data isn't counted
// as forwarded.
void RelayServer::SetDropData(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->drop_data = on;
}

size_t RelayServer::Hellos() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hellos;
}

size_t RelayServer::Forwarded() const {
  std::lock_guard lock(impl_->mu);
  return impl_->forwarded;
}

std::optional<relay::AddrPort> RelayServer::AddrOf(uint32_t node) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->nodes.find(node);
  if (it == impl_->nodes.end()) return std::nullopt;
  return it->second;
}

}  // namespace zarkel::testing
