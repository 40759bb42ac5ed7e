// Retention: which of a device's snapshots stay, and the housekeeping pass
// that deletes the others and lets the store drop unused chunks.
//
// Every snapshot of the last day stays, then the newest of each calendar
// day, ISO week and month for a number of each. A snapshot with an
// unacknowledged ransomware alert never keeps a bucket, and while the newest
// snapshot carries one nothing is deleted, so the snapshots from before an
// attack cannot age out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/snapshot.h"
#include "internal/backup/store.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace zarkel::backup {

struct Policy {
  base::Duration Within{0};        // every snapshot at most this old stays
  int Daily = 0;                   // days that keep one snapshot each
  int Weekly = 0;                  // ISO weeks that keep one each
  int Monthly = 0;                 // months that keep one each
  std::vector<std::string> Acked;  // acknowledged alerts, by their First

  // An unacknowledged ransomware alert.
  bool suspect(const Snapshot& s) const;

  struct Split {
    std::vector<Snapshot> kept;     // newest first
    std::vector<Snapshot> dropped;  // newest first
  };
  // Splits snapshots by the rules above as of now. Dates, weeks and months
  // are those of each snapshot's own UTC offset (the maker's local time).
  Split Apply(const std::vector<Snapshot>& snapshots, base::Time now) const;
};

// The service's rule: a day of everything, then 30 days, 12 weeks, 12 months.
Policy DefaultPolicy(std::vector<std::string> acked = {});

// Bucket keys: "2026-02-14", "2026-W07" (ISO 8601 year and week), "2026-02".
std::string dayKey(base::Time t);
std::string isoWeekKey(base::Time t);
std::string monthKey(base::Time t);

struct HousekeepResult {
  int Dropped = 0;      // snapshots deleted, counting those already gone
  int64_t Chunks = 0;   // chunks the prune removed
  int64_t Freed = 0;    // their bytes
  int Locked = 0;       // snapshots due to go that the store still locks
  bool Paused = false;  // nothing done: the newest snapshot is suspect
};

// "the store holds snapshots made with another key".
extern const base::Error ErrForeignKey;

// One pass over the device's own part of a store: list and open the
// summaries, split them with policy, delete the dropped ones newest first
// (ErrLocked keeps one and counts it), and when anything was deleted prune
// every chunk no kept manifest names. A failing delete ends the pass with
// its error (deletions done stay done); a store that refuses to prune yet
// (ErrLocked) is no error.
base::Result<HousekeepResult> Housekeep(const base::Context& ctx, Store& store, const Cipher& c,
                                        base::Time now, const Policy& policy);

}  // namespace zarkel::backup
