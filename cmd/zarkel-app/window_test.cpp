// The window as a user meets it: under Xvfb with a D-Bus session, on the
// page of a running service, with a script in the page calling each binding
// (the test build answers dialogs from its environment, and a stand-in
// xdg-open on PATH prints what it was asked to open).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "cmd/zarkel/child_process_test.h"
#include "testing/desktop.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/net.h"

namespace zarkel::app {
namespace {

namespace fs = std::filesystem;
using cli::testing::ChildProcess;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using zarkel::testing::BinaryDir;
using zarkel::testing::FreeLoopbackAddr;

// The value of the first line of out that starts with prefix.
std::string lineAfter(const std::string& out, const std::string& prefix) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return "";
}

// The tests share one temporary folder, one desktop and one service, set up once for the suite;
// each test starts its own window process against them.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zarkel-app-gui-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/bin");
    // Only two of the six folders that homeFolders looks for are created, so the test also shows
    // that absent ones are skipped.
    fs::create_directories(dir_ + "/home/Desktop");
    fs::create_directories(dir_ + "/home/Music");
    // The window's child inherits its standard output, so the echoed line shows up in the window's
    // own output, where the tests look for it.
    ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/bin/xdg-open",
                                       "#!/bin/sh\necho \"xdg-open: $1\"\n", 0755));
    // Placed ahead of the existing PATH so that this xdg-open is found before a real one. The
    // environment must be complete before a process starts, since children copy it at launch.
    setenv("PATH", (dir_ + "/bin:" + std::getenv("PATH")).c_str(), 1);
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("ZARKEL_STATE_DIR", (dir_ + "/user").c_str(), 1);
    setenv("ZARKEL_STUN_SERVERS", "", 1);
    setenv("ZARKEL_IP_ECHO", "", 1);
    setenv("ZARKEL_AV_MIRROR", "", 1);
    unsetenv("ZARKEL_SERVER");

    desktop_ = new testing::Desktop();
    ASSERT_FALSE(desktop_->Start());

    api_ = FreeLoopbackAddr();
    service_ = new ChildProcess({BinaryDir() + "/cmd/zarkel/zarkel", "daemon", "--userspace",
                                 "--state-dir", dir_ + "/service", "--local-api", api_});
    // Holds back the tests until the service has reported that it is up.
    ASSERT_TRUE(service_->WaitOutput("idle: no identity yet", 20s)) << service_->Output();
  }

  static void TearDownTestSuite() {
    // The service and the desktop go before the folder they may still be using. Either pointer can
    // be null if the set-up stopped early, which delete accepts.
    delete service_;
    delete desktop_;
    fs::remove_all(dir_);
  }

  // The test build of the window with a script for the page.
  std::unique_ptr<ChildProcess> window(const std::string& script) {
    // Each call overwrites the same script file. The window reads it once while starting, so a
    // window whose script already runs is not affected.
    std::string path = dir_ + "/script.js";
    EXPECT_FALSE(base::WriteFileAtomic(path, script));
    setenv("ZARKEL_APP_TEST_SCRIPT", path.c_str(), 1);
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        BinaryDir() + "/cmd/zarkel-app/zarkel-app-testing", "--local-api", api_});
  }

  static inline std::string dir_, api_;
  static inline testing::Desktop* desktop_ = nullptr;
  static inline ChildProcess* service_ = nullptr;
};

// Put in front of a test's script: report posts a value to the test build's handler, which prints
// it as a "test: " line of JSON.
constexpr const char* kReport =
    "const report = (v) => window.webkit.messageHandlers.testReport.postMessage(v);\n";

