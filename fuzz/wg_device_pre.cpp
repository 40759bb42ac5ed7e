// WireGuard datagrams from a configured peer that never had a session with
// the device: handshake messages (with their MACs made right on request, so
// that the checks behind them are reached), cookie replies, transport
// messages for unknown sessions. Input: records of a flag byte (bit 0: fix
// the MACs), a big-endian u16 length and the datagram.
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
    rig.Deliver("b", in.Take(len), flags & 1);
  }
  rig.Sync();
  return 0;
}
