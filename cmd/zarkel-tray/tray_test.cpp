// The tray's core against a scripted service, desktop and system on a fake
// clock: what each status draws, what each click sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "cmd/zarkel-tray/main_calls.h"
#include "cmd/zarkel-tray/system.h"
#include "cmd/zarkel-tray/tray.h"
#include "internal/base/files.h"

namespace zarkel::tray {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Everything after the address defaults to a peer with no path, not connected, offline and sharing
// nothing, so a test spells out what it needs. The three flags are adjacent bools and a swap still
// compiles: peer(8, "phone", ip, "relay", false, true) is online but not connected.
client::PeerStatus peer(uint32_t id, std::string name, std::string ip, std::string path = "",
                        bool connected = false, bool online = false, bool share = false) {
  client::PeerStatus p;
  p.ID = id;
  p.Name = std::move(name);
  p.IP = std::move(ip);
  p.Path = std::move(path);
  p.Connected = connected;
  p.Online = online;
  p.ShareNet = share;
  return p;
}

// A signed-in baseline that tests copy and then alter. State and Running are separate fields: a
// test that overwrites State leaves Running true.
client::Status connected() {
  client::Status st;
  st.State = "connected";
  st.LoggedIn = st.Running = true;
  st.Email = "ann@example.com";
  st.Node.Name = "ann-laptop";
  st.Node.IP = "100.64.0.7";
  st.Network.Name = "home";
  return st;
}

base::Error refused(std::string text) { return base::NewError(std::move(text)); }

// The test scripts the public fields and reads back the calls. GET results come from the fields;
// the changing calls all go through record(), which can fail or be held. Tests write the fields
// without the lock, so they must do so while no tray thread is running; release() is there to end
// a hold while a flow waits in it.
class FakeService : public Service {
 public:
  // An empty status plays the service that is down. The cv is not notified here, as waitCalls()
  // counts POSTs and a GET cannot end its wait.
  base::Result<client::Status> Status() override {
    std::lock_guard lock(mu);
    calls.push_back("GET /status");
    if (!status) return std::unexpected(refused("connection refused"));
    return *status;
  }
  base::Result<std::vector<control::Exit>> Exits() override {
    std::lock_guard lock(mu);
    // Logged before the failure check, so that failed fetches count too; the ten-minute test
    // relies on this.
    calls.push_back("GET /exits");
    if (exits_err) return std::unexpected(refused("no list"));
    return exits;
  }
  // Not logged. An error here is what gives the menu no backup view at all, as opposed to a view
  // with everything switched off.
  base::Result<BackupView> Backup() override {
    std::lock_guard lock(mu);
    if (!backup) return std::unexpected(refused("no backup"));
    return *backup;
  }
  base::Error Up() override { return record("POST /up"); }
  base::Error Down() override { return record("POST /down"); }
  base::Result<client::Status> SetExit(const control::Exit& loc) override {
    // record() has released mu when it returns, which lets Status() lock it again; the mutex is
    // not recursive. On success the caller gets the scripted status as it stands: the fake does
    // not apply the new location to it.
    if (auto err = record("POST /exit " + std::to_string(loc.ID))) return std::unexpected(err);
    return Status();
  }
  base::Result<client::Status> SetVia(uint32_t id) override {
    if (auto err = record("POST /via " + std::to_string(id))) return std::unexpected(err);
    return Status();
  }
  base::Error InstallUpdate() override { return record("POST /update/install"); }
  base::Result<client::Status> Login(const std::string& server, const std::string& email,
                                     const std::string& password,
                                     const std::string& name) override {
    // All arguments go into one logged line, so a single comparison checks the trimming, the
    // lower-casing and the device name as the service would receive them.
    if (auto err = record("POST /login " + server + " " + email + " " + password + " " + name)) {
      return std::unexpected(err);
    }
    return Status();
  }
  base::Error Logout() override { return record("POST /logout"); }
  base::Error RegisterAgent(uint16_t port, const std::string& token) override {
    return record("POST /remote/agent " + std::to_string(port) + " " + token);
  }

  // The call is logged before it waits, so waitCalls() can see a flow that is still held. The wait
  // gives up mu, which keeps posts() and Status() usable meanwhile, and fail is read after the
  // hold ends. One cv serves both held calls and waitCalls(), hence notify_all.
  base::Error record(std::string call) {
    std::unique_lock lock(mu);
    calls.push_back(call);
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    return fail;
  }
  // Leaves the GETs out, because polls add them to the same log and would upset exact comparisons.
  std::vector<std::string> posts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& c : calls) {
      if (c.starts_with("POST")) out.push_back(c);
    }
    return out;
  }
  // n is the total since the fake was made, not the number of new calls: a test that has seen one
  // POST waits for 2 to see the next. There is no time limit, so a POST that does not come blocks
  // the test.
  void waitCalls(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return posts_locked() >= n; });
  }
  // The caller must hold mu. It does not lock by itself because waitCalls() runs it as its
  // predicate with mu already held.
  size_t posts_locked() {
    size_t n = 0;
    for (auto& c : calls) n += c.starts_with("POST");
    return n;
  }
  // hold changes under the lock, or a call that has just tested it and is about to sleep could
  // miss the wake-up.
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::optional<client::Status> status;
  std::vector<control::Exit> exits;
  bool exits_err = false;
  std::optional<BackupView> backup;
  std::vector<std::string> calls;
  // The default value means success. It applies to the calls that go through record(); Status(),
  // Exits() and Backup() have their own fields for failure.
  base::Error fail;
  // While set, each recorded call stays inside record() until release(), which pins a flow in
  // mid-request.
  bool hold = false;
};

