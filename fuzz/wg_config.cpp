// The WireGuard configuration text: applied to a device (down, on the
// in-memory network), then read back and parsed as the engine parses the
// device's answer; the engine's parser also gets the text itself.
#include "fuzz/fuzz.h"
#include "internal/base/clock.h"
#include "internal/engine/config_text.h"
#include "internal/tun/memory.h"
#include "internal/wg/device.h"
#include "internal/wg/memory_bind.h"

using namespace zarkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::FakeClock clock;
  static wg::MemoryNetwork net;
  static wg::Device* dev =
      new wg::Device(std::make_shared<tun::MemoryDevice>("a"), net.NewBind("a"), {}, clock);
  std::string_view text = fuzz::Text(data, size);
  if (!dev->IpcSet(text)) {
    if (auto got = dev->IpcGet()) (void)engine::ParseStatus(*got);
    // The next input starts from a device without peers.
    (void)dev->IpcSet("replace_peers=true\n");
  }
  (void)engine::ParseStatus(text);
  (void)engine::decodeHex(text.substr(0, 64));
  return 0;
}
