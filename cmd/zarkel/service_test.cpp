#include "cmd/zarkel/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>

#include "internal/base/files.h"

namespace zarkel::cli {
namespace {

// Answers each run with the next scripted result (success when none is
// left) and records every argument vector.
class RecordedRunner final : public base::Runner {
 public:
  base::ProcessResult Run(const base::Context&, const base::Command& cmd) override {
    calls.push_back(join(cmd.argv));
    if (answers.empty()) return {.exit_code = 0};
    base::ProcessResult r = answers.front();
    answers.pop_front();
    return r;
  }
  static std::string join(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
  }
  static base::ProcessResult exit(int code, std::string out) {
    return {
        .out = std::move(out), .exit_code = code, .error = base::Errorf("exit status {}", code)};
  }

  std::vector<std::string> calls;
  std::deque<base::ProcessResult> answers;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarkel-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ServiceSettings settings() {
    return {.folder = dir_,
            .log_dir = "/var/log",
            .executable = "/opt/vrin/zarkel",
            .runner = &runner_,
            .restart_pause = base::Duration(0)};
  }

  std::string dir_;
  RecordedRunner runner_;
};

TEST(ServiceDefinitionTest, StateFolderBecomesAbsolute) {
  auto cwd = std::filesystem::current_path().string();
  EXPECT_EQ(serviceDefinition("state/./x/").Arguments,
            (std::vector<std::string>{"daemon", "--state-dir", cwd + "/state/x"}));
  EXPECT_EQ(serviceDefinition("/var/lib/veldor-vrin").Arguments,
            (std::vector<std::string>{"daemon", "--state-dir", "/var/lib/veldor-vrin"}));
  EXPECT_EQ(serviceDefinition("/").Arguments.back(), "/");
}

TEST(LaunchdPlistTest, KeysInOrderWithEscapedStrings) {
  ServiceDefinition def = serviceDefinition("/srv/<a & 'b'>\"");
  EXPECT_EQ(launchdPlist(def, "/Applications/V&V/zarkel", "/var/log"),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Disabled</key>
	<false/>
	<key>KeepAlive</key>
	<true/>
	<key>Label</key>
	<string>VeldorVrin</string>
	<key>ProgramArguments</key>
	<array>
		<string>/Applications/V&amp;V/zarkel</string>
		<string>daemon</string>
		<string>--state-dir</string>
		<string>/srv/&lt;a &amp; &#39;b&#39;&gt;&#34;</string>
	</array>
	<key>RunAtLoad</key>
	<false/>
	<key>SessionCreate</key>
	<false/>
	<key>StandardErrorPath</key>
	<string>/var/log/VeldorVrin.err.log</string>
	<key>StandardOutPath</key>
	<string>/var/log/VeldorVrin.out.log</string>
</dict>
</plist>
)");
}

TEST_F(ServiceTest, LaunchdActions) {
  auto m = NewLaunchd(serviceDefinition("/var/lib/vrin"), settings());
  std::string plist = dir_ + "/VeldorVrin.plist";
  ASSERT_EQ(m->Path(), plist);

  ASSERT_FALSE(controlService(*m, "install"));
  auto written = base::ReadFile(plist);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, launchdPlist(m->Definition(), "/opt/vrin/zarkel", "/var/log"));
  EXPECT_EQ(std::filesystem::status(plist).permissions(), std::filesystem::perms(0644));
  EXPECT_TRUE(runner_.calls.empty());  // installing does not load it

  EXPECT_EQ(controlService(*m, "install").Message(),
            "Failed to install VELDOR Vrin: Init already exists: " + plist);
  EXPECT_EQ(controlService(*m, "reload").Message(),
            "Failed to reload VELDOR Vrin: Unknown action reload");

  ASSERT_FALSE(controlService(*m, "start"));
  ASSERT_FALSE(controlService(*m, "restart"));
  ASSERT_FALSE(controlService(*m, "stop"));
  EXPECT_EQ(runner_.calls,
            (std::vector<std::string>{"launchctl load " + plist, "launchctl unload " + plist,
                                      "launchctl load " + plist, "launchctl unload " + plist}));

  runner_.answers.push_back(RecordedRunner::exit(1, "  Load failed: 5: Input/output error\n"));
  EXPECT_EQ(controlService(*m, "start").Message(),
            "Failed to start VELDOR Vrin: launchctl load " + plist +
                ": exit status 1: Load failed: 5: Input/output error");