// Answers each dialog at once from the fields below and leaves one line per call in log, with a
// prefix such as "error: " or "copy: " that tests match on. Calls may come from flow threads, so
// log is written under mu and handed out as a copy.
class FakeDesktop : public Desktop {
 public:
  // Redraws stay out of log, so a test can compare the whole log without counting them.
  void Show(const Menu& m) override {
    std::lock_guard lock(mu);
    shown = m;
    ++draws;
  }
  void Error(const std::string& t) override { said("error: " + t); }
  void Notify(const std::string& t) override { said("notify: " + t); }
  bool Ask(const std::string& t, const std::string& yes, const std::string& no) override {
    said("ask: " + t + " [" + yes + "|" + no + "]");
    return answer_yes;
  }
  std::optional<Credentials> AskLogin(const std::string& title, const std::string& ok) override {
    said("login: " + title + " [" + ok + "]");
    return credentials;
  }
  std::optional<std::string> AskText(const std::string& title, const std::string& text,
                                     const std::string& initial, int width) override {
    said("text: " + title + " / " + text + " / " + initial + " / " + std::to_string(width));
    return text_answer;
  }
  base::Error Copy(const std::string& t) override {
    said("copy: " + t);
    return {};
  }
  void Quit() override { said("quit"); }

  void said(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }

  std::mutex mu;
  Menu shown;
  int draws = 0;
  std::vector<std::string> log;
  bool answer_yes = true;
  // None means the user cancelled, which is the default here and for text_answer: a log-in test
  // must set both to get as far as the request.
  std::optional<Credentials> credentials;
  std::optional<std::string> text_answer;
};

// Has no lock: tests read opened and autostart after clicks() has joined the event loop and its
// flows, or on the thread that polled.
class FakeSystem : public System {
 public:
  bool AutostartEnabled() override { return autostart; }
  base::Error SetAutostart(bool on) override {
    // A refusal leaves autostart as it was, so the menu's check mark can be tested against the
    // real setting.
    if (fail) return refused("read-only folder");
    autostart = on;
    return {};
  }
  void OpenApp(const std::string& api) override { opened.push_back("app " + api); }
  void OpenURL(const std::string& url) override { opened.push_back(url); }
  std::string Hostname() override { return host; }

