// The tray as a user meets it: under Xvfb with a D-Bus session, on a running
// service logged in to the test control server. The test build prints each
// menu it draws and clicks the item the test names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "cmd/zarkel/child_process_test.h"
#include "internal/base/net.h"
#include "internal/client/local.h"
#include "testing/desktop.h"
#include "testing/fakecontrol/fakecontrol.h"

namespace zarkel::tray {
namespace {

namespace fs = std::filesystem;
using cli::testing::ChildProcess;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using zarkel::testing::BinaryDir;
using zarkel::testing::FreeLoopbackAddr;

class TrayGUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarkel-tray-gui-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("ZARKEL_STATE_DIR", (dir_ + "/user").c_str(), 1);
    setenv("ZARKEL_STUN_SERVERS", "", 1);
    setenv("ZARKEL_IP_ECHO", "", 1);
    setenv("ZARKEL_AV_MIRROR", "", 1);
    unsetenv("ZARKEL_SERVER");
    ASSERT_FALSE(desktop_.Start());

    control_.AddAccount("ann@example.com", "s3cret");
    ASSERT_FALSE(control_.Start());
    api_ = FreeLoopbackAddr();
    setenv("ZARKEL_LOCAL_API", api_.c_str(), 1);
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        BinaryDir() + "/cmd/zarkel/zarkel", "daemon", "--userspace", "--state-dir",
        dir_ + "/service", "--local-api", api_});
    ASSERT_TRUE(service_->WaitOutput("idle: no identity yet", 20s)) << service_->Output();
    auto st = client::NewLocal(api_).Login(control_.URL(), "ann@example.com", "s3cret", "ann-pc");
    ASSERT_TRUE(st) << st.error().Message();
  }
  void TearDown() override {
    service_.reset();
    control_.Stop();
    fs::remove_all(dir_);
  }

  std::unique_ptr<ChildProcess> tray() {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{BinaryDir() + "/cmd/zarkel-tray/zarkel-tray-testing"});
  }

  std::string dir_, api_;
  testing::Desktop desktop_;
  zarkel::testing::FakeControl control_;
  std::unique_ptr<ChildProcess> service_;
};

TEST_F(TrayGUITest, MenuDrawsTheServiceAndClicksReachIt) {
  setenv("ZARKEL_TRAY_TEST_ACTIVATE", "Disconnect", 1);
  auto t = tray();
  ASSERT_TRUE(t->WaitOutput("| Disconnect |", 60s)) << t->Output();
  std::string out = t->Output();
  EXPECT_THAT(out, HasSubstr("| This device: ann-pc · "));
  EXPECT_THAT(out, HasSubstr("| Network: "));
  EXPECT_THAT(out, HasSubstr("| No other devices yet |"));
  EXPECT_THAT(out, HasSubstr("| Off — this PC's own connection [x] |"));
  EXPECT_THAT(out, HasSubstr("| Signed in as ann@example.com · switch account… |"));
  EXPECT_THAT(out, HasSubstr("| Start when I sign in [ ] |"));

  // The click posted /down to the service: the tunnel stops and the menu
  // offers Connect again.
  ASSERT_TRUE(t->WaitOutput("VELDOR Vrin — Disconnected (disabled) |", 60s)) << t->Output();
  auto st = client::NewLocal(api_).GetStatus();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Running);

  // The open menu as a user sees it.
  t->Signal(SIGUSR1);
  ASSERT_TRUE(t->WaitOutput("\ntray test: the menu is on the screen\n", 30s)) << t->Output();
  auto shot = desktop_.Screenshot("tray-menu.png", 480, 560);
  EXPECT_FALSE(shot) << shot;

  // One tray per user: a second one ends at once, quietly.
  unsetenv("ZARKEL_TRAY_TEST_ACTIVATE");
  auto second = tray();
  EXPECT_EQ(second->Wait(30s), 0);
  EXPECT_EQ(second->Output(), "");
}

TEST_F(TrayGUITest, ServiceDownMenu) {
  unsetenv("ZARKEL_TRAY_TEST_ACTIVATE");
  service_.reset();
  auto t = tray();
  ASSERT_TRUE(t->WaitOutput("service not running", 60s)) << t->Output();
  EXPECT_THAT(t->Output(), HasSubstr("menu: | VELDOR Vrin — service not running (disabled) | Log in… (disabled) | Open"));
}

}  // namespace
}  // namespace zarkel::tray
