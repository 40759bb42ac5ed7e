// Snapshots and manifests: what one backup run leaves in a store, and the
// path rules every backup step uses.
//
// A snapshot is named "<start in Unix ns>-<8 hex>"; its summary (Snapshot,
// the "meta") and its full listing (Manifest) are compact JSON sealed as
// blobs bound to that name. Manifests are read on any device, so the path
// rules accept other systems' paths: "/" and "\" both separate (a full
// path starting with "/" has "/" alone: a backslash is part of a name), a
// drive prefix such as D: is understood, and paths compare ignoring letter
// case unless they name what was backed up exactly (two names differing in
// case are two files where the file system told them apart).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zarkel::backup {

// Associated-data prefixes of meta and manifest blobs (5 and 9 bytes).
inline constexpr std::string_view kMetaPrefix = "zmeta";
inline constexpr std::string_view kManifestPrefix = "zmanifest";
static_assert(kMetaPrefix.size() == 5 && kManifestPrefix.size() == 9);

// A file a backup left out, a file a restore failed to write, or a file the
// antivirus held back.
struct Skip {
  std::string Path;
  std::string Reason;
  friend bool operator==(const Skip&, const Skip&) = default;
};

// A run's warning: ransomware-like changes, or antivirus findings
// ("threat"). The detector fills Level, Reasons and the counts; the run
// fills First, Since and Inherited.
struct Alert {
  std::string Level;  // "ransomware" or "threat"
  std::string First;  // snapshot that first raised a ransomware alert
  base::Time Since;   // its start time; always written (zero when unset)
  bool Inherited = false;
  std::vector<std::string> Reasons;
  int64_t Scrambled = 0;
  int64_t Renamed = 0;
  int64_t Notes = 0;
  std::vector<std::string> Examples;  // at most 12 paths

  bool Ransomware() const { return Level == "ransomware"; }
  friend bool operator==(const Alert&, const Alert&) = default;
};

// One folder or file of a manifest.
struct Entry {
  std::string Path;  // full path on the source device
  bool Dir = false;
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix nanoseconds
  std::vector<std::string> Chunks;
  uint8_t Look = 0;  // 0 not examined, 1 ordinary, 2 scrambled
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The summary of a snapshot (the meta).
struct Snapshot {
  std::string Name;
  base::Time Time;
  std::string Device;
  uint32_t DeviceID = 0;
  std::vector<std::string> Roots;
  int64_t Files = 0;
  int64_t Dirs = 0;
  int64_t Bytes = 0;
  int64_t Skipped = 0;
  int64_t NewBytes = 0;
  base::Duration Duration{0};  // JSON: integer nanoseconds
  bool Checked = false;
  std::optional<backup::Alert> Alert;
};

// The full listing: the summary's fields, then every entry in walk order and
// the skips. Plain data, except that the folder index behind Children is
// built on the first call without a lock: a shared manifest has its first
// Children call serialised by its owner.
struct Manifest : Snapshot {
  std::vector<Entry> Entries;
  std::vector<backup::Skip> Skips;

  // The entries directly inside folder (the roots for ""), folders first,
  // then by lower-cased base name in byte order. A folder spelt as the
  // manifest spells it lists its own entries only; another spelling lists
  // those of every folder it matches ignoring case.
  std::vector<Entry> Children(std::string_view folder) const;

  // With no paths every entry; otherwise each entry under at least one of
  // paths, in manifest order, once. A path that some entry lies under as
  // spelt selects by exact spelling; another ignores case.
  std::vector<Entry> Select(const std::vector<std::string>& paths) const;