  bool autostart = false;
  bool fail = false;
  std::vector<std::string> opened;
  // Ends in ".local" so that the log-in test can see the suffix cut: the dialog proposes
  // "anns-mac".
  std::string host = "anns-mac.local";
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zarkel-tray-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    opt_.server_url = "https://control.test";
    opt_.local_api = "127.0.0.1:41821";
    // This folder does not exist yet; the tray has to make it before it can write its first-run
    // marker or lock there.
    opt_.state_dir = dir_ + "/state";
    opt_.version = "1.2.3";
    opt_.about_url = "https://about.test";
    opt_.clock = &clock_;
    tray_ = std::make_unique<Tray>(svc_, desk_, sys_, opt_);
    tray_->Start();
  }
  void TearDown() override {
    // The tray goes first, while the fakes it refers to and its state folder still exist.
    tray_.reset();
    fs::remove_all(dir_);
  }

  // Handles the clicks through a real event loop, then joins its flows.
  void clicks(std::vector<Event> events) {
    // The "quit" click is queued last and clicks are taken in order, so every event has been
    // handled when the loop ends; Wait then joins what the flows still do. Each use adds a "quit"
    // line to the desktop's log. A click that needs a flow is dropped while another flow runs, so
    // tests send such clicks in separate calls of this helper.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread loop([&] { tray_->Events(ctx); });
    for (auto& e : events) tray_->Click(std::move(e));
    tray_->Click({"quit", {}});
    loop.join();
    tray_->Wait();
  }

  Menu menu() { return tray_->Current(); }

  std::string dir_;
  // Starts at a fixed time and moves when a test advances it, which makes the ten-minute limit and
  // the "ago" texts exact.
  base::FakeClock clock_{base::Time::Unix(1'700'000'000)};
  FakeService svc_;
  FakeDesktop desk_;
  FakeSystem sys_;
  // Kept after SetUp so that a test can start another tray on the same state folder.
  Options opt_;
  std::unique_ptr<Tray> tray_;
};

// Titles of the shown lines among those listed here, in menu order. The peer, via and exit items,
// both "off" items and open, autostart, about and quit are not looked at, so an exact match says
// nothing about them.
std::vector<std::string> shownTitles(const Menu& m) {
  std::vector<std::string> out;
  for (const Item* it : {&m.title, &m.device, &m.network, &m.devices, &m.via, &m.exit, &m.backup,
                         &m.update, &m.connect, &m.login, &m.logout}) {
    if (it->shown) out.push_back(it->title);
  }
  return out;
}

// One tray goes through all the states in turn: service error, three signed-in states, then not
// logged in. The last step thus also checks that lines shown earlier are hidden again.
TEST_F(TrayTest, MenuForEachState) {
  // The service is down.
  tray_->PollOnce();
  Menu m = menu();
  EXPECT_EQ(m.title.title, "VELDOR Vrin — service not running");
  EXPECT_EQ(m.tooltip, "VELDOR Vrin — service not running");
  EXPECT_THAT(shownTitles(m), ElementsAre("VELDOR Vrin — service not running", "Log in…"));
  // With no service to take a log-in the line stays visible but cannot be clicked; the cases below
  // expect it enabled again.
  EXPECT_FALSE(m.login.enabled);
  EXPECT_EQ(m.icon, "disconnected");

  struct Case {
    std::string state;
    std::string icon, title, connect;
  };
  for (const auto& c : std::vector<Case>{
           {"connected", "connected", "VELDOR Vrin — Connected", "Disconnect"},
           {"connecting", "connecting", "VELDOR Vrin — Connecting…", "Disconnect"},
           {"disconnected", "disconnected", "VELDOR Vrin — Disconnected", "Connect"},
       }) {
    client::Status st = connected();
    // State is the one field that differs between the cases. Running stays true in all three, so
    // the icon, the title and the word on the connect line are seen to follow State.
    st.State = c.state;
    svc_.status = st;
    tray_->PollOnce();
    m = menu();
    EXPECT_EQ(m.icon, c.icon);
    EXPECT_EQ(m.title.title, c.title);
    EXPECT_EQ(m.connect.title, c.connect);
    // The tooltip carries the state word as the service sends it, plus the address, while the
    // title line has wording of its own.
    EXPECT_EQ(m.tooltip, "VELDOR Vrin — " + c.state + " (100.64.0.7)");
    EXPECT_TRUE(m.login.enabled);
    EXPECT_EQ(m.login.title, "Signed in as ann@example.com · switch account…");
    EXPECT_EQ(m.device.title, "This device: ann-laptop · 100.64.0.7");
    EXPECT_EQ(m.network.title, "Network: home · 0 other device(s)");
    // With no peers the first slot becomes a placeholder. Its address must be empty, since a click
    // on a peer item copies the address the item carries.
    EXPECT_EQ(m.peers[0].title, "No other devices yet");
    EXPECT_TRUE(m.peers[0].shown);
    EXPECT_EQ(m.peers[0].address, "");
    EXPECT_EQ(m.exit.title, "Public server: off");
    EXPECT_EQ(m.via.title, "Use a device's network: off");
  }

  // A fresh status, not connected() with another state: no account, no node and no network are
  // set.
  client::Status st;
  st.State = "needs_login";
  svc_.status = st;
  tray_->PollOnce();
  m = menu();
  EXPECT_THAT(shownTitles(m), ElementsAre("VELDOR Vrin — not logged in", "Log in…"));
  EXPECT_EQ(m.tooltip, "VELDOR Vrin — not logged in");
}

// Covers the three lists at once: more peers than slots, a path shown in each of its forms, and
// the marks on the chosen exit and via.
TEST_F(TrayTest, PeersExitAndVia) {
  client::Status st = connected();
  for (int i = 0; i < 30; ++i) {
    // 30 peers against 24 slots: the network line must count all 30 while the list stops at slot
    // 23, which holds i = 23 with the address 100.64.1.23.
    st.Peers.push_back(peer(100 + i, "p" + std::to_string(i), "100.64.1." + std::to_string(i)));
  }
  // nas and tv share their network, phone does not. The via list must close the gap, putting tv in
  // slot 1, and must keep tv although it is offline.
  st.Peers[0] = peer(7, "nas", "100.64.0.9", "direct 192.168.1.4:41641", true, true, true);
  st.Peers[1] = peer(8, "phone", "100.64.0.10", "relay", false, true);
  st.Peers[2] = peer(9, "tv", "100.64.0.11", "searching", false, false, true);
  // No connected flag is set on the exit, so its line reads "connecting…"; the via below has both
  // flags set and reads "connected".
  st.Exit = client::ExitStatus{};
  st.Exit->Location = {.ID = 5, .CountryCode = "AT", .City = "Vienna"};
  st.Via = client::ViaStatus{};
  st.Via->Device.ID = 7;
  st.Via->Device.Name = "nas";
  st.Via->Active = st.Via->Connected = true;
  svc_.status = st;
  // Given out of order: sorting by country name puts Austria before Germany, then by city Graz
  // before Vienna, so ids 3, 5, 4 are drawn as 4, 5, 3.
  svc_.exits = {{.ID = 3, .CountryCode = "DE", .City = "Berlin"},
                {.ID = 5, .CountryCode = "AT", .City = "Vienna"},
                {.ID = 4, .CountryCode = "AT", .City = "Graz"}};
  tray_->PollOnce();
  Menu m = menu();
  EXPECT_EQ(m.network.title, "Network: home · 30 other device(s)");
  EXPECT_EQ(m.peers[0].title, "nas — 100.64.0.9 · connected · direct");
  EXPECT_EQ(m.peers[1].title, "phone — 100.64.0.10 · online · via relay");
  EXPECT_EQ(m.peers[2].title, "tv — 100.64.0.11 · offline");
  EXPECT_TRUE(m.peers[23].shown);
  EXPECT_EQ(m.peers[23].address, "100.64.1.23");

  EXPECT_EQ(m.exit.title, "Public server: Vienna, Austria — connecting…");
  EXPECT_FALSE(m.exit_off.checked);
  EXPECT_EQ(m.exits[0].title, "Graz, Austria");
  EXPECT_EQ(m.exits[1].title, "Vienna, Austria");
  EXPECT_TRUE(m.exits[1].checked);
  EXPECT_EQ(m.exits[2].title, "Berlin, Germany");
  EXPECT_FALSE(m.exits[3].shown);

  EXPECT_EQ(m.via.title, "Using nas's network — connected");
  EXPECT_FALSE(m.via_off.checked);
  EXPECT_EQ(m.vias[0].title, "nas · 100.64.0.9");
  EXPECT_TRUE(m.vias[0].checked);
  EXPECT_EQ(m.vias[1].title, "tv · 100.64.0.11");
  EXPECT_FALSE(m.vias[2].shown);

  // An error text takes the place of the state word, even for the via, whose Active and Connected
  // are still true.
  st.Exit->Error = "no route to the public server";
  st.Via->Error = "nas stopped sharing";
  svc_.status = st;
  tray_->PollOnce();
  m = menu();
  EXPECT_EQ(m.exit.title, "Public server: Vienna, Austria — no route to the public server");
  EXPECT_EQ(m.via.title, "Using nas's network — nas stopped sharing");
}

TEST_F(TrayTest, ExitsAreFetchedEveryTenMinutesAtMost) {
  svc_.status = connected();
  // The failed first fetch must count as a fetch. If the time were noted on success alone, the
  // pass at 600 s would ask again and the total below would be 3 instead of 2.
  svc_.exits_err = true;
  tray_->PollOnce();
  clock_.Advance(600s);
  tray_->PollOnce();  // exactly 10 minutes: not yet
  clock_.Advance(1s);
  svc_.exits_err = false;
  svc_.exits = {{.ID = 1, .CountryCode = "FR", .City = "Paris"}};
  tray_->PollOnce();
  // One fetch at 0 s and one at 601 s. The limit has to be passed, not just reached, so the pass
  // at 600 s adds none.
  EXPECT_EQ(std::count(svc_.calls.begin(), svc_.calls.end(), "GET /exits"), 2);
  EXPECT_EQ(menu().exits[0].title, "Paris, France");
}

// The cases run on one tray, so each redraw must also undo what the case before it drew.
TEST_F(TrayTest, BackupAndUpdateLines) {
  client::Status st = connected();
  svc_.status = st;
  struct Case {
    std::optional<BackupView> view;
    std::string title;  // "" for hidden
  };
  BackupView off;
  BackupView store_only;
  // The device's own backup is off, but it stores those of others; the line then tells of these
  // instead of being hidden.
  store_only.Store = {.Enabled = true, .Sources = 2};
  BackupView running;
  running.Enabled = true;
  running.Running = BackupJob{"uploading"};
  BackupView waiting;
  waiting.Enabled = true;
  BackupView failed = waiting;
  failed.Last = BackupLast{clock_.Now(), false, "target offline"};
  BackupView ok = waiting;
  // The age is cut to whole minutes, not rounded: 3h7m30s reads "3h7m0s", and the 40 s of the next
  // case read "0s", where rounding would give 3h8m and 1m.
  ok.Last = BackupLast{clock_.Now().Add(-(3h + 7min + 30s)), true, ""};
  BackupView fresh = waiting;
  fresh.Last = BackupLast{clock_.Now().Add(-40s), true, ""};
  for (const auto& c : std::vector<Case>{
           {std::nullopt, ""},
           {off, ""},
           {store_only, "Backup: keeping 2 devices' backups here"},
           {running, "Backup: running — uploading"},
           {waiting, "Backup: waiting for the first run"},
           {failed, "Backup: failed — target offline"},
           {ok, "Backup: ok, 3h7m0s ago"},
           {fresh, "Backup: ok, 0s ago"},
       }) {
    svc_.backup = c.view;
    tray_->PollOnce();
    EXPECT_EQ(menu().backup.shown, !c.title.empty()) << c.title;
    // The title of a hidden line is left open, as nobody sees it.
    if (!c.title.empty()) {
      EXPECT_EQ(menu().backup.title, c.title);
    }
  }

  st.Update.Latest = "1.3.0";
  st.Update.Available = true;
  svc_.status = st;
  tray_->PollOnce();
  EXPECT_EQ(menu().update.title, "Update to 1.3.0 available — click to install");
  // Available is still true here, so this also checks that Installing decides the text when both
  // are set.
  st.Update.Installing = true;
  svc_.status = st;
  tray_->PollOnce();
  EXPECT_EQ(menu().update.title, "Installing 1.3.0…");
}

// The first "a1" and the "a2" notify. The empty text in the middle must not clear what was
// remembered: if it did, the third "a1" would notify again and the count would be 3.
TEST_F(TrayTest, RansomwareAlertIsNotifiedOncePerText) {
  client::Status st = connected();
  for (const char* alert : {"a1", "a1", "", "a1", "a2"}) {
    st.BackupAlert = alert;
    svc_.status = st;
    tray_->PollOnce();
  }
  auto log = desk_.Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](auto& s) { return s.starts_with("notify: Possible ransomware"); }),
            2);
}

