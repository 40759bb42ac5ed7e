// The ransomware detector: judges the changes of one backup run against the
// previous snapshot from file names, the run's decisions and one look per
// re-read file (made from its first chunk). It never opens a file.
//
//   Detector d(parent);                // the previous manifest, or nullptr
//   for (each file kept, in scan order) d.file(path, reread, look);
//   std::optional<Alert> alert = d.verdict();
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/backup/snapshot.h"

namespace zarkel::backup {

// The look of a file (Entry::Look).
inline constexpr uint8_t kLookNone = 0;  // not judged: sample under 1,024 bytes
inline constexpr uint8_t kLookReadable = 1;
inline constexpr uint8_t kLookScrambled = 2;
// The sample a look is made from: at most the first 64 KiB of the first chunk.
inline constexpr size_t kLookSample = 65536;
inline constexpr size_t kLookMinSample = 1024;

// Whether data looks encrypted: at least 1,024 bytes, no known packed
// format at its start, and the entropy of its first 64 KiB close to 8 bits
// per byte (within what a random sample of that size falls short by).
bool Scrambled(std::string_view data);

// The look of a file from its first chunk (only the first 64 KiB are used).
uint8_t lookOf(std::string_view first_chunk);

// Shannon entropy in bits per byte; 0 for no data.
double entropy(std::string_view data);
// Whether data starts with the signature of a compressed or media format
// (or a backup blob), which are dense by nature.
bool packed(std::string_view data);
// Lower-cased, only a-z and 0-9 kept.
std::string squash(std::string_view text);
// Whether a file name looks like a ransom note: a note extension and a
// note word inside its squashed stem of more than 5 characters.
bool noteName(std::string_view name);
// The lower-cased extension of the last path element, without its dot.
std::string extOf(std::string_view path);

// One per run, used by the run's thread only.
class Detector {
 public:
  // parent is the previous snapshot of the device, or nullptr; it is read
  // here and not kept.
  explicit Detector(const Manifest* parent);

  // Called once for every file that ends in the snapshot, in scan order.
  // reread is false for a file taken over unchanged from the parent.
  void file(std::string_view path, bool reread, uint8_t look);

  // A "ransomware" alert with reasons, counts and examples, or none. First,
  // Since and Inherited are left for the run.
  std::optional<Alert> verdict() const;

 private:
  struct Old {
    std::string path;
    uint8_t look = 0;
  };
  std::vector<std::string> replaced() const;

  bool has_parent_ = false;
  std::unordered_map<std::string, Old> parent_;  // file key -> entry
  std::unordered_set<std::string> parent_dir_;   // folder keys that held files
  std::unordered_set<std::string> seen_;
  int64_t changed_ = 0;
  std::vector<std::string> scrambled_;
  std::vector<std::string> notes_;
  std::unordered_set<std::string> note_dirs_;
  std::vector<std::string> known_ext_;
  std::map<std::string, std::vector<std::string>> new_by_dir_;
  std::unordered_set<std::string> new_scr_;
  std::map<std::string, std::set<std::string>> same_name_;
  std::unordered_map<std::string, std::string> same_sample_;
};

inline Detector newDetector(const Manifest* parent) { return Detector(parent); }

}  // namespace zarkel::backup