 private:
  // Folder path as spelt (trailing separators removed) -> entry positions.
  mutable std::optional<std::unordered_map<std::string, std::vector<size_t>>> children_;
};

// A new name for a run that started at start: "%d-%s" with Unix ns and
// randomHex(4).
std::string newSnapshotName(base::Time start);

// "^[0-9]{1,20}-[0-9a-f]{4,16}$" and "^[0-9a-f]{64}$".
bool ValidName(std::string_view name);
bool ValidID(std::string_view id);

// Oldest first: shorter number part first, then byte order of whole names.
bool snapshotLess(std::string_view a, std::string_view b);

// Seal and open the meta and the manifest, bound to the snapshot's name.
// Open errors of the cipher come back unchanged; a JSON decoding failure is
// "snapshot <name>: <decoder's error>".
base::Result<std::string> sealMeta(const Cipher& c, const Snapshot& s);
base::Result<Snapshot> OpenMeta(const Cipher& c, std::string_view name, std::string_view blob);
base::Result<std::string> sealManifest(const Cipher& c, const Manifest& m);
base::Result<Manifest> OpenManifest(const Cipher& c, std::string_view name, std::string_view blob);

// The JSON texts themselves (compact), for tests and size checks.
std::string EncodeSnapshot(const Snapshot& s);
std::string EncodeManifest(const Manifest& m);

// Path rules; a separator is "/" or "\" ("/" alone in a path that starts
// with "/").
// The comparison key: trailing separators removed, Unicode lower case.
std::string pathKey(std::string_view p);
// The folder of p ("/" for /Users, "D:\" for D:\Users, "" without one).
std::string parentOf(std::string_view p);
// The last element of p, trailing separators ignored.
std::string baseOf(std::string_view p);
inline std::string Base(std::string_view p) { return baseOf(p); }
// Whether p is folder or lies inside it, ignoring letter case (exactly
// spelt when fold is false).
bool under(std::string_view p, std::string_view folder, bool fold = true);
// p without trailing separators.
std::string trimPath(std::string_view p);
// Unicode simple lower case of UTF-8 text (invalid bytes kept as they are).
std::string lowerUnicode(std::string_view s);

}  // namespace zarkel::backup

namespace zarkel::base::json {
// Durations are integer nanoseconds in the stored records.
template <>
struct Codec<base::Duration> {
  static Value Encode(base::Duration d) { return static_cast<int64_t>(d.count()); }
  static Error Decode(const Value& v, base::Duration& out, std::string_view where) {
    int64_t n = 0;
    if (auto err = Codec<int64_t>::Decode(v, n, where)) return err;
    out = base::Duration(n);
    return {};
  }
  static bool Empty(base::Duration d) { return d.count() == 0; }
};

template <>
struct Record<backup::Snapshot> {
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::tuple(
      F("name", &backup::Snapshot::Name), F("time", &backup::Snapshot::Time),
      F("device", &backup::Snapshot::Device), F("device_id", &backup::Snapshot::DeviceID),
      F("roots", &backup::Snapshot::Roots), F("files", &backup::Snapshot::Files),
      F("dirs", &backup::Snapshot::Dirs), F("bytes", &backup::Snapshot::Bytes),
      F("skipped", &backup::Snapshot::Skipped), F("new_bytes", &backup::Snapshot::NewBytes),
      F("duration", &backup::Snapshot::Duration),
      F("checked", &backup::Snapshot::Checked, kOmitEmpty),
      F("alert", &backup::Snapshot::Alert, kOmitEmpty));
};

template <>
struct Record<backup::Skip> {
  static constexpr std::string_view name = "Skip";
  static constexpr auto fields =
      std::tuple(F("path", &backup::Skip::Path), F("reason", &backup::Skip::Reason));
};
template <>
struct Record<backup::Alert> {
  static constexpr std::string_view name = "Alert";
  static constexpr auto fields = std::tuple(
      F("level", &backup::Alert::Level), F("first", &backup::Alert::First, kOmitEmpty),
      F("since", &backup::Alert::Since), F("inherited", &backup::Alert::Inherited, kOmitEmpty),
      F("reasons", &backup::Alert::Reasons, kOmitEmpty),
      F("scrambled", &backup::Alert::Scrambled, kOmitEmpty),
      F("renamed", &backup::Alert::Renamed, kOmitEmpty),
      F("notes", &backup::Alert::Notes, kOmitEmpty),
      F("examples", &backup::Alert::Examples, kOmitEmpty));
};
}  // namespace zarkel::base::json
