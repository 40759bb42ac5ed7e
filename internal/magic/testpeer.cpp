/*
 * Runs a bind's receive function on a thread and queues what it delivers, and exchanges datagrams
 * with it over plain IPv4 sockets. TestDevice's thread appends packets under a mutex and signals a
 * condition variable that Next and Finished wait on; closing the bind is what ends the thread.
 * Probe does its work on the calling thread, with poll for timeouts. LogLines collects log output
 * under its own mutex so that a test can wait for a line.
 */
#include "internal/magic/testpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "internal/wg/udp_platform.h"

namespace zarkel::magic {

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Throws if the bind does not open; no thread has started by then, so there is nothing to join.
TestDevice::TestDevice(Bind& bind, uint16_t port) : bind_(bind) {
  auto opened = bind.Open(port);
  if (!opened) throw std::runtime_error("open: " + opened.error().Message());
  port_ = opened->port;
  // recv is captured by value because opened is a local that is gone once the constructor returns.
  thread_ = std::thread([this, recv = opened->receivers.at(0)] {
    // As the device receives: a batch of buffers per call.
    const size_t batch = bind_.BatchSize();
    std::vector<std::vector<uint8_t>> bufs(batch, std::vector<uint8_t>(65536));
    // The spans point into bufs, so bufs must not be resized while the loop runs.
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    std::vector<size_t> sizes(batch);
    std::vector<wg::EndpointPtr> eps(batch);
    for (;;) {
      auto n = recv(spans, sizes, eps);
      // Taken only after recv returns, so a blocked receive does not hold up Next or Finished.
      std::lock_guard lock(mu_);
      if (!n) {
        err_ = n.error();
        done_ = true;
        cv_.notify_all();
        return;
      }
      for (size_t i = 0; i < *n; i++) {
        // The data is copied because the next recv reuses the buffers. The cast leaves ep null for
        // an endpoint of another type.
        packets_.push_back({std::string(bufs[i].begin(), bufs[i].begin() + sizes[i]),
                            std::dynamic_pointer_cast<const relay::Endpoint>(eps[i])});
        // Drops the slot's reference, so the batch array does not keep the endpoint alive until it
        // is overwritten.
        eps[i].reset();
      }
      cv_.notify_all();
    }
  });
}

TestDevice::~TestDevice() {
  (void)bind_.Close();
  // Relies on Close making recv return an error; without that the loop would go on and this join
  // would hang.
  thread_.join();
}

std::optional<TestDevice::Packet> TestDevice::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !packets_.empty() || done_; })) return std::nullopt;
  // Packets queued before the receive task ended are still handed out; none is returned once the
  // queue is empty.
  if (packets_.empty()) return std::nullopt;
  Packet p = std::move(packets_.front());
  packets_.pop_front();
  return p;
}

base::Error TestDevice::Finished() {
  std::unique_lock lock(mu_);
  // After five seconds err_ is returned as it stands, so an empty error can also mean the task is
  // still running.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return done_; });
  return err_;
}

bool TestDevice::Authenticate(const Packet& p, uint32_t current) {
  return bind_.SourceAuthenticated(keys::PublicKey(), std::make_shared<relay::Endpoint>(current),
                                   p.ep);
}

Probe::Probe(const std::string& ip) {
  auto want = relay::ParseAddrPort(ip + ":0").value();
  fd_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  auto b = want.addr.As4();
  std::memcpy(&sin.sin_addr, b.data(), 4);
  if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    throw std::runtime_error("probe bind failed");
  }
  // Binding to port 0 lets the kernel choose, so the actual port has to be read back.
  socklen_t len = sizeof(sin);
  ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sin), &len);
  addr_ = {want.addr, ntohs(sin.sin_port)};
}

namespace {

sockaddr_in ToSockaddrIn(const relay::AddrPort& to) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(to.port);
  // Turns an IPv4-mapped IPv6 address into plain IPv4, the only family this socket can send to.
  auto b = to.Unmap().addr.As4();
  std::memcpy(&sin.sin_addr, b.data(), 4);
  return sin;
}

}  // namespace

void Probe::SendTo(const relay::AddrPort& to, std::span<const uint8_t> data) {
  sockaddr_in sin = ToSockaddrIn(to);
  ::sendto(fd_.Get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
}

void Probe::SendSegmented(const relay::AddrPort& to, std::span<const uint8_t> data, uint16_t size) {
  sockaddr_in sin = ToSockaddrIn(to);
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr hdr{};
  hdr.msg_name = &sin;
  hdr.msg_namelen = sizeof(sin);
  hdr.msg_iov = &iov;
  hdr.msg_iovlen = 1;
  char cmsg[wg::kSegmentCmsgSpace] = {};
  wg::SetSegmentSize(hdr, cmsg, size);
  if (::sendmsg(fd_.Get(), &hdr, 0) != static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("probe segmented send failed");
  }
}

std::optional<Probe::Datagram> Probe::Recv(bool skip_upkeep, std::chrono::milliseconds timeout) {
  // A fixed deadline keeps skipped upkeep datagrams from extending the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    pollfd p{fd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Can come back empty although poll reported data, when all that was queued was upkeep; the
    // wait then resumes with the time left.
    if (auto d = TryRecv(skip_upkeep)) return d;
  }
}

std::optional<Probe::Datagram> Probe::TryRecv(bool skip_upkeep) {
  for (;;) {
    Bytes buf(65536);
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    ssize_t n = ::recvfrom(fd_.Get(), buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sin), &len);
    // Zero is not an error: an empty datagram is returned with empty data.
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    if (skip_upkeep && (relay::DecodePunch(buf) || relay::DecodeHello(buf) || isSTUN(buf))) {
      continue;
    }
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), &sin.sin_addr, 4);
    return Datagram{std::move(buf), {base::Addr::V4(a), ntohs(sin.sin_port)}};
  }
}

base::Logf LogLines::Logf() {
  // The callback keeps a pointer to this object, which must outlive every copy of it.
  return base::Logf([this](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    cv.notify_all();
  });
}

bool LogLines::Has(std::string_view line) {
  std::lock_guard lock(mu);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::optional<std::string> LogLines::WaitFor(std::string_view prefix,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  std::optional<std::string> found;
  // The predicate runs before the first wait, so lines logged earlier count, and each rescan
  // starts from the oldest line.
  cv.wait_for(lock, timeout, [&] {
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace zarkel::magic
