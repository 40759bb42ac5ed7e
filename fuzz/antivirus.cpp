// What the scanner and the macOS protection tools print, read as the
// engines read it. Input: one mode byte, then the output.
#include "fuzz/fuzz.h"
#include "internal/antivirus/clam.h"
#include "internal/antivirus/mac_read.h"

using namespace zarkel;
using namespace zarkel::antivirus;

// Results are thrown away, so an input counts as a finding only when a reader crashes, hangs or
// trips a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  std::string_view out = in.Rest();
  // A fixed time keeps a saved input giving the same result on a later day.
  const Time now = Time::Unix(1'700'000'000);
  // Modes 0 to 10 have a case of their own and 11 goes to default: a first byte of 23 gives 23 %
  // 12 = 11.
  switch (mode % 12) {
    case 0: (void)ParseClamFound(out); break;
    case 1: {
      ClamVersion v = ParseClamVersion(out);
      (void)ClamChecks(true, v, now);
      break;
    }
    case 2: {
      MacFacts facts;
      facts.xprotect = ParseXProtectVersion(out);
      facts.offered = ParseXProtectCheck(out);
      (void)NewerVersion(facts.offered, facts.xprotect.version);
      (void)MacStatus(facts, now);
      break;
    }
    case 3: (void)ParseXProtectStatus(out); break;
    case 4: (void)ParseGatekeeper(out); break;
    case 5: (void)ParseSIP(out); break;
    case 6: (void)ParseFileVault(out); break;
    case 7: (void)ParseFirewall(out); break;
    case 8: {
      MacFacts facts;
      facts.updates = ParseSoftwareUpdate(out);
      (void)MacStatus(facts, now);
      break;
    }
    case 9: {
      MacFacts facts;
      ScanLog log = ParseScanLog(out);
      facts.last_bg_scan = log.last;
      facts.xprotect_found = log.threats;
      (void)MacStatus(facts, now);
      break;
    }
    case 10: {
      fuzz::Input parts(reinterpret_cast<const uint8_t*>(out.data()), out.size());
      // The declarators run left to right, so bytes 3 'k' 'e' 'y' 1 't' give key "key" and tag
      // "t", and what follows is the document.
      std::string_view key = parts.Part(), tag = parts.Part();
      (void)Unxml(Section(parts.Rest(), key, tag));
      break;
    }
    default: {
      // Has its own position, so FirstError and OneLine below still get all of out, length byte
      // included.
      fuzz::Input parts(reinterpret_cast<const uint8_t*>(out.data()), out.size());
      std::string_view a = parts.Part();
      (void)NewerVersion(a, parts.Rest());
      (void)FirstError(out);
      (void)OneLine(out);
      break;
    }
  }
  return 0;
}