  // Uninstall ignores a failing unload and removes the file.
  runner_.calls.clear();
  runner_.answers.push_back(RecordedRunner::exit(1, "not loaded"));
  ASSERT_FALSE(controlService(*m, "uninstall"));
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"launchctl unload " + plist}));
  EXPECT_FALSE(std::filesystem::exists(plist));
}

TEST_F(ServiceTest, LaunchdStatus) {
  auto m = NewLaunchd(serviceDefinition("/var/lib/vrin"), settings());
  runner_.answers.push_back(RecordedRunner::exit(113, "Could not find service"));
  auto st = m->Status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the service is not installed");
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{"launchctl list VeldorVrin"}));

  ASSERT_FALSE(m->Install());
  runner_.answers.push_back({.out = "{\n\t\"LimitLoadToSessionType\" = \"System\";\n\t\"Label\" = "
                                    "\"VeldorVrin\";\n\t\"PID\" = 812;\n};\n",
                             .exit_code = 0});
  EXPECT_EQ(m->Status().value(), ServiceState::kRunning);
  runner_.answers.push_back(
      {.out = "{\n\t\"Label\" = \"VeldorVrin\";\n\t\"LastExitStatus\" = 0;\n};\n", .exit_code = 0});
  EXPECT_EQ(m->Status().value(), ServiceState::kStopped);
  runner_.answers.push_back(RecordedRunner::exit(113, "Could not find service"));
  EXPECT_EQ(m->Status().value(), ServiceState::kStopped);
}

TEST_F(ServiceTest, SystemdUnitAndActions) {
  ServiceDefinition def = serviceDefinition("/srv/100% \"$HOME\"");
  EXPECT_EQ(systemdUnit(def, "/opt/vrin/zarkel"),
            "[Unit]\n"
            "Description=VELDOR Vrin \u2014 private network service\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/vrin/zarkel\" \"daemon\" \"--state-dir\" \"/srv/100%% "
            "\\\"$$HOME\\\"\"\n"
            "Restart=always\n"
            "RestartSec=5s\n"
            "TimeoutStopSec=15s\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  auto m = NewSystemd(def, settings());
  std::string unit = dir_ + "/VeldorVrin.service";
  ASSERT_EQ(m->Path(), unit);
  ASSERT_FALSE(controlService(*m, "install"));
  EXPECT_EQ(base::ReadFile(unit).value(), systemdUnit(def, "/opt/vrin/zarkel"));
  EXPECT_EQ(controlService(*m, "install").Message(),
            "Failed to install VELDOR Vrin: Init already exists: " + unit);
  ASSERT_FALSE(controlService(*m, "restart"));
  ASSERT_FALSE(controlService(*m, "uninstall"));
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_EQ(runner_.calls, (std::vector<std::string>{
                               "systemctl daemon-reload",
                               "systemctl enable VeldorVrin.service",
                               "systemctl stop VeldorVrin.service",
                               "systemctl start VeldorVrin.service",
                               "systemctl stop VeldorVrin.service",
                               "systemctl disable VeldorVrin.service",
                               "systemctl daemon-reload",
                           }));
}

TEST_F(ServiceTest, SystemdStatus) {
  auto m = NewSystemd(serviceDefinition("/var/lib/vrin"), settings());
  runner_.answers.push_back(RecordedRunner::exit(4, "Unit VeldorVrin.service could not be found."));
  EXPECT_EQ(m->Status().error().Message(), "the service is not installed");

  ASSERT_FALSE(base::WriteFileAtomic(m->Path(), "[Unit]\n"));
  runner_.answers.push_back(
      {.out = "* VeldorVrin.service - VELDOR Vrin\n     Active: active (running) since Thu\n",
       .exit_code = 0});
  EXPECT_EQ(m->Status().value(), ServiceState::kRunning);
  runner_.answers.push_back(RecordedRunner::exit(3, "     Active: inactive (dead)\n"));
  EXPECT_EQ(m->Status().value(), ServiceState::kStopped);
  runner_.answers.push_back({.out = "     Active: activating (auto-restart)\n", .exit_code = 0});
  EXPECT_EQ(m->Status().value(), ServiceState::kUnknown);
  EXPECT_EQ(runner_.calls.back(), "systemctl status VeldorVrin.service");
}

// The service definition names the running program by its absolute path,
// whatever the current folder and the way it was started.
TEST(SelfExecutableTest, IsThisProgram) {
  std::string self = selfExecutable();
  EXPECT_TRUE(std::filesystem::path(self).is_absolute()) << self;
  EXPECT_EQ(self, std::filesystem::canonical(program_invocation_name).string());
}

}  // namespace
}  // namespace zarkel::cli
