// The JSON codec: any text parsed, written back, and decoded into a record
// with a field of each supported kind. What a record writes, it reads back
// to the same text.
#include <optional>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zarkel::fuzz {
struct Inner {
  std::string Name;
  int64_t Count = 0;
};
// Small holds 8 signed bits and Port 16 unsigned, so 300 fits Port but not Small, and -1 the
// reverse.
struct Outer {
  bool On = false;
  int8_t Small = 0;
  uint16_t Port = 0;
  int32_t Delta = 0;
  uint64_t Big = 0;
  std::string Text;
  base::Time When;
  std::vector<std::string> List;
  std::optional<std::vector<int>> Maybe;
  std::optional<Inner> Child;
  std::vector<Inner> Children;
  base::json::Value Raw;
};
}  // namespace zarkel::fuzz

namespace zarkel::base::json {
// Has to stand before the first Decode or Encode that needs it, here through Outer's child and
// children.
template <>
struct Record<fuzz::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::tuple(F("name", &fuzz::Inner::Name), F("count", &fuzz::Inner::Count, kOmitEmpty));
};
template <>
struct Record<fuzz::Outer> {
  using R = fuzz::Outer;
  static constexpr std::string_view name = "Outer";
  // Optional and plain fields appear both with and without kOmitEmpty, so both ways of writing are
  // run.
  static constexpr auto fields = std::tuple(
      F("on", &R::On), F("small", &R::Small), F("port", &R::Port, kOmitEmpty),
      F("delta", &R::Delta), F("big", &R::Big), F("text", &R::Text, kOmitEmpty),
      F("when", &R::When, kOmitEmpty), F("list", &R::List), F("maybe", &R::Maybe),
      F("child", &R::Child, kOmitEmpty), F("children", &R::Children), F("raw", &R::Raw));
};
}  // namespace zarkel::base::json

using namespace zarkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  // The two dumps are compared with each other, not with the input, which may differ from them in
  // spacing alone. Text that does not parse is skipped.
  if (auto v = base::json::Parse(text)) {
    std::string dumped = base::json::Dump(*v);
    auto again = base::json::Parse(dumped);
    if (!again || base::json::Dump(*again) != dumped) __builtin_trap();
  }
  // Outer has no comparison operator, so equality is judged on the encoded text; a trap stops the
  // process and marks the input as a crash.
  if (auto r = base::json::Decode<fuzz::Outer>(text)) {
    std::string encoded = base::json::Encode(*r);
    auto back = base::json::Decode<fuzz::Outer>(encoded);
    if (!back || base::json::Encode(*back) != encoded) __builtin_trap();
  }
  (void)base::ParseRFC3339(text);
  (void)base::ParseDuration(text);
  return 0;
}
