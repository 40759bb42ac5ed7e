// WireGuard traffic from a peer with a live session: datagrams in that
// peer's name (transport messages naming the session, renewed handshakes,
// cookie replies), and IP packets that the peer seals properly, so that
// what the device does with a decrypted packet is reached too. Input:
// records of a flag byte (bit 0: fix a handshake message's MACs; bit 1:
// the bytes are a packet for the peer to send through the tunnel), a
// big-endian u16 length and the bytes.
#include "fuzz/fuzz.h"
#include "fuzz/wg_rig.h"

using namespace zarkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WGRig& rig = fuzz::WGRig::Get();
  fuzz::Input in(data, size);
  for (int i = 0; i < 16 && !in.Empty(); i++) {
    const uint8_t flags = in.Byte();
    size_t len = size_t{in.Byte()} << 8;
    len |= in.Byte();
    std::string_view bytes = in.Take(len);
    if (flags & 2) {
      rig.SendThroughC(bytes);
    } else {
      rig.Deliver("c", bytes, flags & 1);
    }
  }
  rig.Sync();
  return 0;
}
