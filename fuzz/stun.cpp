// STUN answers and hole punches as they arrive on the mesh socket.
#include "fuzz/fuzz.h"
#include "internal/magic/stun.h"
#include "internal/relay/relay.h"

using namespace zarkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  (void)magic::isSTUN(msg);
  (void)magic::parseBindingResponse(msg);
  (void)relay::DecodePunch(msg);
  return 0;
}
