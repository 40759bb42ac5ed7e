// The backup command against a running service on a frozen clock: what it
// prints and its exit code for each form, with another device's backups in
// the same folder, and with no service at all.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cmd/zarkel/cli.h"
#include "cmd/zarkel/zone_test.h"
#include "internal/base/files.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/client/daemon_harness_test.h"
#include "internal/client/local_server.h"

namespace zarkel::client {
namespace {

// Missing parent folders are made first, so a test can name a deep path at once. The file is
// truncated, so a second write to the same path leaves nothing of the old text behind.
void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A file that can't be read comes back as "<missing>", so a comparison fails with readable text
// instead of dereferencing an empty result.
std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<missing>";
}

// An address where nothing listens.
std::string ClosedAddr() {
  // Port 0 lets the system pick a free port. The address is taken while the listener is open, and
  // closing it is what makes a later dial end in "connection refused".
  auto l = base::ListenTCP("127.0.0.1:0");
  std::string addr = (*l)->Addr();
  (*l)->Close();
  return addr;
}

// The search resumes after the inserted text, so a value that itself holds the placeholder is not
// expanded again. `from` must not be empty: an empty needle matches at every position, and the
// loop would keep inserting without reaching an end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The time of a snapshot as the service lists it, in the table's form. The
// backup engine stamps snapshots with the system's clock.
std::string SnapshotTime(const std::string& api, uint32_t source, const std::string& name) {
  // Source 0 asks for this device's own snapshots, another number for the device with that node
  // id. A failed call or an absent snapshot comes back as text in place of the time, so the table
  // comparison that uses it fails and shows the cause.
  auto list = NewLocal(api).BackupSnapshots(source);
  if (!list) return list.error().Message();
  for (const auto& s : *list) {
    if (s.Name != name) continue;
    std::time_t t = s.Time.Unix();
    std::tm tm{};
    // Local time is used so that the expected text is read in the same zone as the command's
    // output, both in this process. The form takes 16 characters plus the terminator, well within
    // the buffer.
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
  }
  return "no snapshot " + name;
}

// Holds process-wide state for one test: the time zone and the clock the commands read.
// commandClock points into this object, so TearDown must put the system clock back before the
// fixture goes. The local server is closed before the base class tears down the daemon it was
// built on.
class BackupCommandServiceTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    zone_.emplace();
    cli::commandClock = &clock_;
  }
  void TearDown() override {
    cli::commandClock = &base::SystemClock();
    if (srv_) srv_->Close();
    zone_.reset();
    DaemonTest::TearDown();
  }

  struct Ran {
    int code;
    std::string out, err;
  };
  // `zarkel backup ARGS` in this process, on this service's local API
  // unless the arguments name another.
  Ran Backup(std::vector<std::string> args) {
    // Only the two-word form, "--local-api" followed by an address, counts as naming another
    // service. Without it srv_ must already be set, since its address is read here.
    if (std::find(args.begin(), args.end(), "--local-api") == args.end()) {
      args.insert(args.begin(), {"--local-api", srv_->Addr()});
    }
    args.insert(args.begin(), "backup");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Main takes the words after the program name, so "backup" is the first. Both streams are
    // captured around this call alone, which keeps the fixture's own output out of the comparison.
    int code = cli::Main(args);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, out, ::testing::internal::GetCapturedStderr()};
  }

  std::optional<cli::ScopedCET> zone_;
  std::unique_ptr<LocalServer> srv_;
};

