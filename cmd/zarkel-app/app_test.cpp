// The window's bindings and start-up against a scripted desktop.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/zarkel-app/app.h"
#include "internal/base/files.h"

namespace zarkel::app {
namespace {

namespace fs = std::filesystem;
using json = base::json::Value;
using ::testing::ElementsAre;

class ScriptedDesktop : public Desktop {
 public:
  void Open(const std::string& address) override { opened.push_back(address); }
  std::optional<std::string> ChooseFolder(const std::string& title) override {
    titles.push_back(title);
    return folder;
  }
  std::optional<std::string> ChooseSaveFile(const std::string& name) override {
    titles.push_back(name);
    return save;
  }
  std::optional<std::string> ReadClipboard() override { return clipboard; }
  bool WriteClipboard(const std::string& text) override {
    clipboard = text;
    return writable;
  }
  void After(base::Duration d, std::function<void()> fn) override {
    EXPECT_EQ(d, kClearAfter);
    timers.push_back(std::move(fn));
  }
  void Quit() override { quit = true; }

  // Runs every timer that is due (all of them: tests move time in one step).
  void RunTimers() {
    auto due = std::move(timers);
    timers.clear();
    for (auto& fn : due) fn();
  }

  std::vector<std::string> opened, titles;
  std::optional<std::string> folder, save, clipboard;
  bool writable = true;
  bool quit = false;
  std::vector<std::function<void()>> timers;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zarkel-app-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

json args(std::initializer_list<json> list) { return json(list); }

TEST(Bindings, OpenOnlyWebAndRemoteDesktopAddresses) {
  struct Case {
    std::string binding, address;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"openExternal", "https://example.com/a", {"https://example.com/a"}},
      {"openExternal", "http://127.0.0.1:41821/", {"http://127.0.0.1:41821/"}},
      {"openExternal", "rdp://full%20address=s:1.2.3.4", {"rdp://full%20address=s:1.2.3.4"}},
      {"openExternal", "mailto:ann@example.com", {}},
      {"openExternal", "file:///etc/passwd", {}},
      {"openExternal", "javascript:alert(1)", {}},
      {"openExternal", "HTTPS://example.com", {}},
      {"openRDP", "100.64.0.9", {"rdp://full%20address=s:100.64.0.9"}},
      {"openRDP", "fe80::1", {"rdp://full%20address=s:fe80::1"}},
      {"openRDP", "host.example", {}},
      {"openRDP", "100.64.0.9 -x", {}},
  };
  for (const auto& c : cases) {
    ScriptedDesktop d;
    Bindings b(d, "");
    EXPECT_TRUE(b.Call(c.binding, args({c.address})).is_null());
    EXPECT_EQ(d.opened, c.opened) << c.binding << " " << c.address;
  }
  ScriptedDesktop d;
  Bindings b(d, "");
  b.Call("openExternal", args({42}));  // not a text
  b.Call("openExternal", json::object());
  EXPECT_TRUE(d.opened.empty());
}

TEST(Bindings, PickFolder) {
  ScriptedDesktop d;
  Bindings b(d, "");
  d.folder = "/home/ann/Photos";
  EXPECT_EQ(b.Call("pickFolder", args({""})), "/home/ann/Photos");
  d.folder.reset();  // cancelled
  EXPECT_EQ(b.Call("pickFolder", args({"Backup from"})), "");
  EXPECT_THAT(d.titles, ElementsAre("Choose a folder", "Backup from"));
}

TEST(Bindings, HomeFoldersInTheirOrder) {
  TempDir home;
  ScriptedDesktop d;
  Bindings b(d, home.path);
  EXPECT_TRUE(b.Call("homeFolders", json::array()).is_null());

  fs::create_directory(home.path + "/Music");
  fs::create_directory(home.path + "/Desktop");
  ASSERT_FALSE(base::WriteFileAtomic(home.path + "/Documents", "not a folder"));
  json want = json::array();
  want.push_back({{"name", "Desktop"}, {"path", home.path + "/Desktop"}});
  want.push_back({{"name", "Music"}, {"path", home.path + "/Music"}});
  EXPECT_EQ(b.Call("homeFolders", json::array()), want);

  Bindings homeless(d, "");
  EXPECT_TRUE(homeless.Call("homeFolders", json::array()).is_null());
}

TEST(Bindings, CopiedSecretIsClearedOnlyWhileStillThere) {
  ScriptedDesktop d;
  Bindings b(d, "");
  EXPECT_EQ(b.Call("copySecret", args({"first"})), true);
  d.RunTimers();
  EXPECT_EQ(d.clipboard, "");  // unchanged for 30 s: emptied

  EXPECT_EQ(b.Call("copySecret", args({"second"})), true);
  d.clipboard = "the user's own text";
  d.RunTimers();
  EXPECT_EQ(d.clipboard, "the user's own text");

  EXPECT_EQ(b.Call("copySecret", args({"third"})), true);
  d.clipboard.reset();  // unreadable
  d.RunTimers();
  EXPECT_FALSE(d.clipboard.has_value());

  d.writable = false;
  EXPECT_EQ(b.Call("copySecret", args({"fourth"})), false);
  EXPECT_TRUE(d.timers.empty());
}

TEST(Bindings, SecretsLeftAreClearedWhenTheWindowCloses) {
  ScriptedDesktop d;
  Bindings b(d, "");
  b.Call("copySecret", args({"pin 123456"}));
  b.ClearSecrets();
  EXPECT_EQ(d.clipboard, "");
  // The timer that was pending finds nothing left to clear, even when the
  // same text is on the clipboard again by then.
  d.clipboard = "pin 123456";
  d.RunTimers();
  EXPECT_EQ(d.clipboard, "pin 123456");
}

TEST(Bindings, SaveTextFile) {
  TempDir dir;
  ScriptedDesktop d;
  Bindings b(d, "");
  std::string fresh = dir.path + "/export.csv";
  d.save = fresh;
  EXPECT_EQ(b.Call("saveTextFile", args({"export.csv", "a,b\n"})), true);
  EXPECT_EQ(base::ReadFile(fresh).value(), "a,b\n");
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);