// Calls the bindings from the page, collects the answers in one object, and compares both that
// object and the window's printed output. The addresses to be refused are mixed with ones to be
// opened, so the output shows which got through.
TEST_F(WindowTest, BindingsAnswerThePage) {
  std::string saved = dir_ + "/export.csv";
  // The dialog answers must be in the environment before window() starts the process.
  setenv("ZARKEL_APP_TEST_FOLDER", "/srv/photos", 1);
  setenv("ZARKEL_APP_TEST_SAVE", saved.c_str(), 1);
  auto w = window(std::string(kReport) + R"JS(
(async () => {
  const r = {};
  r.bound = ["openExternal", "openRDP", "pickFolder", "homeFolders", "setFullScreen",
             "quitApp", "copySecret", "saveTextFile"].filter((n) => typeof window[n] === "function");
  await openExternal("mailto:ann@example.com");
  await openExternal("file:///etc/passwd");
  await openRDP("host.example");
  await openRDP("100.64.0.9");
  await openExternal("https://example.invalid/help");
  r.folder = await pickFolder("");
  r.home = await homeFolders();
  r.full = await setFullScreen(true);
  r.copied = await copySecret("s3cret");
  r.saved = await saveTextFile("export.csv", "a,b\n");
  r.title = document.title;
  // The page draws itself from the service's answers: wait until it has.
  await new Promise((done) => {
    const drawn = () => (document.body.innerText.trim().length > 40 ? done() : setTimeout(drawn, 50));
    drawn();
  });
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  report(r);
})();
)JS");
  ASSERT_TRUE(w->WaitOutput("test: ", 60s)) << w->Output();
  // Output can arrive in pieces, so seeing the prefix is not enough; the closing brace and newline
  // show that the whole report is there to parse.
  ASSERT_TRUE(w->WaitOutput("}\n", 10s)) << w->Output();
  // Key order is the page's own: compare as plain JSON.
  auto r = nlohmann::json::parse(lineAfter(w->Output(), "test: "));
  // All eight names must be functions, including setFullScreen, which is bound although it does
  // nothing.
  EXPECT_EQ(r["bound"].size(), 8u) << r.dump();
  EXPECT_EQ(r["folder"], "/srv/photos");
  nlohmann::json home = nlohmann::json::array();
  home.push_back({{"name", "Desktop"}, {"path", dir_ + "/home/Desktop"}});
  // JSON arrays compare in order, so Desktop must precede Music, as in the list homeFolders walks.
  home.push_back({{"name", "Music"}, {"path", dir_ + "/home/Music"}});
  EXPECT_EQ(r["home"], home);
  // The binding's null reaches the page as undefined, and a property holding undefined is dropped
  // when the object is turned into JSON.
  EXPECT_FALSE(r.contains("full"));  // resolved with nothing
  EXPECT_EQ(r["copied"], true);
  EXPECT_EQ(r["saved"], true);
  EXPECT_EQ(base::ReadFile(saved).value_or(""), "a,b\n");
  struct stat st{};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The file did not exist before, so WriteTextFile uses its default mode of 0600 instead of
  // keeping an earlier one.
  EXPECT_EQ(st.st_mode & 07777, 0600);

  // The opener is a separate process that nobody waits for, so its line may come later than the
  // report.
  ASSERT_TRUE(w->WaitOutput("xdg-open: https://example.invalid/help", 20s)) << w->Output();
  std::string out = w->Output();
  // The script passed an empty title, which pickFolder replaces with its default.
  EXPECT_THAT(out, HasSubstr("dialog folder: Choose a folder\n"));
  EXPECT_THAT(out, HasSubstr("dialog save: export.csv\n"));
  EXPECT_THAT(out, HasSubstr("xdg-open: rdp://full%20address=s:100.64.0.9\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("mailto:")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("file:")));
  // openRDP drops text that does not parse as an address, so the host name never reaches the
  // opener.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("host.example")));
  EXPECT_FALSE(desktop_->Screenshot("app-window.png", 960, 640));

  // One window per user: a second start ends at once.
  auto second = window("");
  // The first window is still running and holds the lock, so main returns 0 before it opens
  // anything.
  EXPECT_EQ(second->Wait(30s), 0) << second->Output();

}

// Leaves for another origin and checks that the address goes to the opener while the page stays.
// The mark in sessionStorage survives a reload: a script run a second time would report "reloaded"
// instead of repeating the navigation.
TEST_F(WindowTest, OtherOriginsOpenOutsideAndQuitEnds) {
  auto w = window(std::string(kReport) + R"JS(
(async () => {
  if (sessionStorage.getItem("left")) { report({reloaded: true}); return; }
  sessionStorage.setItem("left", "1");
  location.assign("https://example.invalid/elsewhere");
  setTimeout(async () => { report({href: location.href}); await quitApp(); }, 200);
})();
)JS");
  ASSERT_TRUE(w->WaitOutput("xdg-open: https://example.invalid/elsewhere", 60s)) << w->Output();
  // quitApp ends the main loop, and RunWindow's 0 becomes the exit status.
  EXPECT_EQ(w->Wait(30s), 0) << w->Output();
  std::string out = w->Output();
  // The address is read 200 ms after the attempt to leave, and it must still be the service's.
  EXPECT_THAT(lineAfter(out, "test: "), HasSubstr("http://" + api_ + "/"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("reloaded")));
}

}  // namespace
}  // namespace zarkel::app
