// The scanner driver against Debian's clamscan and freshclam, with a tiny
// signature database written by the test and no network.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "internal/antivirus/clam.h"
#include "internal/antivirus/fake_runner.h"
#include "internal/base/files.h"

namespace zarkel::antivirus {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kClamscan[] = "/usr/bin/clamscan";
constexpr char kFreshclam[] = "/usr/bin/freshclam";
constexpr char kMarker[] = "ZARKEL-TEST-BODY-MARKER";
constexpr char kHashed[] = "zarkel hashed test content\n";

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string MD5Hex(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr);
  return Hex(std::string_view(reinterpret_cast<char*>(digest), len));
}

// A body signature (.ndb) and a hash signature (.hdb).
void WriteSignatures(const std::string& dir) {
  PutFile(dir + "/test.ndb", fmt::format("Zarkel.Body:0:*:{}\n", Hex(kMarker)));
  PutFile(dir + "/test.hdb",
          fmt::format("{}:{}:Zarkel.Hash\n", MD5Hex(kHashed), std::string_view(kHashed).size()));
}

// The 512-byte header of a definitions file, built at `built`: enough for
// the scanner to report the definitions' version and date.
void WriteDailyHeader(const std::string& dir, Time built) {
  std::string header =
      fmt::format("ClamAV-VDB:01 Jan 2026 00-00 +0000:27850:2000000:90:{}:X:zarkel:{}",
                  std::string(32, '0'), built.Unix());
  header.resize(512, ' ');
  PutFile(dir + "/daily.cld", header);
}

class ClamReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kClamscan, X_OK) != 0) GTEST_SKIP() << "clamscan is not installed (clamav)";
    WriteSignatures(tmp / "db");
    ASSERT_FALSE(base::MkdirAll(root, 0755));
  }

  ClamConfig Config() {
    ClamConfig c;
    c.Scanner = kClamscan;
    c.Fresh = kFreshclam;
    c.DBDir = tmp / "db";
    c.Dir = tmp / "av";
    c.Quick = {root};
    c.Full = {root};
    return c;
  }

  TempDir tmp;
  std::string root = tmp / "scan";
};

TEST_F(ClamReal, FindsHoldsListsAndRemoves) {
  PutFile(root + "/body.txt", std::string("before ") + kMarker + " after");
  PutFile(root + "/deep/hash.bin", kHashed);
  PutFile(root + "/clean.txt", "nothing to see");
  Clam clam(Config());
  ASSERT_TRUE(clam.Installed());
  ASSERT_FALSE(clam.Scan({}, "quick", ""));

  ClamThreats t = clam.Threats();
  ASSERT_EQ(t.threats.size(), 2u);
  EXPECT_FALSE(t.quick.IsZero());
  std::set<std::string> names = {t.threats[0].Name, t.threats[1].Name};
  EXPECT_EQ(names, (std::set<std::string>{"Zarkel.Body.UNOFFICIAL", "Zarkel.Hash.UNOFFICIAL"}));
  EXPECT_FALSE(fs::exists(root + "/body.txt"));
  EXPECT_FALSE(fs::exists(root + "/deep/hash.bin"));
  EXPECT_TRUE(fs::exists(root + "/clean.txt"));
  std::vector<std::string> held;
  for (const auto& f : clam.State().threats) {
    EXPECT_EQ(f.status, kClamHeld);
    held.push_back(f.held);
    EXPECT_TRUE(fs::exists(f.held));
  }

  // The quarantine is left out of the next scan.
  ASSERT_FALSE(clam.Scan({}, "full", ""));
  EXPECT_EQ(clam.State().threats.size(), 2u);

  ASSERT_FALSE(clam.Remove({}));
  for (const auto& f : clam.State().threats) EXPECT_EQ(f.status, kClamRemoved);
  for (const auto& h : held) EXPECT_FALSE(fs::exists(h));
}

// A folder whose name ends in a line break makes the scanner print a line
// that names another file of the scan. That file must stay where it is.
TEST_F(ClamReal, CraftedNameLeavesTheTargetAlone) {
  std::string target = root + "/important.doc";
  PutFile(target, "the user's own document");
  PutFile(root + "/trap\n" + target, std::string(kMarker));
  Clam clam(Config());
  EXPECT_TRUE(base::Is(clam.Scan({}, "folder", root), ErrScanIncomplete));
  EXPECT_EQ(*base::ReadFile(target), "the user's own document");
  EXPECT_TRUE(clam.State().threats.empty());
  ASSERT_FALSE(clam.Remove({}));
  EXPECT_TRUE(fs::exists(target));
}

// An infected file whose name, or whose folder's name, holds a line break
// cannot be told from the scanner's output: the scan is incomplete, never
// clean, and what it can tell is held all the same.
TEST_F(ClamReal, LineBreakInANameMakesTheScanIncomplete) {
  for (std::string infected : {root + "/new\nline-infected.txt", root + "/fold\ner/inside.txt"}) {
    SCOPED_TRACE(infected);
    TempDir av;
    PutFile(infected, std::string("x ") + kMarker);
    PutFile(root + "/plain.txt", std::string("y ") + kMarker);
    ClamConfig c = Config();
    c.Dir = av / "av";
    Clam clam(c);
    base::Error err = clam.Scan({}, "folder", root);
    EXPECT_TRUE(base::Is(err, ErrScanIncomplete)) << err;
    ASSERT_EQ(clam.State().threats.size(), 1u);
    EXPECT_EQ(clam.State().threats[0].path, fs::canonical(root).string() + "/plain.txt");
    EXPECT_TRUE(fs::exists(infected));
    fs::remove(infected);
  }
}

