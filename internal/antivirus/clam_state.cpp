// The scanner's state file, the quarantine's upkeep and the deletion of
// findings.
#include <cerrno>
#include <chrono>
#include <map>

#include "internal/antivirus/clam.h"
#include "internal/antivirus/safe_fs.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;

// Held files are deleted this long after the scan that found them.
constexpr Duration kHoldFor = 30 * 24h;

// Deletes a held file. It lives in our own quarantine folder, so that folder
// is trusted as it is; nothing below it is followed.
base::Error RemoveHeld(const std::string& held) {
  auto parent = OpenParent(held, base::Dir(held));
  if (!parent) return parent.error();
  return RemoveRegularAt(*parent, true);
}

}  // namespace

void Clam::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  if (config_.Dir.empty()) return;
  auto text = base::ReadFile(base::JoinPath(config_.Dir, "clam.json"));
  if (!text) return;
  auto st = base::json::Decode<ClamState>(*text);
  if (st) st_ = std::move(*st);
}

void Clam::saveLocked() {
  if (config_.Dir.empty()) return;
  if (base::MkdirAll(config_.Dir, 0700)) return;
  // A failed write leaves the state in memory; the next change writes again.
  (void)base::WriteFileAtomic(base::JoinPath(config_.Dir, "clam.json"),
                              base::json::EncodeIndent(st_), 0600);
}

void Clam::trimLocked() {
  // Only records that no longer stand for a file go: a held file stays in
  // the quarantine, and a file found in place stays deletable, until the
  // user removes them (or the purge does, for held files).
  size_t excess = st_.threats.size() > kClamKeep ? st_.threats.size() - kClamKeep : 0;
  std::vector<ClamFound> kept;
  kept.reserve(st_.threats.size());
  for (auto& f : st_.threats) {
    if (excess > 0 && f.held.empty() && f.status != kClamFound) {
      --excess;
      continue;
    }
    kept.push_back(std::move(f));
  }
  st_.threats = std::move(kept);
}

ClamThreats Clam::Threats() {
  std::lock_guard lock(mu_);
  loadLocked();
  Time now = clock_.Now();
  bool changed = false;
  for (auto& f : st_.threats) {
    if (f.held.empty() || now.Sub(f.at) <= kHoldFor) continue;
    (void)RemoveHeld(f.held);
    f.held.clear();
    f.status = kClamRemoved;
    changed = true;
  }
  if (changed) saveLocked();
  ClamThreats out{st_.quick, st_.full, {}};
  for (auto it = st_.threats.rbegin(); it != st_.threats.rend(); ++it) {
    out.threats.push_back(ClamThreat(*it));
  }
  return out;
}

base::Error Clam::Remove(const base::Context& ctx) {
  // A finding left in place is deleted only while the scanner still reports
  // the file there: it may since have been cleaned, or replaced by one of
  // the user's own. Those scans run before the lock is taken, as a scan's do.
  std::vector<std::string> in_place;
  {
    std::lock_guard lock(mu_);
    loadLocked();
    for (const auto& f : st_.threats) {
      if (f.held.empty() && f.status == kClamFound) in_place.push_back(f.path);
    }
  }
  struct Check {
    bool gone = false;
    Rescan said = Rescan::kUnsure;
    FileID id;
  };
  std::map<std::string, Check> checked;
  for (const auto& path : in_place) {
    if (checked.contains(path)) continue;
    Check& c = checked[path];
    // Nothing below "/" is followed: the file must still be where it was
    // found, not behind a link put there since. Only a missing entry counts
    // as gone: a folder on the way replaced by a link (ENOTDIR) leaves the
    // file somewhere we do not know.
    auto parent = OpenParent(path, "");
    auto id = parent ? RegularAt(*parent) : std::unexpected(parent.error());
    if (!id) {
      c.gone = base::ErrnoOf(id.error()) == ENOENT;
      continue;
    }
    c.id = *id;
    c.said = rescan(ctx, path);
  }

  std::lock_guard lock(mu_);
  std::string failed;
  for (auto& f : st_.threats) {
    base::Error err;
    if (!f.held.empty()) {
      err = RemoveHeld(f.held);
      if (!err || base::Is(err, base::ErrNotExist)) {
        f.held.clear();
        f.status = kClamRemoved;
        continue;
      }
    } else if (f.status == kClamFound) {
      auto it = checked.find(f.path);
      if (it == checked.end()) continue;  // recorded by a scan since
      const Check& c = it->second;
      if (c.gone || c.said == Rescan::kClean) {
        f.status = kClamRemoved;
        continue;
      }
      if (c.said == Rescan::kFound) {
        auto parent = OpenParent(f.path, "");
        err = parent ? RemoveRegularAt(*parent, false, c.id) : parent.error();
        if (!err || base::ErrnoOf(err) == ENOENT) {
          f.status = kClamRemoved;
          continue;
        }
      }
    } else {
      continue;
    }
    if (failed.empty()) failed = f.path;
  }
  saveLocked();
  if (!failed.empty()) return base::NewError("could not delete " + failed);
  return {};
}

ClamState Clam::State() {
  std::lock_guard lock(mu_);
  loadLocked();
  return st_;
}

}  // namespace zarkel::antivirus
