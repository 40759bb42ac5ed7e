/*
 * Judges from one backup run whether files look encrypted by ransomware, by comparing them with
 * the parent manifest. The constructor indexes the parent's files, file() sorts each reported path
 * into unchanged, changed or new, and verdict() weighs the totals. verdict() must come after the
 * last file() call, because replaced() takes a parent path not yet seen as vanished.
 */
#include "internal/backup/detector.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/backup/detector_words.h"

namespace zarkel::backup {
namespace {

// "1 <singular>" or "<n> <plural>".
std::string Count(size_t n, std::string_view singular, std::string_view plural) {
  return n == 1 ? fmt::format("1 {}", singular) : fmt::format("{} {}", n, plural);
}

}  // namespace

Detector::Detector(const Manifest* parent) : has_parent_(parent != nullptr) {
  if (!parent) return;
  for (const Entry& e : parent->Entries) {
    // Folders are skipped, so parent_dir_ holds just those that had a file directly in them.
    if (e.Dir) continue;
    parent_[pathKey(e.Path)] = Old{e.Path, e.Look};
    parent_dir_.insert(pathKey(parentOf(e.Path)));
  }
}

void Detector::file(std::string_view path, bool reread, uint8_t look) {
  std::string key = pathKey(path);
  // Recorded before the reread test, so that an untouched file does not count as vanished in
  // replaced().
  seen_.insert(key);
  if (!reread) return;
  if (auto it = parent_.find(key); it != parent_.end()) {
    // Counted whatever its look, as the base for the share in verdict(); only a change from
    // readable to scrambled is a sign.
    ++changed_;
    if (look == kLookScrambled && it->second.look == kLookReadable) {
      scrambled_.emplace_back(path);
    }
    return;
  }
  std::string dir = pathKey(parentOf(path));
  std::string name = baseOf(path);
  if (noteName(name)) {
    notes_.emplace_back(path);
    note_dirs_.insert(dir);
  }
  if (ransomExt(extOf(path))) known_ext_.emplace_back(path);
  // The names and extensions gathered above can be judged without a parent; the rest needs the old
  // state.
  if (!has_parent_) return;
  new_by_dir_[dir].emplace_back(path);
  if (look == kLookScrambled) new_scr_.insert(key);
  std::string lower = lowerUnicode(name);
  // Only folders that already held files count, so a newly added tree repeating one file name adds
  // nothing.
  if (noteExt(nameExt(lower)) && parent_dir_.contains(dir)) {
    same_name_[lower].insert(dir);
    same_sample_.try_emplace(lower, std::string(path));
  }
}

std::vector<std::string> Detector::replaced() const {
  std::vector<std::string> out;
  if (!has_parent_) return out;
  std::unordered_map<std::string, std::vector<const Old*>> vanished;
  for (const auto& [key, old] : parent_) {
    if (!seen_.contains(key)) vanished[pathKey(parentOf(old.path))].push_back(&old);
  }
  for (const auto& [dir, added] : new_by_dir_) {
    auto gone = vanished.find(dir);
    if (gone == vanished.end()) continue;
    std::unordered_set<std::string> names, stems;
    for (const Old* old : gone->second) {
      std::string name = lowerUnicode(baseOf(old->path));
      stems.emplace(nameStem(name));
      names.insert(std::move(name));
    }
    for (const std::string& path : added) {
      if (!new_scr_.contains(pathKey(path))) continue;
      std::string name = lowerUnicode(baseOf(path));
      // A new name equal to a vanished one after lower-casing has no changed extension, so the
      // stem match below leaves it out.
      std::string stem(nameStem(name));
      // report.docx -> report.docx.locked, or report.docx -> report.xyz.
      if (names.contains(stem) || (stems.contains(stem) && !names.contains(name))) {
        out.push_back(path);
      }
    }
  }
  // Map order is not fixed; sorting keeps the examples, cut at 12, stable.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Alert> Detector::verdict() const {
  std::vector<std::string> r = replaced();
  size_t s = scrambled_.size() + r.size();
  size_t a = 0;
  std::string sample;
  // Finds the name that is new in the most folders; on a tie the smaller sample path wins,
  // whatever the map order.
  for (const auto& [name, dirs] : same_name_) {
    const std::string& first = same_sample_.at(name);
    if (dirs.size() > a || (dirs.size() == a && first < sample)) {
      a = dirs.size();
      sample = first;
    }
  }
  // By the first rule alone, 20 suspicious files alert among 66 changed or replaced (limit 19.8)
  // but not among 67 (20.1). Without a parent s and a are 0, so an alert needs notes in 3 folders,
  // 10 known extensions and a note, or 50 known extensions.
  bool alert =
      (s >= 20 && static_cast<double>(s) >= 0.3 * static_cast<double>(changed_ + r.size())) ||
      (s >= 5 && (!notes_.empty() || a >= 3)) ||
      (note_dirs_.size() >= 3 && (s > 0 || !known_ext_.empty() || !has_parent_)) ||
      (a >= 6 && s > 0) ||
      (known_ext_.size() >= 10 &&
       (s > 0 || !notes_.empty() || (!has_parent_ && known_ext_.size() >= 50))) ||
      r.size() >= 10;
  if (!alert) return std::nullopt;

  Alert out;
  out.Level = "ransomware";
  if (!scrambled_.empty()) {
    out.Reasons.push_back(Count(scrambled_.size(), "file that was readable in the last backup is",
                                "files that were readable in the last backup are") +
                          " now scrambled, as encrypted files are.");
  }
  if (!r.empty()) {
    out.Reasons.push_back(Count(r.size(), "file was", "files were") +
                          " replaced by a scrambled copy with another extension.");
  }
  if (!notes_.empty()) {
    out.Reasons.push_back(Count(notes_.size(), "new file has", "new files have") +
                          " a ransom note's name (" + baseOf(notes_.front()) + ").");
  } else if (a >= 3) {
    out.Reasons.push_back(
        fmt::format("The same new file, {}, appeared in {} folders.", baseOf(sample), a));
  }
  if (!known_ext_.empty()) {
    out.Reasons.push_back(Count(known_ext_.size(), "new file has", "new files have") +
                          " an extension ransomware uses (." + extOf(known_ext_.front()) + ").");
  }
  out.Scrambled = static_cast<int64_t>(scrambled_.size());
  out.Renamed = static_cast<int64_t>(r.size());
  out.Notes = static_cast<int64_t>(notes_.size());
  std::unordered_set<std::string> taken;
  // Notes come first because the list stops at 12. A path can be in two lists, such as a replaced
  // file with a known extension, and taken keeps it from appearing twice.
  const std::vector<std::string>* lists[] = {&notes_, &r, &scrambled_, &known_ext_};
  for (const std::vector<std::string>* list : lists) {
    for (const std::string& path : *list) {
      if (out.Examples.size() == 12) break;
      if (taken.insert(path).second) out.Examples.push_back(path);
    }
  }
  return out;
}

}  // namespace zarkel::backup
