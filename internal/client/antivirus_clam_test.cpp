// The service's antivirus over Debian's virus scanner with a signature
// database the test writes: a folder scan asked for through the local API
// quarantines the infected file, and `zarkel av remove` deletes it.
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/antivirus/clam_engine.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/client/antivirus_test.h"
#include "internal/client/local.h"
#include "internal/client/local_mux.h"
#include "internal/client/local_server.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The test needs the real scanner and skips itself where this program cannot be executed.
constexpr char kClamscan[] = "/usr/bin/clamscan";
constexpr char kMarker[] = "ZARKEL-SERVICE-SCAN-MARKER";

// Creates the parent folders first. A failed ASSERT here returns from the helper and marks the
// test failed, but does not stop the calling test.
void Put(const std::string& path, std::string_view text) {
  ASSERT_FALSE(base::MkdirAll(base::Dir(path)));
  ASSERT_FALSE(base::WriteFileAtomic(path, text, 0644));
}

// Errors go to `ec` instead of being thrown, so a missing folder simply gives an empty list.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().string());
  }
  return out;
}

TEST_F(AVTest, ScannerQuarantinesAndRemoves) {
  if (::access(kClamscan, X_OK) != 0) GTEST_SKIP() << "clamscan is not installed (clamav)";
  const std::string db = Dir("db"), scan = Dir("scan"), state = Dir("av");
  const std::string_view marker = kMarker;
  // One signature line: name, any file type, any offset, then the marker in hex. "ZARK" becomes
  // 5a41524b; the two-digit format keeps the bytes aligned.
  Put(db + "/test.ndb",
      fmt::format("Zarkel.Service:0:*:{:02x}\n",
                  fmt::join(std::vector<unsigned char>(marker.begin(), marker.end()), "")));
  // The marker sits in the middle of the text, so a match proves the scan looks past the file's
  // start. The second file shows that clean neighbours stay.
  Put(scan + "/docs/infected.txt", std::string("before ") + kMarker + " after");
  Put(scan + "/docs/clean.txt", "nothing to see");

  const std::string quarantine = base::JoinPath(state, "antivirus/quarantine");
  antivirus::ClamEngineOptions options;
  options.dir = base::JoinPath(state, "antivirus");
  options.db_dir = db;
  options.homes = Dir("homes");
  Daemon& d = Idle(std::make_shared<antivirus::ClamEngine>(std::move(options)));
  CountDone(d);
  // Port 0 lets the system pick a free one, which Addr() then gives to both the client and the
  // command.
  auto srv = serveLocalAPI("127.0.0.1:0", [&d](Mux& m) { d.avRoutes(m); },
                           {.admin = [](int) { return true; }});
  ASSERT_TRUE(srv) << srv.error();
  Local local = NewLocal((*srv)->Addr());

  auto started = local.AntivirusRun("folder", scan);
  ASSERT_TRUE(started) << started.error();
  // The request returns once the scan has started, so its result is looked at only after the
  // action is counted as done.
  ASSERT_TRUE(WaitDone(1, 120s));
  AVView scanned = d.AntivirusView();
  ASSERT_TRUE(scanned.Last);
  EXPECT_EQ(scanned.Last->Error, "");
  EXPECT_FALSE(fs::exists(scan + "/docs/infected.txt"));
  EXPECT_TRUE(fs::exists(scan + "/docs/clean.txt"));
  std::vector<std::string> held = FilesUnder(quarantine);
  // The held file's path is kept, because the removal below must delete exactly this file.
  ASSERT_EQ(held.size(), 1u);
  ASSERT_TRUE(scanned.Report);
  ASSERT_EQ(scanned.Report->Threats.size(), 1u);
  // The scanner adds ".UNOFFICIAL" to names from databases that are not its publisher's own.
  EXPECT_EQ(scanned.Report->Threats[0].Name, "Zarkel.Service.UNOFFICIAL");
  EXPECT_EQ(scanned.Report->Threats[0].Status, "Quarantined");
  // The report gives the resolved path, which differs from `scan` when the test folder lies behind
  // a symbolic link.
  EXPECT_EQ(scanned.Report->Threats[0].File, fs::canonical(scan).string() + "/docs/infected.txt");

  base::Command cmd;
  // Needs ZARKEL_BINARY_DIR in the environment, pointing at the build tree with the command
  // already built.
  cmd.argv = {std::string(std::getenv("ZARKEL_BINARY_DIR")) + "/cmd/zarkel/zarkel", "av",
              "--local-api", (*srv)->Addr(), "remove"};
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  base::ProcessResult r = base::SystemRunner().Run(ctx, cmd);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("running: Removing threats since "));
  // The command exits while the removal is still running; the count is 2 because the scan was the
  // first action.
  ASSERT_TRUE(WaitDone(2, 120s));
  EXPECT_FALSE(fs::exists(held[0]));
  AVView removed = d.AntivirusView();
  EXPECT_EQ(removed.Last->Kind, "remove");
  EXPECT_EQ(removed.Last->Error, "");
  // A removed threat stays listed with its new status instead of vanishing from the report.
  ASSERT_EQ(removed.Report->Threats.size(), 1u);
  EXPECT_EQ(removed.Report->Threats[0].Status, "Removed");
}

}  // namespace
}  // namespace zarkel::client