TEST_F(TrayTest, WelcomeOpensTheWindowOnceEver) {
  client::Status st;
  st.State = "needs_login";
  svc_.status = st;
  tray_->PollOnce();
  // The second pass sees the same status and must not open the window again.
  tray_->PollOnce();
  EXPECT_THAT(sys_.opened, ElementsAre("app 127.0.0.1:41821"));
  // The marker holds the version and a newline, and the mode check below wants it readable by its
  // owner alone.
  EXPECT_EQ(base::ReadFile(opt_.state_dir + "/welcomed").value_or(""), "1.2.3\n");
  struct stat st_{};
  ASSERT_EQ(::stat((opt_.state_dir + "/welcomed").c_str(), &st_), 0);
  EXPECT_EQ(st_.st_mode & 0777, 0600);

  // A later start with the marker present opens nothing.
  Tray again(svc_, desk_, sys_, opt_);
  // This tray is a new object with no memory of the first, so the marker on disk is what stops it.
  again.PollOnce();
  EXPECT_EQ(sys_.opened.size(), 1u);
}

TEST_F(TrayTest, ConnectTogglesByRunningAndDropsClicksWhileBusy) {
  // The fixture has called Start() but not polled, so the tray cannot know whether to connect or
  // disconnect.
  clicks({{"connect", {}}});  // no status yet: nothing
  EXPECT_TRUE(svc_.posts().empty());

  client::Status st = connected();
  st.State = "disconnected";  // the word does not decide: running does
  svc_.status = st;
  tray_->PollOnce();
  svc_.hold = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&] { tray_->Events(ctx); });
  tray_->Click({"connect", {}});
  // From here the first flow sits inside its request, so the next two clicks surely arrive while
  // it runs.
  svc_.waitCalls(1);
  tray_->Click({"connect", {}});  // dropped: a flow runs
  tray_->Click({"via-off", {}});  // dropped too
  tray_->Click({"quit", {}});
  // The loop is joined before the release. That shows that Events ends without waiting for a flow,
  // and that both extra clicks were handled while the flow was held; released earlier, the flow
  // might have ended and let one of them through.
  loop.join();
  svc_.release();
  tray_->Wait();
  EXPECT_THAT(svc_.posts(), ElementsAre("POST /down"));

  svc_.fail = refused("not logged in");
  clicks({{"connect", {}}});
  EXPECT_THAT(desk_.Log(), ::testing::Contains("error: VELDOR Vrin: not logged in"));
}

