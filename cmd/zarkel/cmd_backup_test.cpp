// The backup command's texts on a frozen clock and its argument forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cmd/zarkel/cli.h"
#include "cmd/zarkel/zone_test.h"

namespace zarkel::cli {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The times below read as CET.
class BackupCommandTest : public CETTest {
 protected:
  // 2025-03-07 14:05 CET.
  const base::Time now_ = base::Time::Unix(1741352700);

  // An enabled backup that has not run yet. Two targets share id 5 on purpose: the lines below
  // expect "nas", so the later entry gives the name. Next is six hours after 14:05, hence the
  // "20:05" in the expected texts.
  client::BackupView view() const {
    client::BackupView v;
    v.Enabled = true;
    v.Target = 5;
    v.Targets = std::vector<client::TargetView>{{5, "old nas", "", true}, {5, "nas", "", true}};
    v.Folders = std::vector<std::string>{"/home/ann/Docs", "/home/ann/Pictures"};
    v.Every = "6h";
    v.Next = now_.Add(hours(6));
    return v;
  }
};

TEST_F(BackupCommandTest, BackupLineForEachState) {
  // The age is shown in whole minutes: 90 seconds read as "1m0s", and the 61 minutes of the failed
  // result as "1h1m0s". 3 << 20 bytes read as "3.0 MB".
  client::BackupResult ok{.Time = now_.Add(-seconds(90)), .OK = true, .Files = 12,
                          .Bytes = 3 << 20, .Skipped = 2};
  client::BackupResult failed{.Time = now_.Add(-minutes(61)), .Error = "disk full"};
  struct Case {
    std::string name;
    std::function<void(client::BackupView&)> change;
    std::string want;
  };
  // Several rows set more than one state at once to pin down which wins: a folder error hides the
  // last failure, and a running job hides it too. A local folder takes the place of the device's
  // name.
  const Case cases[] = {
      {"off", [](auto& v) { v.Enabled = false; }, "backup: off"},
      {"first", [](auto&) {}, "backup: to nas — waiting for the first run"},
      {"unknown device", [](auto& v) { v.Targets->clear(); },
       "backup: to device 5 — waiting for the first run"},
      {"ok", [&](auto& v) { v.Last = ok; },
       "backup: to nas — ok 1m0s ago, 12 files, 3.0 MB, 2 skipped; next 20:05"},
      {"failed", [&](auto& v) { v.Last = failed; },
       "backup: to nas — failed 1h1m0s ago: disk full (retrying 20:05)"},
      {"folder error wins over the failure",
       [&](auto& v) {
         v.Local = "/media/usb";
         v.LocalError = "/media/usb is not there: connect the backup drive";
         v.Last = failed;
       },
       "backup: to /media/usb — waiting: /media/usb is not there: connect the backup drive"},
      {"running",
       [&](auto& v) {
         // The old failure is left in place, so this row would print "failed" if the running job
         // were not looked at first.
         v.Last = failed;
         v.Running = client::JobView{{.Phase = "copying"}, now_};
       },
       "backup: to nas — running (copying)"},
      {"control characters",
       [&](auto& v) {
         // The escape byte, the line breaks and the two-byte control character C2 9B must vanish,
         // while the plain "[2J" after the escape stays as text. Otherwise a folder name or an
         // error could move the cursor or clear the terminal.
         v.Local = "/media/u\x1b[2Jsb\n";
         v.Last = client::BackupResult{.Time = now_, .Error = "bad\rname\xc2\x9b"};
       },
       "backup: to /media/u[2Jsb — failed 0s ago: badname (retrying 20:05)"},
  };
  for (const auto& c : cases) {
    // A fresh view for each row, so that one row's change can't reach the next.
    client::BackupView v = view();
    c.change(v);
    EXPECT_EQ(backupLine(v, now_), c.want) << c.name;
  }
}

TEST_F(BackupCommandTest, ShowFormPrintsFoldersStoreAndProgress) {
  client::BackupView v = view();
  // Done is measured against Bytes and gives "5.0 MB of 10.0 MB read"; Sent is counted apart from
  // them, as "1.0 MB sent".
  v.Running = client::JobView{
      {.Phase = "copying", .Files = 40, .Bytes = 10 << 20, .Done = 5 << 20, .Sent = 1 << 20},
      now_};
  v.Store = {.Enabled = true, .Path = "/srv/backups", .Listening = true, .Sources = 2};
  EXPECT_EQ(backupText(v, now_),
            "backup: to nas — running (copying)\n"
            "folders: /home/ann/Docs; /home/ann/Pictures\n"
            "every: 6h\n"
            "keeping other devices' backups in /srv/backups (listening, 2 devices)\n"
            "running: copying 40 files, 5.0 MB of 10.0 MB read, 1.0 MB sent\n");

  // A device may keep others' backups while its own is off, so the store line must appear without
  // the folders and the interval. With neither Listening nor an error set, the store reads as
  // waiting for the network.
  client::BackupView off;
  off.Store = {.Enabled = true, .Path = "/srv/backups"};
  EXPECT_EQ(backupText(off, now_),
            "backup: off\n"
            "keeping other devices' backups in /srv/backups (waiting for the network, 0 devices)\n");
  // An error takes the place of the waiting text inside the brackets; the device count stays.
  off.Store.Error = "listen tcp: address in use";
  EXPECT_EQ(backupText(off, now_),
            "backup: off\n"
            "keeping other devices' backups in /srv/backups (listen tcp: address in use, 0 "
            "devices)\n");
}

TEST_F(BackupCommandTest, ShowFormPrintsTheRestore) {
  backup::RestoreResult done;
  // The line's "1 failed" and "1 held back" count the entries of Errors and Held, and each entry
  // also gets an indented line of its own. Scanned adds "checked for viruses".
  done.Files = 2;
  done.Bytes = 3 << 20;
  done.Scanned = true;
  done.Errors = {{"/home/ann/Docs/a.txt", "fetch chunk: not found in the backup store"}};
  done.Held = {{"/home/ann/Docs/bad.exe", "ClamAV found Eicar"}};
  struct Case {
    std::string name;
    client::RestoreView r;
    std::string want;
  } cases[] = {
      {"running",
       {.Running = true,
        .Progress = {.Phase = "restoring", .Files = 3, .Bytes = 4 << 20, .Done = 1 << 20},
        .Dest = "/tmp/out"},
       "restore into /tmp/out: restoring 3 files, 1.0 MB of 4.0 MB written\n"},
      {"done", {.Result = done},
       "restore: done, 2 files (3.0 MB), 1 failed, 1 held back, checked for viruses\n"
       "  failed: /home/ann/Docs/a.txt: fetch chunk: not found in the backup store\n"
       "  held back: /home/ann/Docs/bad.exe: ClamAV found Eicar\n"},
      {"failed", {.Error = "nothing in this snapshot matches the chosen paths"},
       "restore: failed: nothing in this snapshot matches the chosen paths\n"},
  };
  for (const auto& c : cases) {
    // The view is otherwise at its defaults, so "backup: off" comes first and a restore is
    // reported even with no backup set up.
    client::BackupView v;
    v.Restore = c.r;
    EXPECT_EQ(backupText(v, now_), "backup: off\n" + c.want) << c.name;
  }
}

TEST_F(BackupCommandTest, SnapshotTable) {
  // An empty list still prints the header, with columns only as wide as their titles, and a line
  // saying so.
  EXPECT_EQ(snapshotsText({}), "SNAPSHOT  TIME  FILES  SIZE  NEW  SKIPPED\n(no snapshots yet)\n");
  // 2048 bytes read as "2.0 KB" and 100 stay "100 B". The 28-character name sets the width of the
  // first column.
  backup::Snapshot s{.Name = "1741352700000000000-0a1b2c3d", .Time = now_, .Files = 3,
                     .Bytes = 2048, .Skipped = 1, .NewBytes = 100};
  EXPECT_EQ(snapshotsText({s}),
            "SNAPSHOT                      TIME              FILES  SIZE    NEW    SKIPPED\n"
            "1741352700000000000-0a1b2c3d  2025-03-07 14:05  3      2.0 KB  100 B  1\n");
}

TEST_F(BackupCommandTest, ArgumentForms) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
    std::vector<std::string> rest;
    std::string to;
    uint32_t source;
  };
  const Case cases[] = {
      {{}, "", {}, "", 0},
      {{"now"}, "now", {}, "", 0},
      {{"--source", "7", "snapshots"}, "snapshots", {}, "", 7},
      // The usage's own example: the flag after the paths still is a flag.
      {{"restore", "1-ab12", "/home/ann/Docs/a.txt", "--to", "/tmp/restored"},
       "restore", {"1-ab12", "/home/ann/Docs/a.txt"}, "/tmp/restored", 0},
      {{"--to", "/tmp/r", "restore", "1-ab12", "/a", "--source=9", "/b"},
       "restore", {"1-ab12", "/a", "/b"}, "/tmp/r", 9},
      // After "--" a path may begin with a dash.
      {{"restore", "1-ab12", "--", "-odd", "--to"}, "restore", {"1-ab12", "-odd", "--to"}, "", 0},
      {{"--source", "4294967295", "snapshots"}, "snapshots", {}, "", 4294967295u},
      {{"snapshots", "--source", "1"}, "snapshots", {}, "", 1},
  };
  for (const auto& c : cases) {
    // Flags may stand before, between or after the words. What is left is split into the command
    // word and the rest in their given order, so "/a --source=9 /b" still yields "/a", "/b".
    auto a = parseBackupArgs(c.args);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->word, c.word);
    EXPECT_EQ(a->rest, c.rest);
    EXPECT_EQ(a->to, c.to);
    EXPECT_EQ(a->source, c.source);
  }
  // A device id past 32 bits is refused, not taken for another device.
  for (std::string bad : {"4294967297", "-1", "x"}) {
    // 4294967297 is 2^32 + 1 and would become device 1 if cut to 32 bits. The largest value that
    // fits, 4294967295, is accepted in the table above.
    std::vector<std::string> args = {"--source", bad, "snapshots"};
    auto a = parseBackupArgs(args);
    ASSERT_FALSE(a) << bad;
    // The kind of error matters, not only that there is one: a FlagExit marks a mistake in the
    // arguments, and the test against a service sees exit code 2 for this same id.
    EXPECT_NE(base::As<FlagExit>(a.error()), nullptr) << bad;
  }
  // A word past what now and snapshots take is refused, not ignored.
  for (std::vector<std::string> extra : {std::vector<std::string>{"now", "later"},
                                         std::vector<std::string>{"snapshots", "--", "x"}}) {
    // The second form shows that "--" is no way round the check: it ends the flags, but "x" is
    // still a word too many.
    auto a = parseBackupArgs(extra);
    ASSERT_FALSE(a) << extra[1];
    EXPECT_NE(base::As<FlagExit>(a.error()), nullptr);
  }
  // This test starts no service, and the answers are still about the arguments and not about a
  // failed connection.
  EXPECT_EQ(cmdBackup(std::vector<std::string>{"restore"}).Message(),
            "usage: zarkel backup restore SNAPSHOT [PATH...] [--to DIR]");
  EXPECT_EQ(cmdBackup(std::vector<std::string>{"later"}).Message(),
            "unknown backup command \"later\" (use now, snapshots or restore)");
}

}  // namespace
}  // namespace zarkel::cli