// The scanner prints paths under the folder as it was given; a folder named
// with doubled slashes, "." or ".." must still have its findings held.
TEST_F(ClamReal, FolderNamedUncleanlyIsHeld) {
  ASSERT_EQ(::symlink(root.c_str(), (tmp / "link").c_str()), 0);
  const std::string found = fs::canonical(root).string() + "/sub/body.txt";
  for (std::string folder :
       {tmp.path() + "//scan", tmp / "./scan", tmp / "scan/sub/..", root + "/", tmp / "link"}) {
    SCOPED_TRACE(folder);
    TempDir av;
    PutFile(root + "/sub/body.txt", std::string("before ") + kMarker + " after");
    ClamConfig c = Config();
    c.Dir = av / "av";
    Clam clam(c);
    ASSERT_FALSE(clam.Scan({}, "folder", folder));
    EXPECT_FALSE(fs::exists(root + "/sub/body.txt"));
    ClamState st = clam.State();
    ASSERT_EQ(st.threats.size(), 1u);
    EXPECT_EQ(st.threats[0].path, found);
    EXPECT_EQ(st.threats[0].status, kClamHeld);
  }
}

TEST_F(ClamReal, KilledScannerIsAFailedScan) {
  PutFile(tmp / "bin/clamscan", "#!/bin/sh\nkill -KILL $$\n", 0755);
  ClamConfig c = Config();
  c.Scanner = tmp / "bin/clamscan";
  Clam clam(c);
  EXPECT_EQ(clam.Scan({}, "quick", "").Message(), "ClamAV could not scan: signal: killed");
  EXPECT_TRUE(clam.State().quick.IsZero());
}

TEST_F(ClamReal, BrokenDefinitionsFailTheScan) {
  WriteDailyHeader(tmp / "db", Time::Now());
  Clam clam(Config());
  base::Error err = clam.Scan({}, "quick", "");
  EXPECT_TRUE(err.Message().starts_with("ClamAV could not scan: ")) << err;
  EXPECT_TRUE(clam.State().quick.IsZero());
}

TEST_F(ClamReal, VersionAndDefinitionsAge) {
  struct Case {
    Duration age;
    std::string state, value;
    bool due;
  };
  std::vector<Case> cases = {
      {36h, "ok", "Current", true},
      {4 * 24h, "warn", "4 days old", true},
      {15 * 24h, "bad", "15 days old", true},
  };
  for (const auto& k : cases) {
    TempDir db;
    Time now = Time::Now();
    WriteDailyHeader(db.path(), now.Add(-k.age));
    ClamConfig c = Config();
    c.DBDir = db.path();
    Clam clam(c);
    ClamVersion v = clam.Version({});
    EXPECT_FALSE(v.engine.empty());
    EXPECT_EQ(v.sigs, "27850");
    EXPECT_EQ(v.date.Unix(), now.Add(-k.age).Unix());
    auto [checks, due] = ClamChecks(true, v, now);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].Value, "ClamAV " + v.engine);
    EXPECT_EQ(checks[1].State, k.state);
    EXPECT_EQ(checks[1].Value, k.value);
    EXPECT_EQ(due, k.due);
  }
  // Without definitions the version carries none.
  ClamConfig c = Config();
  c.DBDir = tmp / "empty";
  ASSERT_FALSE(base::MkdirAll(c.DBDir));
  ClamVersion v = Clam(c).Version({});
  EXPECT_FALSE(v.engine.empty());
  EXPECT_EQ(v.sigs, "");
}

// freshclam fetches only the custom database, from a file:// address; the
// official databases are excluded and the private mirror (which turns off
// the DNS look-up) is loopback and never asked.
TEST_F(ClamReal, UpdaterOffline) {
  if (::access(kFreshclam, X_OK) != 0) GTEST_SKIP() << "freshclam is not installed (clamav)";
  const passwd* pw = ::getpwuid(::geteuid());
  std::string owner = pw ? pw->pw_name : "root";
  auto conf = [&](const std::string& source) {
    return fmt::format(
        "DatabaseDirectory {}\nDatabaseOwner {}\nPrivateMirror 127.0.0.1\nMaxAttempts 1\n"
        "ExcludeDatabase daily\nExcludeDatabase main\nExcludeDatabase bytecode\n"
        "DatabaseCustomURL file://{}\nForeground yes\n",
        tmp / "fresh", owner, source);
  };
  ClamConfig c = Config();
  c.DBDir = tmp / "fresh";
  c.FreshConf = tmp / "freshclam.conf";
  PutFile(c.FreshConf, conf(tmp / "db/test.ndb"));
  Clam clam(c);
  ASSERT_FALSE(clam.Update({}));
  EXPECT_TRUE(fs::exists(tmp / "fresh/test.ndb"));
  EXPECT_TRUE(fs::exists(tmp / "av/freshclam.log"));

  PutFile(c.FreshConf, conf(tmp / "db/missing.ndb"));
  base::Error err = clam.Update({});
  EXPECT_TRUE(err.Message().starts_with("ClamAV could not fetch virus definitions: ")) << err;
}

}  // namespace
}  // namespace zarkel::antivirus