  std::string old = dir.path + "/notes.txt";
  ASSERT_FALSE(base::WriteFileAtomic(old, "a much longer old text", 0644));
  d.save = old;
  EXPECT_EQ(b.Call("saveTextFile", args({"notes.txt", "new"})), true);
  EXPECT_EQ(base::ReadFile(old).value(), "new");
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644);

  d.save.reset();  // cancelled
  EXPECT_EQ(b.Call("saveTextFile", args({"x.csv", "x"})), false);
  d.save = "";
  EXPECT_EQ(b.Call("saveTextFile", args({"x.csv", "x"})), false);
  d.save = dir.path + "/missing/x.csv";
  EXPECT_EQ(b.Call("saveTextFile", args({"x.csv", "x"})), false);
  EXPECT_EQ(fs::directory_iterator(dir.path) == fs::directory_iterator(), false);
  for (const auto& e : fs::directory_iterator(dir.path)) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

TEST(Bindings, QuitAndTheRest) {
  ScriptedDesktop d;
  Bindings b(d, "");
  EXPECT_TRUE(b.Call("setFullScreen", args({true})).is_null());
  EXPECT_FALSE(d.quit);
  EXPECT_TRUE(b.Call("quitApp", json::array()).is_null());
  EXPECT_TRUE(d.quit);
  EXPECT_TRUE(b.Call("eval", args({"x"})).is_null());
}

// A clock whose sleeps return at once and are counted.
class CountingClock : public base::Clock {
 public:
  base::Time Now() override { return {}; }
  base::MonoTime Mono() override { return now; }
  base::WaitResult WaitUntil(const base::Context&, base::MonoTime until, base::Wake*) override {
    slept += until - now;
    now = until;
    return base::WaitResult::Elapsed;
  }
  base::MonoTime now{};
  base::Duration slept{};
};

TEST(Start, WaitsTenDialsAtMost) {
  using namespace std::chrono_literals;
  struct Case {
    int answers_at;  // the dial that connects; 0 for none
    int dials;
    base::Duration slept;
  };
  for (auto c : {Case{0, 10, 4500ms}, Case{1, 1, 0ms}, Case{3, 3, 1000ms}}) {
    CountingClock clock;
    int dialed = 0;
    int made = WaitForService(base::Context::Background(), clock, [&](base::Duration timeout) {
      EXPECT_EQ(timeout, 1s);
      return ++dialed == c.answers_at;
    });
    EXPECT_EQ(made, c.dials);
    EXPECT_EQ(dialed, c.dials);
    EXPECT_EQ(clock.slept, c.slept);
  }
}

TEST(Start, OnlyThePageOriginIsHome) {
  std::string origin = PageOrigin("127.0.0.1:41821");
  EXPECT_EQ(PageURL("127.0.0.1:41821"), "http://127.0.0.1:41821/");
  struct Case {
    std::string url;
    bool same;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:41821/", true},
           {"http://127.0.0.1:41821", true},
           {"http://127.0.0.1:41821/?view=backup", true},
           {"http://127.0.0.1:41821#x", true},
           {"http://127.0.0.1:418210/", false},
           {"http://127.0.0.1:41821.evil.example/", false},
           {"http://127.0.0.1:41821@evil.example/", false},
           {"https://127.0.0.1:41821/", false},
           {"http://localhost:41821/", false},
           {"about:blank", false},
       }) {
    EXPECT_EQ(SameOrigin(c.url, origin), c.same) << c.url;
  }
}

}  // namespace
}  // namespace zarkel::app
