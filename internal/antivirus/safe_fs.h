// File operations on paths that others may have named: every folder below a
// trusted root is opened without following links, and the last element is
// worked on through its parent's descriptor, so that a link or a renamed
// folder cannot redirect a move or a deletion elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace zarkel::antivirus {

// A path cut into a folder descriptor and the name inside it.
struct ParentFD {
  base::UniqueFD dir;
  std::string name;
};

// Whether path is absolute and clean: no empty, "." or ".." elements and no
// trailing slash.
bool CleanAbsolute(std::string_view path);

// Whether path lies strictly inside root (both clean and absolute, root may
// be "/").
bool Inside(std::string_view path, std::string_view root);

// Opens the parent folder of path. root (a prefix of path, or empty for
// "/") is opened as it is, links included; each element below it is
// refused when it is a link. path must be clean and absolute.
base::Result<ParentFD> OpenParent(const std::string& path, const std::string& root);

// The identity of a file on its device.
struct FileID {
  uint64_t dev = 0;
  uint64_t ino = 0;

  friend bool operator==(const FileID&, const FileID&) = default;
};

// The identity of the entry when it is a regular file (a link is not); a
// missing entry fails with ENOENT.
base::Result<FileID> RegularAt(const ParentFD& p);

// Moves the regular file p, which must still be the file id with no other
// link, into folder `into` under name `to`; across volumes by a copy
// (created exclusively, mode 0600) and a deletion of the source. The file
// is opened without following links and its mode set to 0 through that
// descriptor, so a name swapped since id was taken changes no other file.
base::Error MoveRegularAt(const ParentFD& p, const FileID& id, int into, const std::string& to);

// Deletes the entry when it is a regular file and, when id is given, still
// that file; a missing entry matches base::ErrNotExist.
base::Error RemoveRegularAt(const ParentFD& p, bool make_writable,
                            const std::optional<FileID>& id = std::nullopt);

}  // namespace zarkel::antivirus
