/*
 * Tests the bucket keys, the split made by Policy::Apply and the whole Housekeep pass, all against
 * the fixed time kNow so that dates and weeks come out the same on each run. The split tests build
 * bare snapshots with At. The Housekeep tests go through HousekeepTest, whose Add seals a snapshot
 * into a MemStore together with one chunk of its own, so the chunks left afterwards show which
 * snapshots the prune respected.
 */
#include "internal/backup/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace zarkel::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kDay = 86400;
// 2026-03-15T12:00:00Z, a Sunday.
const base::Time kNow = base::Time::Unix(1773576000);

// Without a name it gets one made from its time, so snapshots of different times have different
// names.
Snapshot At(base::Time t, std::string name = "") {
  Snapshot s;
  s.Name = name.empty() ? std::to_string(t.UnixNano()) + "-abcd" : std::move(name);
  s.Time = t;
  return s;
}

// The argument is the alert's First, the value a policy's Acked list has to contain to clear it.
Alert Ransom(std::string first) {
  return Alert{.Level = "ransomware", .First = std::move(first), .Reasons = {"x"}};
}

std::vector<std::string> Days(const std::vector<Snapshot>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(dayKey(s.Time));
  return out;
}

TEST(Retention, BucketKeysUseTheSnapshotsOwnOffset) {
  struct Case {
    base::Time t;
    std::string day, week, month;
  };
  // The first four cases lie around New Year, where the ISO year can differ from the calendar
  // year: Monday 2024-12-30 has its Thursday on 2 January 2025 and so falls in 2025-W01. The last
  // two are one instant at two offsets, which changes the day and month but not the week.
  for (const Case& c : std::vector<Case>{
           {base::Time::Unix(1767225600), "2026-01-01", "2026-W01", "2026-01"},  // a Thursday
           {base::Time::Unix(1798761600), "2027-01-01", "2026-W53", "2027-01"},  // a Friday
           {base::Time::Unix(1735516800), "2024-12-30", "2025-W01", "2024-12"},  // a Monday
           {base::Time::Unix(1609632000), "2021-01-03", "2020-W53", "2021-01"},  // a Sunday
           {base::Time::Unix(1771027200), "2026-02-14", "2026-W07", "2026-02"},
           // 23:30 UTC on 28 February is already 1 March at +01:00.
           {base::Time::Unix(1772321400, 0, 3600), "2026-03-01", "2026-W09", "2026-03"},
           {base::Time::Unix(1772321400), "2026-02-28", "2026-W09", "2026-02"},
       }) {
    EXPECT_EQ(dayKey(c.t), c.day);
    EXPECT_EQ(isoWeekKey(c.t), c.week) << c.day;
    EXPECT_EQ(monthKey(c.t), c.month) << c.day;
  }
}

TEST(Retention, ApplyKeepsTheNewestRecentAndOnePerBucket) {
  Policy p = DefaultPolicy();
  EXPECT_THAT(p.Apply({}, kNow).kept, IsEmpty());

  // One snapshot older than every bucket still stays: it is the newest.
  Policy none{.Within = std::chrono::hours(24)};
  // All counts are 0 and 400 days is far outside the window, so only the rule for the newest can
  // keep it.
  auto split = none.Apply({At(kNow.Add(-std::chrono::hours(24 * 400)))}, kNow);
  EXPECT_EQ(split.kept.size(), 1u);

  // Ten snapshots of the last day, and one in the future: all stay.
  std::vector<Snapshot> today;
  // Two hours apart, the oldest is 18 hours old and inside the 24-hour window.
  for (int i = 0; i < 10; ++i) today.push_back(At(kNow.Add(-std::chrono::hours(2 * i))));
  today.push_back(At(kNow.Add(std::chrono::hours(30))));
  split = none.Apply(today, kNow);
  EXPECT_EQ(split.kept.size(), 11u);
  EXPECT_THAT(split.dropped, IsEmpty());

  // Three on one day two days ago, and a newer one: that day keeps its
  // newest; when that one is suspect, the newest that is not.
  auto day = [](int hour) { return At(kNow.Add(-std::chrono::hours(48 + 12 - hour))); };
  // kNow less 60 hours is midnight on 13 March, so these three are at 09:00, 10:00 and 11:00 that
  // day, 51 to 49 hours old and out of reach of the window.
  std::vector<Snapshot> three = {At(kNow), day(9), day(10), day(11)};
  Policy daily{.Within = std::chrono::hours(24), .Daily = 30};
  split = daily.Apply(three, kNow);
  ASSERT_EQ(split.kept.size(), 2u);
  EXPECT_TRUE(split.kept[1].Time == day(11).Time);
  // Index 3 is day(11), until now the keeper of its day.
  three[3].Alert = Ransom(three[3].Name);
  split = daily.Apply(three, kNow);
  ASSERT_EQ(split.kept.size(), 2u);
  EXPECT_TRUE(split.kept[1].Time == day(10).Time);
  EXPECT_EQ(split.dropped.size(), 2u);
  // Acknowledged, it is an ordinary snapshot again.
  daily.Acked = {three[3].Name};
  EXPECT_TRUE(daily.Apply(three, kNow).kept[1].Time == day(11).Time);
}