TEST_F(TrayTest, ClicksActOnWhatWasDrawn) {
  client::Status st = connected();
  st.Peers = {peer(7, "nas", "100.64.0.9", "", false, true, true)};
  svc_.status = st;
  tray_->PollOnce();
  // Copies of the items as drawn, which is what the desktop would hand back with a click.
  Item nas = menu().peers[0];
  Item via_nas = menu().vias[0];
  // The list changes before the clicks arrive: they still act on nas.
  st.Peers = {peer(8, "tv", "100.64.0.11", "", false, true, true)};
  svc_.status = st;
  tray_->PollOnce();
  Item exit;
  // Built by hand and absent from the service's list: the request must take its location from the
  // click.
  exit.location = {.ID = 5, .CountryCode = "AT", .City = "Vienna"};
  // The empty item has no address and must copy nothing, while "copy-self" takes the address from
  // the last status. One click here starts a request; the exit click waits for the next batch, or
  // it could be dropped while the via request runs.
  clicks({{"copy-peer", nas}, {"copy-peer", Item{}}, {"copy-self", {}}, {"via-set", via_nas}});
  clicks({{"exit-set", exit}, {"exit-set", Item{}}});
  EXPECT_THAT(svc_.posts(), ElementsAre("POST /via 7", "POST /exit 5"));
  auto log = desk_.Log();
  EXPECT_THAT(log, ::testing::Contains("copy: 100.64.0.9"));
  EXPECT_THAT(log, ::testing::Contains("notify: Address copied: 100.64.0.9"));
  EXPECT_THAT(log, ::testing::Contains("copy: 100.64.0.7"));
  // Two copies from three clicks: nas and this device.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& s) { return s.starts_with("copy:"); }),
            2);
}

