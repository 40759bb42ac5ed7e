// Backup blobs and the small texts of the store protocol: a blob opened
// under each role's associated data, data sealed and opened again
// unchanged, the snapshot list a store answers, a prune's keep list in
// parts, keys and the hex and base64 texts.
#include "fuzz/fuzz.h"
#include "internal/backup/cipher.h"
#include "internal/backup/store.h"
#include "internal/backup/store_server.h"

using namespace zarkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const backup::Cipher cipher(*backup::ParseKey(std::string(64, '7')));
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  std::string_view rest = in.Rest();
  switch (mode % 6) {
    case 0:
      (void)cipher.Open(rest, "zmeta1-abcd", backup::kMaxMetaData);
      (void)cipher.Open(rest, cipher.ID(rest));
      break;
    case 1: {
      std::string sealed = cipher.Seal(rest, "ad");
      auto opened = cipher.Open(sealed, "ad");
      if (!opened || *opened != rest) __builtin_trap();
      break;
    }
    case 2:
      if (auto list = backup::DecodeSnapshotBlobs(rest)) {
        auto back = backup::DecodeSnapshotBlobs(backup::EncodeSnapshotBlobs(*list));
        if (!back || back->size() != list->size()) __builtin_trap();
      }
      break;
    case 3: {
      backup::KeepListReader keep;
      fuzz::Input parts(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
      base::Error err;
      while (!parts.Empty() && !err) err = keep.Add(parts.Part());
      if (!err) (void)keep.Finish();
      break;
    }
    case 4: {
      if (auto k = backup::ParseKey(rest)) {
        auto again = backup::ParseKey(k->String());
        if (!again || !(*again == *k)) __builtin_trap();
      }
      uint32_t id = 0;
      (void)backup::ParseDeviceID(rest, id);
      (void)backup::sanitize(rest);
      break;
    }
    default: {
      std::string out;
      if (backup::HexDecode(rest, out) && backup::HexEncode(out).size() != rest.size()) {
        __builtin_trap();
      }
      if (backup::Base64Decode(rest, out)) {
        std::string back;
        if (!backup::Base64Decode(backup::Base64Encode(out), back) || back != out) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
