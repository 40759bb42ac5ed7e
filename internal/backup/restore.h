// Restore: chosen files and folders of one snapshot back to disk, to the
// places they came from or below a destination folder.
//
// Each file is assembled from its chunks into a temporary sibling (the
// target's name + ".zklrestore"), every chunk checked against its id, given
// its modification time and renamed over the target: a target is either
// untouched or wholly replaced. Below a destination nothing is written
// outside it: a snapshot path with "." or ".." elements or a NUL byte fails,
// and folders are entered one by one without following symbolic links;
// the original places are entered the same way, from "/".
// With a holding function every file goes to a holding area first (for an
// antivirus check); Commit then moves the survivors into place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/run.h"
#include "internal/backup/snapshot.h"
#include "internal/backup/store.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace zarkel::backup {

inline constexpr std::string_view kRestoreSuffix = ".zklrestore";

// "restore: a store, a key and a snapshot are required".
extern const base::Error ErrRestoreOptions;
// "nothing in this snapshot matches the chosen paths".
extern const base::Error ErrNothingSelected;
// "chunk content does not match its name".
extern const base::Error ErrChunkMismatch;
// A snapshot path that would leave the destination, or that cannot name a
// place here: "." or ".." elements, a NUL byte, a relative path restored to
// its original place.
extern const base::Error ErrUnsafePath;

// Where a restored file or folder goes: Dest and the elements below it
// (entered without following links), or with no Dest the path as it is
// (the holding area). An original place is "/" and its elements.
struct RestoreTarget {
  std::string Dest;                // empty: Path is used as it is
  std::vector<std::string> Elems;  // below Dest; empty means Dest itself
  std::string Path;                // the whole path, for messages and Hold
};

// Maps snapshot paths to targets: with no Dest each path itself; with
// Dest, the part below the chosen paths' common folder (the chosen path's
// own folder for one path; the whole path when nothing is chosen), its
// drive colon and leading separators dropped, "\" read as "/".
class DestMapper {
 public:
  DestMapper(const std::vector<std::string>& paths, std::string dest);
  // ErrUnsafePath (wrapped with the path) for a path that cannot be placed.
  base::Result<RestoreTarget> Map(std::string_view snapshot_path) const;
  // The folder the chosen paths are taken relative to; empty for none.
  const std::string& BaseFolder() const { return base_; }

 private:
  std::string dest_;
  std::string base_;
};

// A file waiting in the holding area.
struct Staged {
  std::string Path;      // in the snapshot
  std::string Held;      // where it was written
  std::string Final;     // where it belongs
  int64_t Size = 0;      // from the manifest
  RestoreTarget Target;  // Final, entered without following links
};

struct RestoreOptions {
  backup::Store* Store = nullptr;              // required; not owned
  const backup::Cipher* Cipher = nullptr;      // required; the snapshot maker's key
  const backup::Manifest* Manifest = nullptr;  // required
  std::vector<std::string> Paths;              // chosen paths; empty means everything
  std::string Dest;                            // empty: the original places
  ProgressFunc OnProgress;                     // may be empty; called on Restore's thread
  // When set: files go to Hold(final path) and folders are only recorded,
  // until Commit.
  std::function<std::string(std::string_view final_path)> Hold;
};

class RestoreResult {
 public:
  int64_t Files = 0;         // restored (after Commit: put in their final places)
  int64_t Bytes = 0;         // their total size, from the manifest
  std::vector<Skip> Errors;  // files whose restore failed, with the error text
  bool Scanned = false;      // set by the service after the antivirus check
  std::vector<Skip> Held;    // files the antivirus held back, with the reason

  // Files waiting in the holding area.
  const std::vector<backup::Staged>& Staged() const { return staged_; }

  // Moves staged files into their final places, except those whose holding
  // path is a key of removed (deleted, and listed in Held with the value as
  // reason) and those gone from the holding area ("removed by the antivirus
  // while it was checked"). Files and Bytes then count what reached its
  // place; a failed move goes to Errors and leaves nothing held. Afterwards
  // nothing is staged. Not safe beside Restore, Discard or another Commit
  // of the same result.
  void Commit(const std::map<std::string, std::string>& removed);

  // Deletes every staged file; Files and Bytes become 0, nothing is staged.
  void Discard();

 private:
  friend base::Error Restore(const base::Context&, const RestoreOptions&, RestoreResult&);
  std::vector<backup::Staged> staged_;
  std::vector<RestoreTarget> dirs_;
};

// Restores the entries that Manifest->Select(Paths) gives into result
// (filled as far as it got, also on error). A file that fails is an entry
// of result.Errors, not an error. Errors: ErrRestoreOptions,
// ErrNothingSelected, the context's error when it ends (checked before each
// file and when a chunk fetch fails).
base::Error Restore(const base::Context& ctx, const RestoreOptions& opts, RestoreResult& result);

// Moves a file to a target (rename, or a copy through a temporary sibling
// across file systems), then removes the source.
base::Error moveFile(const std::string& from, const RestoreTarget& to);

}  // namespace zarkel::backup

namespace zarkel::base::json {
template <>
struct Record<backup::RestoreResult> {
  static constexpr std::string_view name = "RestoreResult";
  static constexpr auto fields = std::tuple(
      F("files", &backup::RestoreResult::Files), F("bytes", &backup::RestoreResult::Bytes),
      F("errors", &backup::RestoreResult::Errors, kOmitEmpty),
      F("scanned", &backup::RestoreResult::Scanned, kOmitEmpty),
      F("held", &backup::RestoreResult::Held, kOmitEmpty));
};
}  // namespace zarkel::base::json