TEST_F(BackupCommandServiceTest, CommandsAgainstTheRunningService) {
  std::string usb = Dir("usb"), src = Dir("files"), out = Dir("out");
  WriteFile(src + "/docs/report.txt", "quarterly numbers");
  // With the 17 bytes of the report this makes 200017 bytes, and 200017 / 1024 is 195.3, the
  // "195.3 KB" the rows below expect.
  WriteFile(src + "/photo.jpg", std::string(200000, 'p'));
  std::filesystem::create_directories(usb);

  // Another device of the account keeps its backups in the same folder.
  Daemon& other = Started(Registered("b"), Cfg("b"));
  WriteFile(Dir("b-files/notes.txt"), "from b");
  ASSERT_FALSE(other.SetBackup(base::Context(), true, 0, usb, {Dir("b-files")}, "1h"));
  // LastBackup is read only after this line shows that the first run has ended; before that there
  // may be no snapshot to name.
  ASSERT_TRUE(WaitLog("backup: 1 files (0 MB) to " + usb));
  std::string other_id = std::to_string(Held(other)->NodeID);
  std::string other_snap = Held(other)->LastBackup->Snapshot;

  Daemon& d = Started(Registered("a"), Cfg("a"));
  auto srv = newLocalServer(d, "127.0.0.1:0");
  ASSERT_TRUE(srv) << srv.error();
  srv_ = std::move(*srv);
  // These stay empty until the rows' `then` functions set them. The table is built before that, so
  // it carries marks such as $OLD, which are expanded only when a row runs.
  std::string old_snap, new_snap, old_time, new_time, other_time;

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // exact, or a prefix when it ends in "..."
    std::function<void()> then;
  };
  // Each row runs on what the rows before it left.
  const Case cases[] = {
      {{}, 0, "backup: off\n", ""},
      {{"now"}, 1, "", "error: backup is not set up yet\n",
       [&] {
         // The row before this had to fail with no backup set up. Turning the backup on starts the
         // first run without a "now", and the rows below build on its snapshot.
         ASSERT_FALSE(d.SetBackup(base::Context(), true, 0, usb, {src}, "1h"));
         ASSERT_TRUE(WaitLog("backup: 2 files (0 MB) to " + usb));
         old_snap = Held(d)->LastBackup->Snapshot;
         old_time = SnapshotTime(srv_->Addr(), 0, old_snap);
         other_time = SnapshotTime(srv_->Addr(), Held(other)->NodeID, other_snap);
         // The next row expects "1m0s ago" for these 90 seconds: the age is cut to whole minutes.
         clock_.Advance(std::chrono::seconds(90));
       }},
      {{},
       0,
       "backup: to $USB — ok 1m0s ago, 2 files, 195.3 KB, 0 skipped; next 00:13\n"
       "folders: $SRC\n"
       "every: 1h\n",
       ""},
      {{"now"},
       0,
       "backup started; watch it with: zarkel backup\n",
       "",
       [&] {
         // This is the same text the first run logged. It proves a second run only because the
         // logs are cleared before each command.
         ASSERT_TRUE(WaitLog("backup: 2 files (0 MB) to " + usb));
         new_snap = Held(d)->LastBackup->Snapshot;
         // Unchanged files still give a snapshot of their own. The listing below shows it first,
         // with 0 B of new data against 195.3 KB for the first one.
         ASSERT_NE(new_snap, old_snap);
         new_time = SnapshotTime(srv_->Addr(), 0, new_snap);
       }},
      {{"snapshots"}, 0,
       "SNAPSHOT                      TIME              FILES  SIZE      NEW       SKIPPED\n"
       "$NEW  $TNEW  2      195.3 KB  0 B       0\n"
       "$OLD  $TOLD  2      195.3 KB  195.3 KB  0\n",
       ""},
      {{"--source", "$B", "snapshots"}, 0,
       "SNAPSHOT                      TIME              FILES  SIZE  NEW  SKIPPED\n"
       "$BSNAP  $TB  1      6 B   6 B  0\n",
       ""},
      {{"--source", "99", "snapshots"}, 1, "", "error: no key for that device's backups is on file\n"},
      {{"--source", "4294967297", "snapshots"}, 2, "",
       "invalid value \"4294967297\" for flag -source: value out of range\n..."},
      // The usage's own example: the folder after the path is where the
      // file goes, not a path to restore.
      {{"restore", "$OLD", "$SRC/docs/report.txt", "--to", "$OUT"}, 0,
       "restore started; watch it with: zarkel backup\n", "",
       [&] {
         ASSERT_TRUE(WaitLog("restore: 1 files"));
         EXPECT_EQ(ReadAll(out + "/report.txt"), "quarterly numbers");
         // Spoils the source file, so that the next restore has to write it back for its check to
         // pass. The newer snapshot was taken before this and still holds the old text.
         WriteFile(src + "/docs/report.txt", "overwritten");
       }},
      // Without a folder, this device's files go back to their places.
      {{"restore", "$NEW", "$SRC/docs"}, 0, "restore started; watch it with: zarkel backup\n", "",
       [&] {
         // One file and not two: only the docs folder was chosen, so photo.jpg is left out.
         ASSERT_TRUE(WaitLog("restore: 1 files"));
         EXPECT_EQ(ReadAll(src + "/docs/report.txt"), "quarterly numbers");
       }},
      {{"--source", "$B", "restore", "$BSNAP"}, 1, "",
       "error: another device's files need a folder to restore into\n"},
      {{"restore", "$BSNAP", "--source", "$B", "--to", "$OUT/b"}, 0,
       "restore started; watch it with: zarkel backup\n", "",
       [&] {
         ASSERT_TRUE(WaitLog("restore: 1 files"));
         // Nothing chosen: the whole paths below the folder.
         EXPECT_EQ(ReadAll(out + "/b" + Dir("b-files/notes.txt")), "from b");
       }},
      {{"restore", "1700000000000000000-0a1b2c3d", "--to", "$OUT"}, 1, "",
       "error: not found in the backup store\n"},
      {{"restore", "../$OLD"}, 1, "", "error: bad snapshot name\n"},
      {{"restore", "$OLD", "--to", "relative/place"}, 1, "",
       "error: the restore folder must be a full path\n"},
      {{"restore"}, 1, "", "error: usage: zarkel backup restore SNAPSHOT [PATH...] [--to DIR]\n"},
      {{"later"}, 1, "", "error: unknown backup command \"later\" (use now, snapshots or restore)\n"},
      // No service.
      {{"--local-api", "$CLOSED"}, 1, "",
       "error: VELDOR Vrin is not running (Get \"http://$CLOSED/backup\": dial tcp $CLOSED: "
       "connect: connection refused)\n"},
      {{"--local-api", "$CLOSED", "now"}, 1, "",
       "error: Post \"http://$CLOSED/backup/run\": dial tcp $CLOSED: connect: connection "
       "refused\n"},
  };
  std::string closed = ClosedAddr();
  // Works on a copy and reads the captured strings at the time of the call, so each row sees the
  // latest names. $BSNAP must be replaced before $B, which is its beginning; the other way round,
  // "$BSNAP" would turn into the device id followed by "SNAP".
  auto fill = [&](std::string s) {
    ReplaceAll(s, "$USB", usb);
    ReplaceAll(s, "$SRC", src);
    ReplaceAll(s, "$OUT", out);
    ReplaceAll(s, "$TOLD", old_time);
    ReplaceAll(s, "$TNEW", new_time);
    ReplaceAll(s, "$TB", other_time);
    ReplaceAll(s, "$OLD", old_snap);
    ReplaceAll(s, "$NEW", new_snap);
    ReplaceAll(s, "$BSNAP", other_snap);
    ReplaceAll(s, "$B", other_id);
    ReplaceAll(s, "$CLOSED", closed);
    return s;
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a));
    std::string line = "backup " + base::Join(args, " ");
    // Cleared before the command and not after it, so that a WaitLog in this row's `then` can't
    // match a line from an earlier row, nor miss one the command itself caused.
    ClearLogs();
    Ran r = Backup(args);
    EXPECT_EQ(r.code, c.code) << line << "\n" << r.err;
    EXPECT_EQ(r.out, fill(c.out)) << line;
    std::string err = fill(c.err);
    // The three dots are cut off and the rest must open the output. The flag error uses this
    // because more text follows its first line.
    if (err.ends_with("...")) {
      EXPECT_TRUE(r.err.starts_with(err.substr(0, err.size() - 3))) << line << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err, err) << line;
    }
    if (c.then) c.then();
    // A failed ASSERT inside `then` leaves only that function. The test must stop here itself, as
    // later rows need the names and files this one was to leave.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zarkel::client
