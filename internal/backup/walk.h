// The run's walk over the chosen folders, and the opening of the files it
// found, both through file descriptors.
//
// The service runs as root: a folder or file swapped for a symbolic link
// between the walk and the read must not take the backup somewhere else.
// Below a root nothing is followed: every step is an openat with
// O_NOFOLLOW, files are opened O_NONBLOCK (a FIFO never blocks the run) and
// only regular files are read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/run.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace zarkel::backup {

// What the walk found.
struct Scanned {
  std::vector<Entry> entries;      // walk order, folders and files mixed
  std::vector<size_t> files;       // indexes of the file entries
  std::vector<size_t> file_roots;  // per file: index into roots
  std::vector<Skip> skips;
  int64_t bytes = 0;
  std::vector<std::string> roots;  // cleaned, as given
  bool any_read = false;           // some root was listed (or is a file)
};

// Whether the file system of an open folder tells names apart by letter
// case (CaseSensitive when none is given).
using CaseQuery = bool (*)(int dir);

// Walks opts.Roots; errors only for the context's end.
base::Result<Scanned> scan(const base::Context& ctx, const ProgressFunc& progress,
                           const RunOptions& opts, CaseQuery sensitive = nullptr);

// Lexical clean-up of a path: redundant separators, "." and ".." removed.
std::string cleanPath(std::string_view path);

// The key a local decision uses: the exact path where the file system tells
// case apart, the case-insensitive path key where it does not.
std::string localKey(std::string_view path, bool case_sensitive);

// Opens the files of a scan in walk order, keeping the descriptors of the
// current folder chain so a run costs one openat per folder, not per level
// per file. Not thread-safe.
class FileOpener {
 public:
  // A file already open for reading, with its status.
  struct Opened {
    base::UniqueFD fd;
    struct stat st;
  };
  // The Skip reason when opening failed.
  struct Refused {
    std::string reason;
    std::string Message() const { return reason; }
  };

  // Opens path, which lies below root (or is root); a root that is a file
  // is opened directly. Errors carry the Skip reason (Refused) or the
  // OS error.
  base::Result<Opened> Open(const std::string& root, const std::string& path);

 private:
  std::string root_;
  std::vector<std::string> names_;     // folders below root_ now open
  std::vector<base::UniqueFD> chain_;  // chain_[0] is root_, then names_
};

// The Skip reason for an error of FileOpener::Open.
std::string openSkipReason(const base::Error& err);

}  // namespace zarkel::backup
