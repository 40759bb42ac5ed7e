/*
 * Builds two WireGuard devices, a and c, over one in-memory network and plays fuzz records into a.
 * Each record becomes either a raw datagram in a peer's name or a packet that c encrypts itself. A
 * numbered packet from c then ends the input: once it comes out of a's tunnel, the input counts as
 * handled. Devices, clock and counters live on between inputs, so session state carries over from
 * one to the next.
 */
#include "fuzz/wg_rig.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/context.h"
#include "internal/wg/cookie.h"
#include "internal/wg/core.h"
#include "internal/wg/messages.h"

namespace zarkel::fuzz {
namespace {

using namespace std::chrono_literals;

// Byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15 and so on. Different seeds give the
// three parties different keys.
keys::PrivateKey FixedKey(uint8_t seed) {
  keys::KeyBytes b;
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return keys::PrivateKey(b);
}

[[noreturn]] void Fail(std::string_view what) {
  std::fprintf(stderr, "wg rig: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// An IPv4 UDP packet from c's tunnel address to a's (no checksums: the
// device does not look at them).
std::vector<uint8_t> SyncPacket(uint32_t n) {
  // 20 bytes of IPv4 header, 8 of UDP header and 4 of payload. The total of 32 fits the low length
  // byte set below.
  std::vector<uint8_t> p(28 + 4);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[] = {10, 0, 0, 3}, dst[] = {10, 0, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  // Host byte order will do, as Sync only compares the packet with its own copy.
  std::memcpy(&p[28], &n, 4);
  return p;
}

}  // namespace

WGRig& WGRig::Get() {
  static WGRig* rig = new WGRig();  // lives as long as the process
  return *rig;
}

WGRig::WGRig() : a_key_(FixedKey(1)), b_key_(FixedKey(2)), c_key_(FixedKey(3)) {
  a_tun_ = std::make_shared<tun::MemoryDevice>("a", 1420, 16);
  c_tun_ = std::make_shared<tun::MemoryDevice>("c", 1420, 16);
  a_ = std::make_unique<wg::Device>(a_tun_, net_.NewBind("a"), wg::Logger{}, clock_);
  c_ = std::make_unique<wg::Device>(c_tun_, net_.NewBind("c"), wg::Logger{}, clock_);
  // a's indices count up from 1 (c's first handshake takes 1).
  wg::CoreOf(*a_).index_random = [this](std::span<uint8_t> out) {
    uint32_t n = next_index_++;
    // Clears the whole buffer first, since the counter fills four bytes at most.
    std::memset(out.data(), 0, out.size());
    std::memcpy(out.data(), &n, std::min(out.size(), sizeof n));
  };
  auto err = a_->IpcSet(fmt::format(
      "private_key={}\n"
      "public_key={}\nendpoint=mem:b\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"
      "public_key={}\nendpoint=mem:c\nallowed_ip=10.0.0.3/32\nallowed_ip=fd00::3/128\n",
      a_key_.Hex(), b_key_.Public().Hex(), c_key_.Public().Hex()));
  if (!err) {
    err = c_->IpcSet(fmt::format("private_key={}\npublic_key={}\nendpoint=mem:a\n"
                                 "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n",
                                 c_key_.Hex(), a_key_.Public().Hex()));
  }
  if (!err) err = a_->Up();
  if (!err) err = c_->Up();
  if (err) Fail(err.Message());
  Sync();  // c's first packet makes the handshake
}

void WGRig::Deliver(std::string_view from, std::string_view datagram, bool fix_macs) {
  wg::MemoryNetwork::Datagram d{std::string(from), std::string("a"), {}};
  d.data.assign(datagram.begin(), datagram.end());
  // Chosen by size alone, so the type byte may still be wrong; other sizes go out unchanged.
  if (fix_macs && (d.data.size() == wg::initiation::kSize || d.data.size() == wg::response::kSize)) {
    wg::CookieGenerator gen;
    // A handshake message's first MAC is keyed from the receiver's public key, hence a's key
    // whoever the sender is.
    gen.Init(a_key_.Public().Bytes());
    gen.AddMacs(d.data, clock_.Mono());
  }
  net_.Deliver(d);
}

void WGRig::SendThroughC(std::string_view packet) {
  (void)c_tun_->Inject({reinterpret_cast<const uint8_t*>(packet.data()), packet.size()});
}

void WGRig::Sync() {
  // A new number for each call, so a packet left from an earlier round cannot pass for this one.
  const uint32_t n = ++sync_count_;
  const std::vector<uint8_t> want = SyncPacket(n);
  if (c_tun_->Inject(want)) Fail("c's tunnel is closed");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  for (;;) {
    auto got = a_tun_->TakeWritten(ctx);
    if (!got) Fail("no packet from c within 10 s");
    // Other packets that a let through from the input are taken out and dropped here.
    if (*got == want) return;
  }
}

void WGRig::Feed(std::string_view from, const uint8_t* data, size_t size, bool through_c) {
  Input in(data, size);
  for (int i = 0; i < 16 && !in.Empty(); i++) {
    const uint8_t flags = in.Byte();
    // Bytes 0x01 0x02 make 258.
    size_t len = size_t{in.Byte()} << 8;
    len |= in.Byte();
    std::string_view bytes = in.Take(len);
    // Without through_c, bit 1 is ignored. When c sends, bit 0 has no effect.
    if (through_c && (flags & 2)) {
      SendThroughC(bytes);
    } else {
      Deliver(from, bytes, flags & 1);
    }
  }
  Sync();
}

}  // namespace zarkel::fuzz
