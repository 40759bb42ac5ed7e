// What the control server answers: each record decoded from the body, then
// written and read again to the same text; and the texts the client reads
// out of answers (error bodies, services, network ids).
#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/control/control.h"
#include "internal/control/records.h"

using namespace zarkel;

namespace {

template <class T>
void RoundTrip(std::string_view body) {
  auto r = base::json::Decode<T>(body);
  if (!r) return;
  std::string encoded = base::json::Encode(*r);
  auto back = base::json::Decode<T>(encoded);
  if (!back || base::json::Encode(*back) != encoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  std::string_view body = in.Rest();
  switch (mode % 12) {
    case 0: RoundTrip<control::RegisterResponse>(body); break;
    case 1: RoundTrip<control::MapResponse>(body); break;
    case 2: RoundTrip<control::ExitList>(body); break;
    case 3: RoundTrip<control::ExitConfig>(body); break;
    case 4: RoundTrip<control::SessionRef>(body); break;
    case 5: RoundTrip<control::BackupKeyList>(body); break;
    case 6: RoundTrip<control::UpdateManifest>(body); break;
    case 7: RoundTrip<control::AVCommand>(body); break;
    case 8: (void)control::ErrorText(400 + mode, body); break;
    case 9:
      if (auto s = base::json::Decode<control::Service>(body)) (void)control::NormalizeService(*s);
      break;
    case 10: {
      auto [id, ok] = control::NormalizeVrinID(body);
      if (ok) (void)control::FormatVrinID(id);
      break;
    }
    default: (void)control::CountryName(body); break;
  }
  return 0;
}
