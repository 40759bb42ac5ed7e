// Test fixtures for the mesh bind: a stand-in for the WireGuard device
// (it runs the receive function and collects what it delivers) and plain
// UDP sockets that play peers, relays and STUN servers on loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/magic/magic.h"

namespace zarkel::magic {

using Bytes = std::vector<uint8_t>;
Bytes ToBytes(std::string_view s);

// Opens the bind and runs its receive function until the bind closes.
class TestDevice {
 public:
  struct Packet {
    std::string data;
    std::shared_ptr<const relay::Endpoint> ep;
  };

  explicit TestDevice(Bind& bind, uint16_t port = 0);
  // Closes the bind and waits for the receive task.
  ~TestDevice();

  uint16_t Port() const { return port_; }
  // The next delivered packet, or none after `timeout`.
  std::optional<Packet> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for the receive task to end and returns its error.
  base::Error Finished();
  // What the device does with a packet it authenticated: tells the bind,
  // naming the peer by its configured endpoint node:<current>.
  bool Authenticate(const Packet& p, uint32_t current);

 private:
  Bind& bind_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> packets_;
  bool done_ = false;
  base::Error err_;
  std::thread thread_;
};

// A UDP socket bound to ip:0.
class Probe {
 public:
  struct Datagram {
    Bytes data;
    relay::AddrPort from;
  };

  explicit Probe(const std::string& ip = "127.0.0.1");
  relay::AddrPort Addr() const { return addr_; }
  void SendTo(const relay::AddrPort& to, std::span<const uint8_t> data);
  void SendTo(const relay::AddrPort& to, std::string_view data) { SendTo(to, ToBytes(data)); }
  // data as datagrams of `size` bytes (the last may be shorter) in one
  // segmented send, which a receiver asking for it gets as one buffer.
  void SendSegmented(const relay::AddrPort& to, std::span<const uint8_t> data, uint16_t size);
  // The next datagram, waiting at most `timeout`; skip_upkeep passes over
  // what the maintenance task sends (punches, hellos, STUN requests).
  std::optional<Datagram> Recv(bool skip_upkeep = false,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // A datagram already queued, without waiting.
  std::optional<Datagram> TryRecv(bool skip_upkeep = false);

 private:
  base::UniqueFD fd_;
  relay::AddrPort addr_;
};

// A log sink that keeps the lines.
struct LogLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  base::Logf Logf();
  bool Has(std::string_view line);
  // The first line starting with prefix, waiting at most `timeout` for it.
  std::optional<std::string> WaitFor(std::string_view prefix, std::chrono::milliseconds timeout);
};

}  // namespace zarkel::magic