TEST(Retention, OlderDaysStayOnlyAsWeekOrMonthKeepers) {
  // One snapshot at 10:00 UTC each day from 15 March back to 4 February.
  std::vector<Snapshot> forty;
  // The first is at 10:00 on 15 March, two hours before kNow. The second is already 26 hours old,
  // so the window adds nothing to what the day buckets keep.
  for (int i = 0; i < 40; ++i) forty.push_back(At(base::Time::Unix(1773568800 - i * kDay)));
  Policy days{.Within = std::chrono::hours(24), .Daily = 30};
  auto split = days.Apply(forty, kNow);
  ASSERT_EQ(split.kept.size(), 30u);
  // Thirty days counting 15 March itself reach back 29 days, to 14 February.
  EXPECT_EQ(dayKey(split.kept.back().Time), "2026-02-14");

  // Week 2026-W06 (2-8 February) keeps its Sunday; February's month keeper
  // is the 28th, inside the 30 days already.
  days.Weekly = 12;
  // The forty days touch only six ISO weeks, fewer than the 12 allowed. The Sundays of the five
  // newer weeks are day keepers already, so just one snapshot is added.
  split = days.Apply(forty, kNow);
  EXPECT_EQ(split.kept.size(), 31u);
  EXPECT_EQ(dayKey(split.kept.back().Time), "2026-02-08");
  days.Weekly = 0;
  days.Monthly = 12;
  EXPECT_EQ(days.Apply(forty, kNow).kept.size(), 30u);

  // Month keepers: the newest of each of the 12 newest months.
  std::vector<Snapshot> months;
  // Steps of 30 days back from 1 March 2026 skip February and hit December twice, on the 31st and
  // the 1st, so the 14 snapshots fall in 13 different months.
  for (int m = 0; m < 14; ++m) {
    months.push_back(At(base::Time::Unix(1772352000 - static_cast<int64_t>(m) * 30 * kDay)));
  }
  Policy monthly{.Monthly = 12};
  split = monthly.Apply(months, kNow);
  EXPECT_EQ(split.kept.size(), 12u);
  // The two are 1 December, whose month the 31st already holds, and 4 February 2025, the
  // thirteenth month. The empty February 2026 took no place among the 12.
  EXPECT_EQ(Days(split.dropped).size(), 2u);
}

// A store in memory that can lock snapshots and records its prunes.
class MemStore : public Store {
 public:
  struct Snap {
    std::string meta, manifest;
  };
  // Ordered by name, and the names start with the time, so Snapshots lists these oldest first and
  // Housekeep has to find the newest itself.
  std::map<std::string, Snap> snaps;
  std::set<std::string> locked;
  std::set<std::string> chunks;
  int prunes = 0;

  base::Error DeleteSnapshot(const base::Context&, std::string_view name) override {
    // The lock is checked before anything is erased, so a refused delete leaves the snapshot and
    // its manifest readable.
    if (locked.contains(std::string(name))) return ErrLocked;
    return snaps.erase(std::string(name)) ? base::Error() : ErrNotFound;
  }
  base::Result<std::string> GetChunk(const base::Context&, std::string_view) override {
    return std::unexpected(ErrNotFound);
  }
  base::Result<std::string> GetSnapshot(const base::Context&, std::string_view name) override {
    auto it = snaps.find(std::string(name));
    if (it == snaps.end()) return std::unexpected(ErrNotFound);
    return it->second.manifest;
  }
  base::Result<std::vector<std::string>> Missing(const base::Context&,
                                                 const std::vector<std::string>& ids) override {
    return ids;
  }
  base::Error Prune(const base::Context&, const IDSet& keep, Pruned& out) override {
    // Counted even when no chunk goes, so a test can tell a prune that removed nothing from one
    // that was never asked for.
    ++prunes;
    std::erase_if(chunks, [&](const std::string& id) {
      if (keep.contains(id)) return false;
      ++out.Removed;
      // Each chunk counts as 100 bytes whatever its content, which makes Freed simply 100 times
      // Removed.
      out.Freed += 100;
      return true;
    });
    return {};
  }
  base::Error PutChunk(const base::Context&, std::string_view, std::string_view) override {
    return {};
  }
  base::Error PutSnapshot(const base::Context&, std::string_view name, std::string_view meta,
                          std::string_view manifest) override {
    snaps[std::string(name)] = {std::string(meta), std::string(manifest)};
    return {};
  }
  base::Result<std::vector<SnapshotBlob>> Snapshots(const base::Context&) override {
    std::vector<SnapshotBlob> out;
    for (const auto& [name, s] : snaps) out.push_back({name, s.meta});
    return out;
  }
  base::Result<backup::Stats> Stats(const base::Context&) override { return backup::Stats{}; }
};