// Each click gets a loop of its own so that the flow before it has ended. The expected texts
// differ in their prefix: plain for via, "public server" for the exit and "update" for the update.
TEST_F(TrayTest, FailedChangesSayWhyAndRedraw) {
  svc_.status = connected();
  tray_->PollOnce();
  svc_.fail = refused("that device does not share its network");
  clicks({{"via-off", {}}});
  clicks({{"exit-off", {}}});
  clicks({{"update", {}}});
  auto log = desk_.Log();
  EXPECT_THAT(log, ::testing::Contains("error: VELDOR Vrin: that device does not share its network"));
  EXPECT_THAT(log, ::testing::Contains(
                       "error: VELDOR Vrin public server: that device does not share its network"));
  EXPECT_THAT(log, ::testing::Contains(
                       "error: VELDOR Vrin update: that device does not share its network"));
  // An empty error means success again, so the same click now ends in the notice.
  svc_.fail = {};
  clicks({{"update", {}}});
  EXPECT_THAT(desk_.Log(), ::testing::Contains(
                               "notify: VELDOR Vrin is updating; the service restarts in a moment."));
}

// Walks through the flow's exits in order: bad address, cancelled device name, success, refused
// request. The answers stay set from one step to the next, so each step changes what it needs and
// keeps the rest.
TEST_F(TrayTest, LoginFlow) {
  svc_.status = connected();
  // No "@": an error and no request.
  desk_.credentials = Desktop::Credentials{"ann", "pw"};
  clicks({{"login", {}}});
  EXPECT_THAT(desk_.Log(), ::testing::Contains(
                               "error: Enter the email address and password of your VELDOR Vrin account."));
  // Cancelling the device name ends the flow.
  desk_.credentials = Desktop::Credentials{"  Ann@Example.COM ", "pw"};
  desk_.text_answer.reset();
  clicks({{"login", {}}});
  // Holds for both attempts so far: neither the address without "@" nor the cancelled name may
  // reach the service.
  EXPECT_TRUE(svc_.posts().empty());
  EXPECT_THAT(desk_.Log(),
              ::testing::Contains("text: VELDOR Vrin — Device name / Name this device (other "
                                  "devices will see this name): / anns-mac / 420"));
  // An empty name takes the host name without ".local".
  desk_.text_answer = "   ";
  clicks({{"login", {}}});
  EXPECT_THAT(svc_.posts(),
              ElementsAre("POST /login https://control.test ann@example.com pw anns-mac"));
  // Name, address and network come from the status that the log-in returned, which is why this
  // says ann-laptop although anns-mac was sent.
  EXPECT_THAT(desk_.Log(), ::testing::Contains(
                               "notify: Connected as ann-laptop (100.64.0.7) on home"));

  svc_.fail = refused("wrong password");
  clicks({{"login", {}}});
  EXPECT_THAT(desk_.Log(), ::testing::Contains("error: Could not log in:\nwrong password"));
}

TEST_F(TrayTest, LogoutAsksFirst) {
  svc_.status = connected();
  desk_.answer_yes = false;
  clicks({{"logout", {}}});
  EXPECT_TRUE(svc_.posts().empty());
  desk_.answer_yes = true;
  svc_.fail = refused("server gone");
  clicks({{"logout", {}}});
  EXPECT_THAT(svc_.posts(), ElementsAre("POST /logout"));
  auto log = desk_.Log();
  // Compares the first line of the question only; what follows the line break is free to change.
  EXPECT_THAT(log, ::testing::Contains(::testing::StartsWith("ask: Log out of VELDOR Vrin?\n")));
  EXPECT_THAT(log, ::testing::Contains("error: Logout problem: server gone"));
}

TEST_F(TrayTest, AutostartOpenAboutQuit) {
  clicks({{"autostart", {}}});
  EXPECT_TRUE(menu().autostart.checked);
  sys_.fail = true;
  clicks({{"autostart", {}}});
  // The second click tried to switch autostart off and was refused, so the mark must still show
  // the setting as it really is.
  EXPECT_TRUE(menu().autostart.checked);
  EXPECT_THAT(desk_.Log(), ::testing::Contains(
                               "error: Could not change the start-up setting: read-only folder"));
  // An unknown event name is passed over, and the loop goes on to handle "quit".
  clicks({{"open", {}}, {"about", {}}, {"nonsense", {}}});
  EXPECT_THAT(sys_.opened, ElementsAre("app 127.0.0.1:41821", "https://about.test"));
  EXPECT_THAT(desk_.Log(), ::testing::Contains("quit"));
}

// A flow's thread is joined at the latest when the next one starts: clicks
// one after another never pile up finished threads.
TEST_F(TrayTest, FinishedFlowsAreJoined) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&] { tray_->Events(ctx); });
  // waitCalls counts from the start, so round i waits for the i-th POST. If finished threads were
  // kept until Wait, Held() would be 10 after this loop and break the bound below.
  for (size_t i = 1; i <= 10; i++) {
    tray_->Click({"update", {}});
    svc_.waitCalls(i);
  }
  EXPECT_LT(tray_->Held(), 5u);  // a few may not have ended yet; none is kept
  tray_->Click({"quit", {}});
  loop.join();
  tray_->Wait();
  EXPECT_EQ(tray_->Held(), 0u);
}

