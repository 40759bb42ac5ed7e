// Files and folders.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zarkel::base {

// Writes data to path atomically: a temporary sibling with a unique name
// ending in ".tmp" (mode `mode`), written and synced, renamed over path; with
// sync_dir the folder is synced after the rename. On failure path is
// untouched and the temporary file removed.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                      bool sync_dir = true);

// The whole content of a file. A missing file is an error matching
// ErrNotExist.
Result<std::string> ReadFile(const std::string& path);

// Creates path and any missing parents with mode (existing folders keep
// theirs). An existing non-folder is an error.
Error MkdirAll(const std::string& path, mode_t mode = 0700);

// Removes a file; a missing one is not an error.
Error RemoveFile(const std::string& path);

// The folder part and the last element of a slash-separated path
// ("/a/b" -> "/a", "b"; "b" -> ".", "b").
std::string Dir(std::string_view path);
std::string Base(std::string_view path);

// Joins path elements with single slashes.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace zarkel::base
