// WireGuard traffic from a peer with a live session: datagrams in that
// peer's name (transport messages naming the session, renewed handshakes,
// cookie replies), and IP packets that the peer seals properly, so that
// what the device does with a decrypted packet is reached too. Input:
// records of a flag byte (bit 0: fix a handshake message's MACs; bit 1:
// the bytes are a packet for the peer to send through the tunnel), a
// big-endian u16 length and the bytes.
#include "fuzz/wg_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarkel::fuzz::WGRig::Get().Feed("c", data, size, true);
  return 0;
}