TEST_F(TrayTest, AgentRegistersAtOnceAndEveryThirtySeconds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string token(32, 'a');
  std::thread loop([&] { tray_->RegisterAgent(ctx, 50123, token); });
  svc_.waitCalls(1);
  // Waits until the loop sleeps on the fake clock. Time advanced before that would not count
  // towards the sleep, and the second registration would not come at 30 s.
  clock_.BlockUntilWaiters(1);
  clock_.Advance(29s);
  // 29 s after the first registration there must be no second; the one second more that follows
  // completes the 30.
  EXPECT_EQ(svc_.posts().size(), 1u);
  clock_.Advance(1s);
  svc_.waitCalls(2);
  cancel();
  loop.join();
  EXPECT_THAT(svc_.posts(), ElementsAre("POST /remote/agent 50123 " + token,
                                        "POST /remote/agent 50123 " + token));
}

// A non-administrator's agent is refused: the user is told why, once.
TEST_F(TrayTest, RefusedAgentSaysAnAdministratorIsNeeded) {
  svc_.fail = base::NewError("forbidden");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&] { tray_->RegisterAgent(ctx, 50123, std::string(32, 'a')); });
  svc_.waitCalls(1);
  clock_.BlockUntilWaiters(1);
  clock_.Advance(30s);
  svc_.waitCalls(2);
  // The second refusal has been dealt with once the loop sleeps again, so a repeated notice would
  // already be in the log when it is counted. Cancelling right after waitCalls(2) could hide one.
  clock_.BlockUntilWaiters(1);
  cancel();
  loop.join();
  const std::string told =
      "notify: VELDOR Vrin: the PIN and screen sharing need an administrator's account, so other "
      "devices cannot view this PC while this account is signed in.";
  auto log = desk_.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), told), 1) << ::testing::PrintToString(log);
}

// A desktop's main loop on the test's thread: calls queue until it runs
// them.
struct testLoop {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool quit = false;  // only the loop's thread touches it

  void post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(fn));
    cv.notify_all();
  }
  // Counts the calls still waiting in the queue, so it is meant for the time before run() starts
  // taking them out.
  void waitQueued(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return queue.size() >= n; });
  }
  // Runs the queued calls in order until one of them quits.
  void run() {
    // quit is tested between calls: whatever is queued behind the call that quits stays there and
    // does not run.
    while (!quit) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty(); });
        fn = std::move(queue.front());
        queue.pop_front();
      }
      // Called without the lock, so that other threads can queue more calls while this one runs.
      fn();
    }
  }
};

// The fake desktop with dialogs, notices and Quit on a main loop, as the
// real one has them.
class loopDesktop : public FakeDesktop {
 public:
  // Sends errors, notices and Quit through the main loop; Show and the other calls go straight to
  // the base class on the caller's thread.
  loopDesktop(MainCalls& calls, testLoop& loop) : calls_(calls), loop_(loop) {}
  void Error(const std::string& t) override {
    // The base is named in full, since a plain Error(t) would call this override again. t is held
    // by reference, so the call must not run after Run has returned.
    calls_.Run([&] { FakeDesktop::Error(t); });
  }
  void Notify(const std::string& t) override {
    calls_.Run([&] { FakeDesktop::Notify(t); });
  }
  void Quit() override {
    calls_.Run([&] {
      FakeDesktop::Quit();
      // Set from inside a queued call, hence on the loop's own thread; this is why quit needs no
      // lock.
      loop_.quit = true;
    });
  }

 private:
  MainCalls& calls_;
  testLoop& loop_;
};

// Joins a thread that must end; a hang aborts the test with the reason
// instead of blocking it for good.
void joinOrAbort(std::thread& t, const char* what) {
  std::promise<void> ended;
  auto f = ended.get_future();
  // join() has no time limit, so a helper thread does the joining and this one waits on the
  // future, which can time out.
  std::thread waiter([&] {
    t.join();
    ended.set_value();
  });
  if (f.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "%s: still waiting after 60 s\n", what);
    std::abort();
  }
  // The helper uses t and ended by reference and must be finished before they go out of scope; a
  // thread object destroyed unjoined would also end the program.
  waiter.join();
}

