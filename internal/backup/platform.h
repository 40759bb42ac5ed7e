// The few file-system calls of the backup package that differ between
// Linux and macOS. Internal to the backup package.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace zarkel::backup {

// The modification time of st in Unix nanoseconds.
int64_t ModTimeNs(const struct stat& st);

// Makes the contents of files (all below the folder root) durable: one
// file-system sync on Linux, a full flush of each file elsewhere.
base::Error SyncFiles(const std::string& root, const std::vector<std::string>& files);

// Makes the entries of the folders dirs (root among them or below it)
// durable, after renames into them: one file-system sync on Linux, which
// writes the folders' blocks (or commits the journal) with everything else,
// a sync of each folder elsewhere. Every folder is tried; the first failure
// is returned.
base::Error SyncNames(const std::string& root, const std::vector<std::string>& dirs);

// Starts writing fd's data back without waiting (a hint; Linux only).
void StartWriteBack(int fd);

// Tells the system fd is read from start to end (a hint; Linux only).
void AdviseSequential(int fd);

// Whether the file system of the open folder dir tells names apart by
// letter case. Linux file systems do; macOS asks the volume. When the
// answer cannot be had, true: two names are then kept as two.
bool CaseSensitive(int dir);

}  // namespace zarkel::backup
