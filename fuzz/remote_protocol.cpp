// Remote-desktop messages as a viewer sends them: a stream cut into
// messages under the viewer limit (delivered a few bytes at a time, as a
// socket may), each payload decoded as its type says.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz.h"
#include "internal/remote/protocol.h"
#include "internal/remote/stream.h"

using namespace zarkel;

namespace {

class Chunks final : public remote::ByteReader {
 public:
  Chunks(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), data_.size(), step_});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  Chunks stream(in.Rest(), mode & 0x80 ? 1 + (mode & 7) : SIZE_MAX);
  const uint32_t limit = mode & 0x40 ? remote::kMaxLabelPayload : remote::kMaxViewerPayload;
  for (;;) {
    auto m = remote::ReadLimit(stream, limit);
    if (!m) break;
    if (m->payload.size() > limit) __builtin_trap();
    switch (m->type) {
      case remote::kMouse: (void)remote::DecodeMouse(m->payload); break;
      case remote::kKey: (void)remote::DecodeKey(m->payload); break;
      case remote::kViewSize: (void)remote::DecodeViewSize(m->payload); break;
      default:
        if (auto t = remote::DecodeText(m->payload)) {
          if (remote::DecodeText(remote::Encode(*t)) != *t) __builtin_trap();
        }
        break;
    }
  }
  return 0;
}
