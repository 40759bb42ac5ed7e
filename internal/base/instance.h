// One running copy of a program per user: an advisory lock on a file in the
// user's state folder, held for the life of the process.
#pragma once

#include <optional>
#include <string>

namespace zarkel::base {

// Locks the file `name` in dir (dir made with mode 0700, the file with 0600).
// Held: the descriptor that keeps the lock (close-on-exec; the lock ends
// with the process). Another process holds it: nullopt. The file cannot be
// opened or locked for another reason: -1, and the caller runs unprotected.
std::optional<int> LockInstance(const std::string& dir, const std::string& name);

}  // namespace zarkel::base
