// What the av command prints for a view, and the folder it sends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "cmd/zarkel/cli.h"

namespace zarkel::cli {
namespace {

// Times read as CET here (no zone data needed).
class AVTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    if (tz) saved_tz_ = tz;
    // In a POSIX zone rule the sign is reversed: CET-1 is one hour ahead of UTC. Summer time
    // starts on the last Sunday of March, so the dates used here fall in winter time.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things, so the unset case is restored by
    // removing the variable.
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // 2025-03-07 14:05 CET.
  const base::Time t_ = base::Time::Unix(1741352700);
  bool had_tz_ = false;
  std::string saved_tz_;
};

// Each view starts as a copy of the one before, so its fields carry over. The error set on reading
// stays in bare and full, which shows that it is not printed once a report exists.
TEST_F(AVTextTest, Views) {
  client::AVView unsupported;
  EXPECT_EQ(avText(unsupported), "antivirus: Vrin Antivirus works on Windows PCs\n");

  client::AVView reading;
  reading.Supported = true;
  EXPECT_EQ(avText(reading), "antivirus: reading Microsoft Defender…\n");
  reading.Error = "scanner missing";
  EXPECT_EQ(avText(reading),
            "antivirus: reading Microsoft Defender…\n  error: scanner missing\n");

  client::AVView bare = reading;
  bare.Report.emplace();
  bare.Report->Level = "attention";
  bare.Report->Engine = "ClamAV";
  // The empty definitions version leaves two spaces before "never".
  EXPECT_EQ(avText(bare),
            "antivirus: attention (ClamAV)\n"
            "real-time protection: off\n"
            "virus definitions:  never\n"
            "last quick scan: never · last full scan: never\n"
            "automatic care: off\n");

  client::AVView full = bare;
  full.Auto = true;
  control::AVReport& r = *full.Report;
  r.Level = "risk";
  r.Reasons = {"1 threat found and not dealt with yet.", "Definitions are old."};
  r.RealTime = true;
  r.SigVersion = "27850";
  r.SigUpdated = t_;
  // A day after t_ gives 8 Mar; FullScan stays unset and prints as never.
  r.QuickScan = t_.Add(std::chrono::hours(24));
  r.Threats = {{"a", "Eicar", "Severe", "/home/ann/x.com", t_, "Detected", true},
               {"b", "Old", "Low", "/tmp/y", t_, "Quarantined", false}};
  // Three minutes after 14:05 gives the 14:08 in the running line, which carries no date.
  full.Running = client::AVAction{"quick", "Quick scan", "", "you", t_.Add(std::chrono::minutes(3))};
  full.Last = client::AVAction{"update", "Update", "", "auto", t_, t_, "mirror unreachable"};
  EXPECT_EQ(avText(full),
            "antivirus: risk (ClamAV)\n"
            "  - 1 threat found and not dealt with yet.\n"
            "  - Definitions are old.\n"
            "real-time protection: on\n"
            "virus definitions: 27850 7 Mar 2025 14:05\n"
            "last quick scan: 8 Mar 2025 14:05 · last full scan: never\n"
            "running: Quick scan since 14:08\n"
            "last action: Update failed: mirror unreachable\n"
            "threat: Eicar (Severe) /home/ann/x.com · Detected, ACTIVE · 7 Mar 14:05\n"
            "threat: Old (Low) /tmp/y · Quarantined · 7 Mar 14:05\n"
            "automatic care: on\n");
}

TEST(AVFolderTest, AbsoluteAndClean) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in, want;
  };
  // The cases cover a relative name, dot steps with a trailing slash, a doubled slash, and the
  // root, whose only slash must survive.
  const Case cases[] = {
      {"Documents", cwd + "/Documents"},
      {"a/./b/../c/", cwd + "/a/c"},
      {"/srv//photos/../music/.", "/srv/music"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(*avFolder(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zarkel::cli