// Quit while a flow waits for the service; the flow then fails and wants
// its error dialog, but the main loop has ended: the dialog is given up, the
// flow ends and so does the tray. A notice after the loop returns at once.
TEST_F(TrayTest, QuitDuringAFlowThatThenFailsEndsTheFlowAndTheLoop) {
  testLoop loop;
  // Hands each call from another thread to the loop above, which does not run until the test says
  // so. That lets the test fix the order of the calls.
  MainCalls calls([&loop](std::function<void()> fn) { loop.post(std::move(fn)); });
  loopDesktop desk(calls, loop);
  svc_.status = connected();
  Tray tray(svc_, desk, sys_, opt_);
  tray.Start();
  tray.PollOnce();

  svc_.hold = true;
  svc_.fail = refused("the service stopped");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread events([&] { tray.Events(ctx); });
  tray.Click({"connect", {}});
  svc_.waitCalls(1);  // the flow waits for the service
  tray.Click({"quit", {}});
  // Quit must be in the queue before the flow is released. Otherwise the error dialog could get in
  // front of it and be shown, and the log would not be just "quit".
  loop.waitQueued(1);  // Quit waits for the main loop
  svc_.release();
  loop.waitQueued(2);  // so does the flow's error dialog, behind it
  loop.run();          // the loop ends with Quit
  // Called after the loop has ended, it frees the flow that still waits for its dialog; the joins
  // below depend on it.
  calls.End();
  joinOrAbort(events, "the event loop");
  std::thread flows([&] { tray.Wait(); });
  joinOrAbort(flows, "the flow");
  // The dialog was queued second and the loop stopped at the first call, so no error line may
  // appear.
  EXPECT_THAT(desk.Log(), ElementsAre("quit"));

  std::thread notice([&] { desk.Notify("Address copied: 100.64.0.7"); });
  joinOrAbort(notice, "the notice");
  EXPECT_THAT(desk.Log(), ElementsAre("quit"));
  // On the main thread itself a call runs at once.
  desk.Notify("on the main thread");
  EXPECT_THAT(desk.Log(), ElementsAre("quit", "notify: on the main thread"));
}

// A state folder that cannot be made does not keep the tray from starting:
// it draws its menu, and its icons and lock live in the runtime folder.
TEST_F(TrayTest, UnwritableStateFolderKeepsIconsAndLockInTheRuntimeFolder) {
  // A plain file where a folder would be needed. WriteFileAtomic returns an error value, so false
  // means that the write succeeded.
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/file", "", 0600));
  Options o = opt_;
  o.state_dir = dir_ + "/file/state";  // below a file: not even root can make it
  client::Status st;
  st.State = "needs_login";
  svc_.status = st;
  Tray tray(svc_, desk_, sys_, o);
  tray.Start();
  tray.PollOnce();
  EXPECT_THAT(tray.Current().login.title, HasSubstr("Log in"));

  struct Case {
    std::string runtime, tmp, want;
  };
  // The runtime folder wins, then the temporary folder, then /tmp. The user id is part of the
  // folder name, so users who share a temporary folder do not meet in it.
  for (const auto& c : std::vector<Case>{
           {"/run/user/1000", "/var/tmp", "/run/user/1000/zarkel-tray-1000/icons"},
           {"", "/var/tmp", "/var/tmp/zarkel-tray-1000/icons"},
           {"", "", "/tmp/zarkel-tray-1000/icons"},
       }) {
    EXPECT_EQ(IconDir(c.runtime, c.tmp, 1000), c.want) << c.runtime << " " << c.tmp;
  }

  std::string run = dir_ + "/run";
  std::string icons = IconDir(run, "", ::getuid());
  // The run folder was not made beforehand, so WriteIcons has to create the whole path.
  ASSERT_FALSE(WriteIcons(icons));
  for (const char* name : {"connected.png", "connecting.png", "disconnected.png"}) {
    auto png = base::ReadFile(icons + "/" + name);
    ASSERT_TRUE(png) << name;
    EXPECT_TRUE(png->starts_with("\x89PNG")) << name;
  }
  // The parent is checked too, because the lock file goes there and not into the icons folder.
  for (const std::string& d : {icons, fs::path(icons).parent_path().string()}) {
    struct stat ds{};
    ASSERT_EQ(::stat(d.c_str(), &ds), 0);
    EXPECT_EQ(ds.st_mode & 0777, 0700) << d;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/file/state"));

  // So does the single-instance lock, which still admits one tray only;
  // a state folder that can hold it keeps it.
  const std::string own = fs::path(icons).parent_path().string();
  // LockTray has three outcomes: a descriptor of 0 or more that holds the lock until it is closed,
  // no value when another tray holds it, and -1 when neither folder can take a lock file.
  auto first = LockTray(o.state_dir, icons);
  ASSERT_TRUE(first.has_value());
  ASSERT_GE(*first, 0);
  EXPECT_TRUE(fs::exists(own + "/menubar.lock"));
  // The first descriptor is still open, and the lock must refuse a second holder even within one
  // process.
  EXPECT_FALSE(LockTray(o.state_dir, icons).has_value());
  ::close(*first);
  // The same icons folder is passed, but this state folder can be made, so the lock file must go
  // there.
  auto in_state = LockTray(opt_.state_dir, icons);
  ASSERT_TRUE(in_state.has_value());
  ASSERT_GE(*in_state, 0);
  EXPECT_TRUE(fs::exists(opt_.state_dir + "/menubar.lock"));
  ::close(*in_state);

  // A folder of that name that others may write is not used.
  ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
  EXPECT_THAT(WriteIcons(icons).Message(), HasSubstr("is not a folder of this user's alone"));
  // The state folder cannot be made and the other is refused, which gives -1. It must not be the
  // empty result, as that would mean that another tray is running.
  EXPECT_EQ(LockTray(o.state_dir, icons), -1);
}

}  // namespace
}  // namespace zarkel::tray
