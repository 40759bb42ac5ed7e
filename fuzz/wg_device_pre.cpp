// WireGuard datagrams from a configured peer that never had a session with
// the device: handshake messages (with their MACs made right on request, so
// that the checks behind them are reached), cookie replies, transport
// messages for unknown sessions. Input: records of a flag byte (bit 0: fix
// the MACs), a big-endian u16 length and the datagram.
#include "fuzz/wg_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarkel::fuzz::WGRig::Get().Feed("b", data, size, false);
  return 0;
}
