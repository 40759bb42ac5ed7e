// File steps of a restore: entering target folders without leaving the
// destination, writing a file through a temporary sibling, moving a file.
// Internal to the backup package.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/backup/restore.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace zarkel::backup {

// The folder a target's last element lives in, opened, with missing folders
// made (0755); leaf gets the last element. Below a Dest every folder is
// entered with O_NOFOLLOW, so a symbolic link on the way fails with
// ErrUnsafePath. A target that is Dest itself has no leaf: ErrUnsafePath.
base::Result<base::UniqueFD> OpenTargetParent(const RestoreTarget& t, std::string& leaf);

// Makes the target as a folder (0755), with the same rules.
base::Error MakeTargetDir(const RestoreTarget& t);

// A target for a plain path (the holding area), used as it is.
RestoreTarget PlainTarget(std::string path);

// Writes a file named leaf in the folder dir: a temporary sibling with a
// short name ending in ".zklrestore" (0600 while written, never through a
// link) gets the bytes that fill produces through its write function, the
// modification time mtime_ns (when not 0), the owner and permission bits
// of the file it replaces (a new name: the folder's owner and 0644), is
// flushed to the disk, then renamed over leaf. On any failure the
// temporary file is removed and leaf is untouched.
base::Error WriteViaTemp(int dir, const std::string& leaf, int64_t mtime_ns,
                         const std::function<base::Error(int fd)>& fill);

}  // namespace zarkel::backup
