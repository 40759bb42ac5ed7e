// Our WireGuard device "a" on the in-memory network with two configured
// peers: "b", which never had a session with it, and "c", a real device
// that completed a handshake with it. The keys and a's session indices are
// fixed, so that inputs can name them. A packet from c through the tunnel
// after the input's datagrams shows when a has handled all of them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/keys/keys.h"
#include "internal/tun/memory.h"
#include "internal/wg/device.h"
#include "internal/wg/memory_bind.h"

namespace zarkel::fuzz {

class WGRig {
 public:
  // Made once per process: the handshake between a and c is done.
  static WGRig& Get();

  // Hands the datagram to a as sent by `from` ("b" or "c"). With fix_macs, a
  // message of a handshake message's size first gets the MACs a expects
  // from any sender (the fuzzer cannot compute them).
  void Deliver(std::string_view from, std::string_view datagram, bool fix_macs);
  // Sends packet into c's end of the tunnel (c seals it for a).
  void SendThroughC(std::string_view packet);
  // Waits until a has handled everything delivered so far.
  void Sync();

  // Runs one input: records of a flag byte (bit 0: fix the MACs; bit 1,
  // when through_c is set: the bytes are a packet for c to send through the
  // tunnel), a big-endian u16 length and the bytes, each delivered to a as
  // sent by `from`; then Sync.
  void Feed(std::string_view from, const uint8_t* data, size_t size, bool through_c);

 private:
  WGRig();

  base::FakeClock clock_;
  wg::MemoryNetwork net_;
  keys::PrivateKey a_key_, b_key_, c_key_;
  std::shared_ptr<tun::MemoryDevice> a_tun_, c_tun_;
  std::unique_ptr<wg::Device> a_, c_;
  std::atomic<uint32_t> next_index_{1};
  uint32_t sync_count_ = 0;
};

}  // namespace zarkel::fuzz
