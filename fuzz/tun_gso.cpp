// TUN offloads: a super-packet as the kernel hands it out (virtio header,
// then the packet) split into segments; and packets as they come out of
// the tunnel merged into super-packets. Input: one mode byte, then either
// the 10-byte header and the packet, or packets each behind a length byte
// pair.
#include <cstring>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/tun/gso_linux.h"

using namespace zarkel;

namespace {

constexpr size_t kOffset = 16;  // room in front, as the device leaves it

void Merge(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  for (const auto& p : packets) {
    std::vector<uint8_t> b(kOffset + p.size());
    std::copy(p.begin(), p.end(), b.begin() + kOffset);
    storage.push_back(std::move(b));
  }
  for (auto& s : storage) bufs.emplace_back(s);
  std::vector<uint8_t> out(65535);
  for (size_t i = 0; i < bufs.size();) {
    size_t end = tun::Coalescer::Run(bufs, kOffset, i);
    if (end <= i || end > bufs.size()) __builtin_trap();
    if (end - i > 1) {
      tun::virtio_net_hdr hdr{};
      size_t n = tun::Coalescer::Build(bufs, kOffset, i, end, out, hdr);
      if (n > out.size()) __builtin_trap();
    }
    i = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  if (mode & 1) {
    std::vector<std::vector<uint8_t>> packets;
    while (!in.Empty() && packets.size() < 64) {
      size_t len = size_t{in.Byte()} << 8;
      len |= in.Byte();
      auto p = fuzz::Bytes(in.Take(len));
      packets.emplace_back(p.begin(), p.end());
    }
    if (!packets.empty()) Merge(packets);
    return 0;
  }
  std::string_view head = in.Take(sizeof(tun::virtio_net_hdr));
  if (head.size() < sizeof(tun::virtio_net_hdr)) return 0;
  tun::virtio_net_hdr hdr;
  std::memcpy(&hdr, head.data(), sizeof hdr);
  // Exactly the packet's bytes, so that a read past it is seen; never a
  // null pointer (the device's packets lie in its read buffers).
  std::string_view rest = in.Rest();
  std::vector<uint8_t> packet;
  packet.reserve(1);
  packet.assign(rest.begin(), rest.end());
  tun::Segmenter seg;
  if (seg.Reset(hdr, packet)) return 0;
  std::vector<std::vector<uint8_t>> segments;
  std::vector<uint8_t> out(65535);
  for (size_t i = 0; i < seg.Count(); i++) {
    auto n = seg.Write(i, out);
    if (!n) continue;
    if (*n > out.size()) __builtin_trap();
    if (segments.size() < 64) segments.emplace_back(out.begin(), out.begin() + *n);
  }
  // What was split merges again.
  if (mode & 2 && !segments.empty()) Merge(segments);
  return 0;
}
