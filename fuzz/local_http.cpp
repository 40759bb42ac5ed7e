// Raw bytes to the local API server: request lines, headers, bodies in
// either framing, the guard and the router, as a local process may send
// them.
#include "fuzz/fuzz.h"
#include "fuzz/local_rig.h"

using namespace zarkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)fuzz::Exchange(fuzz::LocalAPI(), fuzz::Text(data, size));
  return 0;
}
