// Installing the scanner on macOS: the release listing and the download
// come from a loopback server, the macOS tools' answers are recorded.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/antivirus/fake_runner.h"
#include "internal/antivirus/mac_engine.h"
#include "internal/base/http_server.h"
#include "internal/base/net.h"

namespace zarkel::antivirus {
namespace {

namespace fs = std::filesystem;

// Test fixture that points the engine's paths, downloads and commands at a temporary directory,
// the loopback server and the fake runner. A test sets recorded answers and response statuses
// first, then builds an engine from Options(). Those options hold a pointer to the fixture's
// runner, so the engine must not outlive the fixture.
class MacInstall : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the base address can be composed only after
  // listening has begun. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto listener = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error();
    ASSERT_FALSE(server.Start(std::move(*listener)));
    base_url = "http://" + server.Addr();
  }
  void TearDown() override { server.Shutdown(std::chrono::seconds(1)); }

  void Handle(base::ServerRequest& req, base::ServerResponse& res) {
    std::lock_guard lock(mu);
    paths.push_back(req.path);
    if (req.path == "/latest") {
      res.status = listing_status;
      // The signature file is listed ahead of the package, and its name contains the package's
      // full name, so picking the first asset whose name merely contains .pkg would fetch the
      // wrong one.
      res.body =
          R"({"assets":[{"name":"clamav-1.4.6.macos.universal.pkg.sig","browser_download_url":")" +
          base_url +
          R"(/download/x.sig"},{"name":"clamav-1.4.6.macos.universal.pkg","browser_download_url":")" +
          base_url + R"(/download/clamav-1.4.6.macos.universal.pkg"}]})";
    } else if (req.path.starts_with("/download/")) {
      res.status = package_status;
      res.body = "package bytes";
    } else {
      res.status = 404;
    }
  }

  MacOptions Options() {
    MacOptions o;
    o.dir = tmp / "av";
    o.bin_dirs = {tmp / "clamav/bin"};
    o.users = tmp / "Users";
    o.runner = &runner;
    o.euid = [] { return 0u; };
    o.release_listing = base_url + "/latest";
    o.release_downloads = base_url + "/download/";
    // Names under .invalid are reserved and cannot resolve, so no real mirror can be reached
    // through this one.
    o.definitions_mirror = "mirror.invalid";
    o.package_signer = "Developer ID Installer: Publisher (ABCDE12345)";
    return o;
  }

  std::string Pkg() { return tmp / "av/clamav.pkg"; }
  std::vector<std::string> PkgUtil() { return {"/usr/sbin/pkgutil", "--check-signature", Pkg()}; }
  std::vector<std::string> Spctl() {
    return {"/usr/sbin/spctl", "--assess", "--type", "install", "-v", Pkg()};
  }
  std::vector<std::string> Installer() {
    return {"/usr/sbin/installer", "-pkg", Pkg(), "-target", "/"};
  }

  TempDir tmp;
  FakeRunner runner;
  std::mutex mu;
  std::vector<std::string> paths;
  int listing_status = 200;
  int package_status = 200;
  base::HTTPServer server{
      [this](base::ServerRequest& req, base::ServerResponse& res) { Handle(req, res); }};
  std::string base_url;
};

// Has to contain the text of package_signer from Options(); the tests that go beyond the signature
// check rely on it.
const char kSigned[] =
    "Package \"clamav.pkg\":\n   Status: signed by a developer certificate issued by Apple for "
    "distribution\n   1. Developer ID Installer: Publisher (ABCDE12345)\n";