class HousekeepTest : public ::testing::Test {
 protected:
  Cipher c_{Key{}};
  MemStore store_;
  base::Context ctx_;

  // A snapshot `days` days before kNow using one chunk of its own.
  std::string Add(int days, std::optional<Alert> alert = std::nullopt) {
    Manifest m;
    // Only the Snapshot part of the manifest is assigned. The extra minute puts Add(0) just before
    // kNow and makes Add(2) 48 hours and one minute old.
    static_cast<Snapshot&>(m) =
        At(kNow.Add(-std::chrono::hours(24 * days) - std::chrono::minutes(1)));
    m.Alert = alert;
    // Derived from the snapshot's name, so no two snapshots share a chunk and ChunkOf can work out
    // the same id later; both must use the same text.
    std::string chunk = c_.ID("chunk " + m.Name);
    m.Entries.push_back(Entry{.Path = "/f", .Size = 1, .Chunks = {chunk}});
    store_.chunks.insert(chunk);
    // A base::Error is true when it holds an error, so EXPECT_FALSE means the store took the
    // snapshot.
    EXPECT_FALSE(store_.PutSnapshot(ctx_, m.Name, *sealMeta(c_, m), *sealManifest(c_, m)));
    return m.Name;
  }
  std::string ChunkOf(const std::string& name) { return c_.ID("chunk " + name); }
};

TEST_F(HousekeepTest, EmptyStoreDoesNothing) {
  auto r = Housekeep(ctx_, store_, c_, kNow, DefaultPolicy());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Dropped, 0);
  EXPECT_EQ(store_.prunes, 0);
}

TEST_F(HousekeepTest, DeletesDroppedSnapshotsAndPrunesTheirChunks) {
  // The newest snapshot fills the single day bucket, so both older ones are due to go.
  Policy p{.Within = std::chrono::hours(24), .Daily = 1};
  std::string newest = Add(0);
  std::string old1 = Add(2), old2 = Add(3);
  auto r = Housekeep(ctx_, store_, c_, kNow, p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Dropped, 2);
  EXPECT_EQ(r->Chunks, 2);
  EXPECT_EQ(r->Freed, 200);
  EXPECT_THAT(store_.chunks, ElementsAre(ChunkOf(newest)));
  EXPECT_EQ(store_.snaps.size(), 1u);
}

TEST_F(HousekeepTest, LockedSnapshotsStayWithTheirChunks) {
  Policy p{.Within = std::chrono::hours(24), .Daily = 1};
  std::string newest = Add(0);
  std::string locked = Add(2), gone = Add(3);
  store_.locked = {locked};
  auto r = Housekeep(ctx_, store_, c_, kNow, p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Dropped, 1);
  EXPECT_EQ(r->Locked, 1);
  // The locked snapshot's chunk survives because Housekeep reads its manifest along with the kept
  // ones.
  EXPECT_EQ(store_.chunks, (std::set<std::string>{ChunkOf(newest), ChunkOf(locked)}));

  // With every dropped snapshot locked nothing is pruned.
  store_.prunes = 0;
  // The first pass removed the unlocked one, so the locked one is all that is due. Nothing is
  // dropped and Housekeep returns before it reaches the prune.
  r = Housekeep(ctx_, store_, c_, kNow, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Dropped, 0);
  EXPECT_EQ(r->Locked, 1);
  EXPECT_EQ(store_.prunes, 0);
}

TEST_F(HousekeepTest, SuspectNewestSnapshotPausesEverything) {
  Policy p{.Within = std::chrono::hours(24), .Daily = 1};
  Add(3);
  Add(2);
  // The alert's First differs from the snapshot's own name, as with an inherited alert, so
  // acknowledging it below works by First and not by name.
  std::string newest = Add(0, Ransom("100-abcd"));
  auto r = Housekeep(ctx_, store_, c_, kNow, p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Paused);
  // Without the pause, Daily = 1 would have dropped the two older ones, as the second pass shows.
  EXPECT_EQ(store_.snaps.size(), 3u);
  EXPECT_EQ(store_.prunes, 0);

  p.Acked = {"100-abcd"};
  r = Housekeep(ctx_, store_, c_, kNow, p);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Paused);
  EXPECT_EQ(r->Dropped, 2);
}

TEST_F(HousekeepTest, SnapshotsOfAnotherKeyStopThePass) {
  Add(0);
  Add(5);
  Key other;
  other.Bytes[0] = 1;
  // The summaries were sealed with c_, so this cipher cannot open them and the pass ends at the
  // first one.
  auto r = Housekeep(ctx_, store_, Cipher(other), kNow, DefaultPolicy());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrForeignKey));
  EXPECT_EQ(r.error().Message(), "the store holds snapshots made with another key");
  EXPECT_EQ(store_.snaps.size(), 2u);
}

}  // namespace
}  // namespace zarkel::backup
