// The tray's session services: the launch agent (with a recorded launchctl),
// the XDG autostart entry, the installer setting and the app's places.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/zarkel-tray/system.h"
#include "internal/base/files.h"

namespace zarkel::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class RecordingRunner : public base::Runner {
 public:
  base::ProcessResult Run(const base::Context&, const base::Command& cmd) override {
    ran.push_back(cmd.argv);
    seen_plist.push_back(fs::exists(cmd.argv.back()));
    base::ProcessResult r;
    r.exit_code = 5;  // "Boot-out failed: 5: Input/output error": not loaded
    return r;
  }
  std::vector<std::vector<std::string>> ran;
  std::vector<bool> seen_plist;
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarkel-tray-sys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  mode_t mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(SystemTest, LaunchAgent) {
  RecordingRunner runner;
  SystemOptions opt;
  opt.home = dir_;
  opt.own_path = "/Applications/R&D <Tools>/zarkel-tray";
  opt.runner = &runner;
  opt.uid = 501;
  auto sys = NewLaunchdSystem(opt);
  EXPECT_FALSE(sys->AutostartEnabled());
  ASSERT_FALSE(sys->SetAutostart(true));
  EXPECT_TRUE(sys->AutostartEnabled());
  std::string plist = dir_ + "/Library/LaunchAgents/com.veldorvrin.tray.plist";
  EXPECT_EQ(base::ReadFile(plist).value(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key><string>com.veldorvrin.tray</string>\n"
            "\t<key>ProgramArguments</key><array><string>/Applications/R&amp;D "
            "&lt;Tools&gt;/zarkel-tray</string></array>\n"
            "\t<key>RunAtLoad</key><true/>\n"
            "\t<key>KeepAlive</key><false/>\n"
            "\t<key>ProcessType</key><string>Interactive</string>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_EQ(mode(plist), 0644);
  EXPECT_EQ(mode(dir_ + "/Library/LaunchAgents"), 0755);

  // Off: the file goes before launchd is told (which may end this very
  // program), and an agent that was never loaded is no error.
  ASSERT_FALSE(sys->SetAutostart(false));
  EXPECT_FALSE(sys->AutostartEnabled());
  ASSERT_EQ(runner.ran.size(), 1u);
  EXPECT_THAT(runner.ran[0], ElementsAre("launchctl", "bootout", "gui/501", plist));
  EXPECT_THAT(runner.seen_plist, ElementsAre(false));
  EXPECT_FALSE(sys->SetAutostart(false));  // already gone

  opt.own_path = "";
  EXPECT_EQ(NewLaunchdSystem(opt)->SetAutostart(true).Message(), "cannot find executable path");
}

TEST_F(SystemTest, XDGAutostartEntry) {
  SystemOptions opt;
  opt.home = dir_ + "/home";
  opt.own_path = "/opt/my \"apps\"/$HOME/zarkel-tray";
  opt.system_autostart = dir_ + "/xdg";
  auto sys = NewXDGSystem(opt);
  std::string entry = opt.home + "/.config/autostart/com.veldorvrin.tray.desktop";
  EXPECT_FALSE(sys->AutostartEnabled());
  ASSERT_FALSE(sys->SetAutostart(true));
  EXPECT_TRUE(sys->AutostartEnabled());
  std::string text = base::ReadFile(entry).value();
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "\nExec=\"/opt/my \\\\\"apps\\\\\"/\\\\$HOME/zarkel-tray\"\n"));
  EXPECT_EQ(mode(entry), 0644);
  ASSERT_FALSE(sys->SetAutostart(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(sys->AutostartEnabled());

  // A system-wide entry is on until a hidden user entry switches it off.
  fs::create_directories(opt.system_autostart);
  ASSERT_FALSE(base::WriteFileAtomic(opt.system_autostart + "/com.veldorvrin.tray.desktop",
                                     desktopEntry("/usr/bin/zarkel-tray", false), 0644));
  EXPECT_TRUE(sys->AutostartEnabled());
  ASSERT_FALSE(sys->SetAutostart(false));
  EXPECT_FALSE(sys->AutostartEnabled());
  EXPECT_THAT(base::ReadFile(entry).value(), ::testing::HasSubstr("\nHidden=true\n"));
  ASSERT_FALSE(sys->SetAutostart(true));
  EXPECT_TRUE(sys->AutostartEnabled());
}

TEST_F(SystemTest, InstallerSettingAndAppPlaces) {
  std::string path = dir_ + "/server-url";
  EXPECT_EQ(installedServerURL(path), "");
  ASSERT_FALSE(base::WriteFileAtomic(path, "   https://control.example\n"));
  EXPECT_EQ(installedServerURL(path), "https://control.example");
  ASSERT_FALSE(base::WriteFileAtomic(path, " \n"));
  EXPECT_EQ(installedServerURL(path), "");

  EXPECT_THAT(appCandidates("/Applications/VELDOR Vrin.app/Contents/MacOS/zarkel-tray"),
              ElementsAre("/Applications/VELDOR Vrin.app/Contents/Helpers/VELDOR "
                          "Vrin.app/Contents/MacOS/zarkel-app",
                          "/Applications/VELDOR Vrin.app/Contents/MacOS/zarkel-app"));
  EXPECT_TRUE(appCandidates("").empty());
}

TEST_F(SystemTest, OpenAppFallsBackToTheBrowser) {
  // No zarkel-app beside the program: the page opens through the opener,
  // here a stand-in that records its argument.
  std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  std::string out = dir_ + "/opened";
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  ASSERT_FALSE(base::WriteFileAtomic(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" > " + out + "\n",
                                     0755));
  std::string path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  SystemOptions opt;
  opt.home = dir_;
  opt.own_path = dir_ + "/tray/zarkel-tray";
  NewXDGSystem(opt)->OpenApp("127.0.0.1:41821");
  setenv("PATH", path.c_str(), 1);
  // Reading the pipe waits for the opener to write it.
  EXPECT_EQ(base::ReadFile(out).value_or(""), "http://127.0.0.1:41821/\n");
}

// A program the tray starts has the standard streams and no other
// descriptor of the tray's, however it was opened.
TEST(StartReaped, ChildGetsOnlyTheStandardStreams) {
  char tmpl[] = "/tmp/zarkel-tray-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string fifo = std::string(tmpl) + "/fds";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Without close-on-exec, and far from what the shell itself opens.
  ASSERT_EQ(::dup2(pipe_fds[0], 100), 100);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(startReaped({"/bin/sh", "-c", "cd /proc/$$/fd && echo * > " + fifo}));
  // Reading the pipe waits for the child to write it. The shell's listing
  // of its folder may hold the folder's own descriptor.
  std::string got = base::ReadFile(fifo).value_or("");
  EXPECT_THAT(got, ::testing::AnyOf("0 1 2\n", "0 1 2 3\n"));
  ::close(100);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zarkel::tray