// Walks through two gates in turn. A valid signature by another publisher fails the first. Once
// the signer matches, the notarisation verdict fails the second, and the message quotes the first
// line of that output. Both refusals must leave no package behind.
TEST_F(MacInstall, RefusesWhatIsNotSignedAndNotarised) {
  runner.Answer(PkgUtil(),
                "Status: signed by a developer certificate issued by Apple\n"
                "1. Developer ID Installer: Someone Else (ZZZZZ99999)\n");
  MacEngine engine(Options());
  EXPECT_EQ(engine.Do({}, "install").Message(),
            "the downloaded virus scanner is not signed by Cisco, so it was not installed");
  EXPECT_FALSE(fs::exists(Pkg()));
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/latest", "/download/clamav-1.4.6.macos.universal.pkg"}));

  runner.Answer(PkgUtil(), kSigned);
  runner.Answer(Spctl(), "clamav.pkg: rejected\nsource=Unnotarized Developer ID\n", 3);
  EXPECT_EQ(engine.Do({}, "install").Message(),
            "macOS did not accept the downloaded virus scanner (clamav.pkg: rejected), so it was "
            "not installed");
  EXPECT_EQ(runner.Count(Installer()), 0);
  EXPECT_FALSE(fs::exists(Pkg()));
}

// One engine runs the install three times with a different installer result each time. A failure
// is reported through the last line of the output, and a claimed success still counts as failed
// while bin_dirs holds no scanner.
TEST_F(MacInstall, InstallerOutcomes) {
  runner.Answer(PkgUtil(), kSigned);
  runner.Answer(Spctl(), "clamav.pkg: accepted\nsource=Notarized Developer ID\n");
  runner.Answer(Installer(), "installer: Package name is ClamAV\ninstaller: Error - disk full\n",
                1);
  MacEngine engine(Options());
  EXPECT_EQ(engine.Do({}, "install").Message(),
            "macOS could not install the virus scanner: installer: Error - disk full");

  runner.Answer(Installer(), "installer: The install was successful.\n");
  EXPECT_EQ(engine.Do({}, "install").Message(),
            "the virus scanner was installed but cannot be found in /usr/local/clamav");

  // An installer that puts the scanner in place: the engine takes it and
  // fetches the first definitions.
  runner.Handle(Installer(), [&](const base::Command&) {
    PutFile(tmp / "clamav/bin/clamscan", "", 0755);
    PutFile(tmp / "clamav/bin/freshclam", "", 0755);
    return Exited("installer: The install was successful.\n", 0);
  });
  runner.Otherwise([](const base::Command&) { return Exited("", 0); });
  EXPECT_FALSE(engine.Do({}, "install"));
  EXPECT_TRUE(engine.scanner()->Installed());
  EXPECT_EQ(engine.Can().back(), "remove");
  EXPECT_TRUE(fs::exists(tmp / "av/freshclam.conf"));
  EXPECT_FALSE(fs::exists(Pkg()));
}

// A refused listing sends the engine to a package path of its own under release_downloads. As that
// answers 404, the message carries the package's status and not the listing's 403.
TEST_F(MacInstall, FallbackAddressAndFailedDownload) {
  listing_status = 403;
  package_status = 404;
  MacEngine engine(Options());
  EXPECT_EQ(engine.Do({}, "install").Message(),
            "could not download the virus scanner: " + server.Addr() + " answered 404 Not Found");
  EXPECT_EQ(paths.back(), "/download/clamav-1.5.4/clamav-1.5.4.macos.universal.pkg");
  EXPECT_FALSE(fs::exists(Pkg()));
}

TEST_F(MacInstall, OversizedPackageIsRefused) {
  MacOptions o = Options();
  // "package bytes" has 13 characters, so the cap is 12 here and 13 for the second engine below.
  o.package_cap = std::string_view("package bytes").size() - 1;
  MacEngine engine(o);
  EXPECT_EQ(engine.Do({}, "install").Message(),
            "could not download the virus scanner: the download is larger than expected");
  EXPECT_FALSE(fs::exists(Pkg()));

  // Exactly the cap is accepted and reaches the signature check.
  o.package_cap += 1;
  MacEngine exact(o);
  runner.Answer(PkgUtil(), "unsigned\n", 1);
  EXPECT_EQ(exact.Do({}, "install").Message(),
            "the downloaded virus scanner is not signed by Cisco, so it was not installed");
  // Both engines share the runner, so a count of 1 also shows that the oversized download was
  // dropped before pkgutil ran.
  EXPECT_EQ(runner.Count(PkgUtil()), 1);
}

}  // namespace
}  // namespace zarkel::antivirus
