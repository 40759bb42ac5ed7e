// One backup run: one snapshot of a device's chosen folders in one store.
//
// The run walks the folders with file descriptors (nothing below a root is
// ever followed through a symbolic link), takes unchanged files (same path,
// size and modification time as in the parent snapshot) without reading
// them, chunks and names every other file, and hands new chunks to a small
// pool of upload workers that send only what the store lacks. Only when
// every chunk is stored does it write the reference list and then the
// sealed snapshot: a cancelled or failed run never leaves a snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/snapshot.h"
#include "internal/backup/store.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace zarkel::backup {

// What a backup or restore reports while it works. Phases: "scanning",
// "copying", "finishing" (the run), "restoring", "checking" (restore).
struct Progress {
  std::string Phase;
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Done = 0;
  int64_t Sent = 0;
  std::string Current;
  friend bool operator==(const Progress&, const Progress&) = default;
};

using ProgressFunc = std::function<void(const Progress&)>;

struct RunOptions {
  backup::Store* Store = nullptr;          // required; not owned
  const backup::Cipher* Cipher = nullptr;  // required; not owned
  std::vector<std::string> Roots;          // folders or single files; at least one
  std::vector<std::string> Exclude;        // name patterns beside defaultExcludes
  std::vector<std::string> SkipDirs;       // folders never backed up, wherever they lie
  const Manifest* Parent = nullptr;        // the previous snapshot of this device, if any
  std::string Device;
  uint32_t DeviceID = 0;
  ProgressFunc OnProgress;           // may be empty; called only on Run's thread
  int Workers = 0;                   // upload workers; 0 or less means 6
  std::vector<std::string> Acked;    // snapshot names whose alerts the user acknowledged
  std::vector<std::string> Threats;  // antivirus findings, worded as alert reasons
};

// "backup: a store and a key are required", "backup: no folders chosen".
extern const base::Error ErrRunOptions;
// "backup: none of the chosen folders could be read": every root was
// missing or unreadable; nothing is stored and housekeeping must not run.
extern const base::Error ErrNothingRead;

// The built-in exclude patterns, in order.
extern const std::vector<std::string> defaultExcludes;

// Makes one snapshot and returns its manifest, as stored. Files that vanish
// or cannot be read become Skips; other errors (the context's, the first
// upload error, a store or sealing step) end the run with no snapshot
// stored. The reference list goes to stores that keep one (PutRefs;
// ErrNotFound is taken as "not offered").
base::Result<Manifest> Run(const base::Context& ctx, const RunOptions& opts);

// The Skip reason of a file-system failure: "removed during the backup"
// (does not exist), "access denied" (permission), else the error's text.
std::string skipReason(const base::Error& err);

// Whether name matches a pattern (shell glob, case-sensitive; an invalid
// pattern matches nothing) or equals one ignoring case.
bool excluded(std::string_view name, const std::vector<std::string>& patterns);

// Skip reasons of the walk on this system.
inline constexpr std::string_view kReasonNotRegular = "not a regular file";
inline constexpr std::string_view kReasonBecameLink =
    "replaced by a link or a special file during the backup";
inline constexpr std::string_view kReasonBadName = "the name is not valid UTF-8";

}  // namespace zarkel::backup

namespace zarkel::base::json {
template <>
struct Record<backup::Progress> {
  static constexpr std::string_view name = "Progress";
  static constexpr auto fields =
      std::tuple(F("phase", &backup::Progress::Phase), F("files", &backup::Progress::Files),
                 F("bytes", &backup::Progress::Bytes), F("done", &backup::Progress::Done),
                 F("sent", &backup::Progress::Sent), F("current", &backup::Progress::Current));
};
}  // namespace zarkel::base::json
