// Manifests and snapshot metas as another device of the network wrote
// them: the JSON inside a blob that opens (the fuzzer's text is sealed
// here), then browsed and mapped for a restore below a destination, which
// must never leave it. Input: one mode byte (bit 0: a meta), then the JSON.
#include "fuzz/fuzz.h"
#include "internal/backup/cipher.h"
#include "internal/backup/restore.h"
#include "internal/backup/snapshot.h"

using namespace zarkel;

namespace {

void CheckInside(const backup::RestoreTarget& t) {
  for (const auto& e : t.Elems) {
    if (e.empty() || e == "." || e == ".." || e.find('/') != std::string::npos ||
        e.find('\0') != std::string::npos) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const backup::Cipher cipher(*backup::ParseKey(std::string(64, '5')));
  constexpr std::string_view kName = "1700000000000000000-abcd1234";
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  std::string_view text = in.Rest();
  if (mode & 1) {
    auto meta = backup::OpenMeta(cipher, kName,
                                 cipher.Seal(text, std::string(backup::kMetaPrefix) + std::string(kName)));
    if (meta) (void)backup::EncodeSnapshot(*meta);
    return 0;
  }
  auto m = backup::OpenManifest(
      cipher, kName, cipher.Seal(text, std::string(backup::kManifestPrefix) + std::string(kName)));
  if (!m) return 0;
  std::string encoded = backup::EncodeManifest(*m);
  auto again = backup::OpenManifest(
      cipher, kName, cipher.Seal(encoded, std::string(backup::kManifestPrefix) + std::string(kName)));
  if (!again || backup::EncodeManifest(*again) != encoded) __builtin_trap();
  (void)m->Children("");
  std::vector<std::string> chosen;
  for (size_t i = 0; i < m->Entries.size() && i < 8; i++) {
    const auto& e = m->Entries[i];
    (void)m->Children(e.Path);
    (void)backup::parentOf(e.Path);
    (void)backup::baseOf(e.Path);
    if (mode & 2 ? i < 2 : i == 0) chosen.push_back(e.Path);
  }
  const auto selected = m->Select(chosen);
  backup::DestMapper below(chosen, "/restore-here");
  backup::DestMapper original({}, "");
  for (size_t i = 0; i < selected.size() && i < 64; i++) {
    if (auto t = below.Map(selected[i].Path)) CheckInside(*t);
    if (auto t = original.Map(selected[i].Path)) CheckInside(*t);
  }
  return 0;
}
