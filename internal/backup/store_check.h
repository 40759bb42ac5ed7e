// Test-only checks of a backup store: what the crash, load and service
// tests assert after they have done their worst to a store.
//
// CheckStore opens every complete snapshot with the repository's key and
// verifies that each chunk its manifest names is there and authentic: the
// blob opens under its id and the data hashes back to that id. A folder
// store is also held to its reference lists: a .refs file, when there is
// one, names every chunk of its snapshot (the store server's prune keeps
// chunks by those lists).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/store.h"
#include "internal/base/context.h"

namespace zarkel::backup::testing {

struct StoreCheck {
  int64_t Snapshots = 0;  // complete snapshots seen
  int64_t Chunks = 0;     // distinct chunks verified
  std::vector<std::string> Problems;  // empty: the store is consistent

  bool Clean() const { return Problems.empty(); }
  // The problems, one per line (at most the first 20), for a failure message.
  std::string String() const;
};

// Checks store under cipher as described above. dir, when given, is the
// same store's folder form, for the reference lists.
StoreCheck CheckStore(const base::Context& ctx, Store& store, const Cipher& cipher,
                      const DirStore* dir = nullptr);

// Files below root whose names end in one of suffixes, relative to root,
// sorted; with min_age, only those last modified longer ago than that.
std::vector<std::string> FilesEndingIn(const std::string& root,
                                       const std::vector<std::string>& suffixes,
                                       base::Duration min_age = base::Duration::zero());

// Sets the modification time of every file below root ending in one of
// suffixes to age ago: leftovers made to look abandoned for a clean-up.
void AgeFiles(const std::string& root, const std::vector<std::string>& suffixes,
              base::Duration age);

// Whether the regular files below a and b (relative paths and bytes) are the
// same; the first difference goes to why.
bool SameTree(const std::string& a, const std::string& b, std::string* why = nullptr);

}  // namespace zarkel::backup::testing
