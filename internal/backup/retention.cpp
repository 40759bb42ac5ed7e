/*
 * Sorts snapshots newest first and marks those to keep, then deletes the rest from a store.
 * Policy::Apply holds one vector of marks which the age window and three bucket passes add to; the
 * key functions turn a time into the bucket name those passes compare. Housekeep opens all
 * summaries before its first deletion, stops early when the newest is suspect, and prunes chunks
 * only once it has read the manifest of each snapshot that stays.
 */
#include "internal/backup/retention.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace zarkel::backup {

const base::Error ErrForeignKey = base::NewError("the store holds snapshots made with another key");

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from 1 March here, so January and February belong to the year before and a
  // leap day comes last.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t YearOfDays(int64_t days) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (month <= 2);
}

using KeyFunc = std::function<std::string(base::Time)>;

// Marks the newest snapshot of each bucket that is not suspect, for the
// `count` newest buckets that have one.
void KeepPerBucket(const Policy& p, const std::vector<Snapshot>& sorted, int count,
                   const KeyFunc& key, std::vector<bool>& kept) {
  std::optional<std::string> last;
  int keepers = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Only buckets that got a keeper count, so days without a snapshot use up none of the count. A
    // count of 0 returns at once.
    if (keepers >= count) return;
    std::string k = key(sorted[i].Time);
    if (last && *last == k) continue;
    // Skipping before last is set leaves the bucket open, so the next older snapshot in it can be
    // the keeper.
    if (p.suspect(sorted[i])) continue;
    kept[i] = true;
    last = std::move(k);
    ++keepers;
  }
}

}  // namespace

std::string dayKey(base::Time t) {
  auto c = t.ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string isoWeekKey(base::Time t) {
  auto c = t.ToCivil();
  int64_t days = DaysFromCivil(c.year, c.month, c.day);
  // 1970-01-01 was a Thursday; weeks run Monday to Sunday and belong to the
  // year of their Thursday.
  int64_t weekday = ((days + 3) % 7 + 7) % 7;  // Monday 0
  // For Friday 2027-01-01 weekday is 4, so this is 2026-12-31; that is 364 days after 1 January
  // 2026, and 364 / 7 + 1 gives 2026-W53.
  int64_t thursday = days - weekday + 3;
  int64_t year = YearOfDays(thursday);
  int64_t week = (thursday - DaysFromCivil(year, 1, 1)) / 7 + 1;
  return fmt::format("{}-W{:02d}", year, week);
}

std::string monthKey(base::Time t) {
  auto c = t.ToCivil();
  return fmt::format("{:04d}-{:02d}", c.year, c.month);
}

bool Policy::suspect(const Snapshot& s) const {
  // Acked is matched against First, which a later snapshot inherits from its parent's alert, so
  // one acknowledgement covers the whole chain.
  return s.Alert && s.Alert->Ransomware() &&
         std::find(Acked.begin(), Acked.end(), s.Alert->First) == Acked.end();
}

Policy::Split Policy::Apply(const std::vector<Snapshot>& snapshots, base::Time now) const {
  std::vector<Snapshot> sorted = snapshots;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.Time.After(b.Time); });
  std::vector<bool> kept(sorted.size(), false);
  // The newest stays whatever its age or alert, even with all counts at 0.
  if (!sorted.empty()) kept[0] = true;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // A snapshot dated after now gives a negative age and stays too.
    if (now.Sub(sorted[i].Time) <= Within) kept[i] = true;
  }
  KeepPerBucket(*this, sorted, Daily, dayKey, kept);
  KeepPerBucket(*this, sorted, Weekly, isoWeekKey, kept);
  KeepPerBucket(*this, sorted, Monthly, monthKey, kept);
  Split out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    (kept[i] ? out.kept : out.dropped).push_back(std::move(sorted[i]));
  }
  return out;
}

Policy DefaultPolicy(std::vector<std::string> acked) {
  return Policy{.Within = std::chrono::hours(24),
                .Daily = 30,
                .Weekly = 12,
                .Monthly = 12,
                .Acked = std::move(acked)};
}

base::Result<HousekeepResult> Housekeep(const base::Context& ctx, Store& store, const Cipher& c,
                                        base::Time now, const Policy& policy) {
  HousekeepResult result;
  auto blobs = store.Snapshots(ctx);
  if (!blobs) return std::unexpected(blobs.error());
  std::vector<Snapshot> snapshots;
  snapshots.reserve(blobs->size());
  for (const SnapshotBlob& b : *blobs) {
    auto s = OpenMeta(c, b.Name, b.Meta);
    // Any summary that fails to open ends the pass here, while the store is still untouched.
    if (!s) return std::unexpected(ErrForeignKey);
    snapshots.push_back(std::move(*s));
  }
  if (snapshots.empty()) return result;
  const Snapshot* newest = &snapshots.front();
  for (const Snapshot& s : snapshots) {
    if (s.Time.After(newest->Time)) newest = &s;
  }
  if (policy.suspect(*newest)) {
    result.Paused = true;
    return result;
  }

  Policy::Split split = policy.Apply(snapshots, now);
  for (Snapshot& s : split.dropped) {
    base::Error err = store.DeleteSnapshot(ctx, s.Name);
    if (base::Is(err, ErrLocked)) {
      ++result.Locked;
      // A locked snapshot still needs its chunks, so it joins the kept ones and its manifest is
      // read below.
      split.kept.push_back(std::move(s));
    } else if (!err || base::Is(err, ErrNotFound)) {
      ++result.Dropped;
    } else {
      return std::unexpected(err);
    }
  }
  if (result.Dropped == 0) return result;

  IDSet keep;
  for (const Snapshot& s : split.kept) {
    auto blob = store.GetSnapshot(ctx, s.Name);
    // An unread manifest must end the pass: pruning with an incomplete keep set would remove
    // chunks that a kept snapshot names.
    if (!blob) return std::unexpected(blob.error());
    auto m = OpenManifest(c, s.Name, *blob);
    if (!m) return std::unexpected(m.error());
    for (const Entry& e : m->Entries) keep.insert(e.Chunks.begin(), e.Chunks.end());
  }
  Pruned pruned;
  base::Error err = store.Prune(ctx, keep, pruned);
  if (err && !base::Is(err, ErrLocked)) return std::unexpected(err);
  result.Chunks = pruned.Removed;
  result.Freed = pruned.Freed;
  return result;
}

}  // namespace zarkel::backup
