// The zarkel program as users run it: exit codes and texts, the account
// commands through a running service and on the state folder, the service
// mends, the prompt on a terminal and the daemon's ending.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/zarkel/child_process_test.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/client/local.h"
#include "internal/client/state.h"
#include "internal/client/status.h"
#include "internal/control/control.h"
#include "testing/fakecontrol/fakecontrol.h"
#include "version.h"

namespace zarkel::cli {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ZARKEL_BINARY_DIR has to be set before the tests run, because a std::string cannot be built from
// the null pointer getenv returns for a missing variable.
std::string binary() {
  return std::string(std::getenv("ZARKEL_BINARY_DIR")) + "/cmd/zarkel/zarkel";
}

// Filled by position in zarkel(), so swapping out and err here would still compile and exchange
// the two texts in each check.
struct Ran {
  int code;
  std::string out, err;
};

// Runs the program to its end with input on its standard input, so it suits commands that finish
// by themselves. The 60 s context bounds a run that hangs. Programs that keep running are started
// through ChildProcess instead.
Ran zarkel(std::vector<std::string> args, std::string input = "") {
  base::Command cmd;
  cmd.argv.push_back(binary());
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.input = std::move(input);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::ProcessResult r = base::SystemRunner().Run(ctx, cmd);
  return {r.exit_code, r.out, r.err};
}

// A run's exit code, output and error output; err is exact, or a prefix
// when it ends in "...".
void expectRan(const Ran& r, int code, const std::string& out, const std::string& err,
               const std::string& line) {
  // The error output is added to this message because it usually tells why a run ended with
  // another code.
  EXPECT_EQ(r.code, code) << line << "\n" << r.err;
  EXPECT_EQ(r.out, out) << line;
  // "error: Post ..." has 15 characters; without the last three the output must start with "error:
  // Post ". This lets a row leave out the part of a message that depends on the system or on a
  // list of flags.
  if (err.ends_with("...")) {
    EXPECT_THAT(r.err, StartsWith(err.substr(0, err.size() - 3))) << line;
  } else {
    EXPECT_EQ(r.err, err) << line;
  }
}

// An address where nothing listens.
std::string closedAddr() {
  // Port 0 makes the system pick a free port. Closing the listener frees it again, so the address
  // can stand for "no service" or be handed to a daemon that is started next. The port is not
  // reserved in between.
  auto l = base::ListenTCP("127.0.0.1:0");
  std::string addr = (*l)->Addr();
  (*l)->Close();
  return addr;
}

// Gives each test its own folder under /tmp and its own control server with one account. The state
// folders the tests name lie below dir_, so removing it clears up after all of them.
class ZarkelTest : public ::testing::Test {
 protected:
  // The variables are set in the test process and reach the program through its environment;
  // CommandLines relies on this when it looks for the default folder in the help text.
  void SetUp() override {
    // Never a public STUN or echo service; no installed server default.
    setenv("ZARKEL_STUN_SERVERS", "", 1);
    setenv("ZARKEL_IP_ECHO", "", 1);
    setenv("ZARKEL_AV_MIRROR", "", 1);
    unsetenv("ZARKEL_SERVER");
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zarkel-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A run without --state-dir falls back to this folder, which keeps it away from the state of a
    // client installed on the same machine.
    setenv("ZARKEL_STATE_DIR", (dir_ + "/default").c_str(), 1);
    // The logins in this file that are meant to succeed use this address and password.
    control_.AddAccount("ann@example.com", "s3cret");
    // Start returns something that tests as false when it succeeded. The port is known from here
    // on, so URL() is used after this point.
    ASSERT_FALSE(control_.Start());
  }
  // A test's daemons are locals of its body and are destroyed before this runs, so the folder is
  // removed after its users. AccountOnStateFolder has already stopped the server by then, so Stop
  // has to bear a second call.
  void TearDown() override {
    control_.Stop();
    fs::remove_all(dir_);
  }

  // `zarkel daemon` in userspace mode on a loopback local API, once it
  // serves.
  std::unique_ptr<testing::ChildProcess> startDaemon(const std::string& state_dir,
                                                     const std::string& api) {
    // The output awaited below is the one for a folder without an identity, so state_dir must be
    // new or logged out. UpAndDownWithAndWithoutService starts its second process by hand for that
    // reason.
    auto d = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        binary(), "daemon", "--userspace", "--state-dir", state_dir, "--local-api", api});
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function with a
    // result does not allow. A daemon that failed to start is therefore still returned to the
    // caller.
    EXPECT_TRUE(d->Started());
    EXPECT_TRUE(d->WaitOutput("idle: no identity yet", 10s)) << d->Output();
    return d;
  }
  // startDaemon, with this device logged in as "one".
  std::unique_ptr<testing::ChildProcess> loggedIn(const std::string& state_dir,
                                                  const std::string& api) {
    // The login names no --state-dir. It goes to the daemon at api, and the identity ends up in
    // that daemon's state_dir.
    auto d = startDaemon(state_dir, api);
    Ran in = zarkel({"login", "--server", control_.URL(), "--email", "ann@example.com",
                     "--password", "s3cret", "--name", "one", "--local-api", api});
    EXPECT_EQ(in.code, 0) << in.err;
    return d;
  }

  // Root of the test's files; each test picks its own names below it, such as "/svc" for a daemon
  // or "/none" for a folder that must not appear.
  std::string dir_;
  zarkel::testing::FakeControl control_;
};

// Runs one command line per row with no service listening and compares exit code, output and error
// output. Code 2 stands for a command line that was not understood, 1 for a command that was
// understood and failed, and 0 for help that was asked for, so the same usage text appears with 2
// and with 0.
TEST_F(ZarkelTest, CommandLines) {
  std::string closed = closedAddr();
  // A label in a DNS name may have at most 63 characters; with 70 the lookup fails without
  // depending on the network or on a resolver's answer.
  std::string unknown_host = std::string(70, 'h') + ".example:1";
  // The help text is taken from the program itself and checked for its start and default folder
  // first. Otherwise the rows below could agree with each other on a wrong or empty text.
  std::string usage = zarkel({"help"}).err;
  ASSERT_THAT(usage, StartsWith("VELDOR Vrin client\n"));
  EXPECT_THAT(usage, HasSubstr("(default: " + dir_ + "/default)"));
  // Shared by two rows: after an unknown flag it follows the complaint and the code is 2, after -h
  // it stands alone and the code is 0.
  std::string status_usage =
      "Usage of status:\n  -json\n    \tprint raw JSON\n  -local-api string\n    \tlocal API "
      "address (default \"127.0.0.1:41821\")\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // exact, or a prefix when it ends in "..."
  };
  // Each row is a run of its own and none changes what a later one sees, so rows can be added in
  // any order. Note that "-h" as the first word is help with code 0, while "-help" and "--version"
  // count as unknown commands with code 2.
  const Case cases[] = {
      {{}, 2, "", usage},
      {{"Status"}, 2, "", usage},
      {{"-v"}, 2, "", usage},
      {{"-help"}, 2, "", usage},
      {{"--version"}, 2, "", usage},
      {{"help", "status"}, 0, "", usage},
      {{"-h"}, 0, "", usage},
      {{"version", "x"}, 0, "zarkel " + std::string(zarkel::Version) + "\n", ""},
      {{"status", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + status_usage},
      {{"status", "-h"}, 0, "", status_usage},
      {{"antivirus", "-h"},
       0,
       "",
       "Usage of av:\n  -local-api string\n    \tlocal API address (default "
       "\"127.0.0.1:41821\")\n"},
      {{"av", "--local-api", closed, "auto"}, 1, "", "error: usage: zarkel av auto on|off\n"},
      {{"av", "--local-api", closed, "scan", "quick"}, 1, "", "error: Post ..."},
      {{"av", "--local-api", closed, "stop"},
       1,
       "",
       "error: usage: zarkel av [scan [quick|full|FOLDER] | update | realtime | remove | auto "
       "on|off]\n"},
      {{"up", "-mtu", "big"}, 2, "", "invalid value \"big\" for flag -mtu: parse error\n..."},
      {{"down", "--state-dir"}, 2, "", "flag needs an argument: -state-dir\n..."},
      {{"service"},
       1,
       "",
       "error: service needs an action: install|uninstall|start|stop|restart|status\n"},
      {{"status", "--local-api", closed}, 1, "", "error: VELDOR Vrin is not running (..."},
      {{"down", "--local-api", closed}, 1, "", "error: VELDOR Vrin is not running\n"},
      {{"login", "--email", "ann@example.com"},
       1,
       "",
       "error: login needs both --server and --email\n"},
      {{"login", "--server", control_.URL(), "--email", "ann@example.com", "--local-api", closed},
       1,
       "",
       "error: --password is required when not running in a terminal\n"},
      {{"logout", "--state-dir", dir_ + "/none", "--local-api", closed},
       1,
       "",
       "error: not logged in\n"},
      // The device id is a number, and the usage says so.
      {{"backup", "-h"},
       0,
       "",
       "Usage of backup:\n  -local-api string\n    \tlocal API address (default "
       "\"127.0.0.1:41821\")\n  -source uint\n    \tdevice id whose backups to list or restore "
       "(default: this PC)\n  -to string\n    \trestore into this folder instead of the original "
       "place\n"},
      // A host name no resolver knows (its label is too long to be asked
      // for) says so, not that a service is silent.
      {{"logout", "--state-dir", dir_ + "/none", "--local-api", unknown_host},
       1,
       "",
       "error: the local API address \"" + unknown_host + "\" cannot be looked up\n"},
      {{"up", "--state-dir", dir_ + "/none", "--local-api", closed},
       1,
       "",
       "error: not logged in yet: the first run needs --server URL and --email (or run zarkel "
       "login)\n"},
  };
  // Standard input is a pipe with a line in it. The login row without --password must refuse and
  // not take that line as the password.
  for (const auto& c : cases) {
    // The first row has no words at all, so args[0] may be read only after the check for empty.
    std::string line = c.args.empty() ? "(none)" : c.args[0] + " ...";
    expectRan(zarkel(c.args, "typed into a pipe\n"), c.code, c.out, c.err, line);
  }
  // The logout and up rows name this folder. A command that fails because nobody is logged in must
  // not create it on the way.
  EXPECT_FALSE(fs::exists(dir_ + "/none"));
}

// Flags may follow a command's words (after "--" every argument is a word),
// and words a command does not take are refused with its usage.
TEST_F(ZarkelTest, WordsAndFlagsInAnyOrder) {
  std::string closed = closedAddr();
  std::string state = dir_ + "/none";
  // Builds the start of a refusal. refused("now", "down", "down") gives the complaint about "now",
  // the line "usage: zarkel down" and the heading "Usage of down:"; the closing "..." makes
  // expectRan ignore the list of flags after it.
  auto refused = [](std::string word, std::string usage, std::string set) {
    return "unexpected argument \"" + word + "\"\nusage: zarkel " + usage + "\nUsage of " + set +
           ":\n...";
  };
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact, or a prefix when it ends in "..."
  };
  // In the first rows the error shows how far the command got: "Post" or "Get" with the closed
  // address proves that the words chose the request and the later flag chose the target. A flag
  // nobody knows is reported before the word "maybe" is judged, hence code 2 for that share row.
  const Case cases[] = {
      // The flag after the words reaches the address it names.
      {{"rename", "laptop", "--local-api", closed}, 1, "error: Post \"http://" + closed + "..."},
      {{"exit", "list", "--local-api", closed}, 1, "error: Get \"http://" + closed + "..."},
      {{"backup", "snapshots", "--local-api=" + closed},
       1,
       "error: Get \"http://" + closed + "..."},
      {{"update", "check", "-local-api", closed}, 1, "error: Post \"http://" + closed + "..."},
      {{"status", "--local-api", closed, "--json"}, 1, "error: VELDOR Vrin is not running (..."},
      {{"via", "--local-api", closed, "--", "-1"},
       1,
       "error: unknown via command \"-1\" (use a device id from `zarkel via`, or off)\n"},
      {{"share", "maybe", "--bogus"},
       2,
       "flag provided but not defined: -bogus\nUsage of share:\n..."},
      // Words nobody takes.
      {{"status", "peers"}, 2, refused("peers", "status [--json]", "status")},
      {{"down", "now", "--local-api", closed}, 2, refused("now", "down", "down")},
      {{"up", "--state-dir", state, "fast"},
       2,
       refused("fast", "up [--server URL --email E --name NAME]", "up")},
      {{"login", "ann"},
       2,
       refused("ann", "login --server URL --email E [--password P] [--name NAME]", "login")},
      {{"logout", "--state-dir", state, "all"}, 2, refused("all", "logout", "logout")},
      {{"daemon", "--state-dir", state, "x"}, 2, refused("x", "daemon", "daemon")},
      {{"service", "status", "--state-dir", state, "x"},
       2,
       refused("x", "service install|uninstall|start|stop|restart|status", "service")},
      {{"exit", "list", "all"}, 2, refused("all", "exit [list | ID | off]", "exit")},
      {{"via", "off", "now"}, 2, refused("now", "via [ID | off]", "via")},
      {{"share", "on", "--local-api", closed, "off"}, 2, refused("off", "share on|off", "share")},
      {{"update", "auto", "on", "off"},
       2,
       refused("off", "update [check | install | auto on|off]", "update")},
      {{"update", "install", "now"},
       2,
       refused("now", "update [check | install | auto on|off]", "update")},
      {{"debug", "stacks", "all"}, 2, refused("all", "debug stacks", "debug")},
      {{"remote", "on", "now"},
       2,
       refused("now", "remote [on|off|id|pin|new-pin|unattended <device> on|off]", "remote")},
      {{"remote", "unattended", "pc", "on", "x"},
       2,
       refused("x", "remote [on|off|id|pin|new-pin|unattended <device> on|off]", "remote")},
      {{"remote-agent", "--name", "pc", "x"},
       2,
       refused("x", "remote-agent [--name NAME] [--log FILE]", "remote-agent")},
      {{"av", "scan", "quick", "now"},
       2,
       refused("now", "av [scan [quick|full|FOLDER] | update | realtime | remove | auto on|off]",
               "av")},
      {{"backup", "now", "please"},
       2,
       refused("please", "backup [now | snapshots | restore SNAP PATH... [--to DIR]]", "backup")},
  };
  // Many of the refused rows give no --local-api. They depend on the refusal coming before any
  // request, or they would reach whatever listens at the default address.
  for (const auto& c : cases) {
    expectRan(zarkel(c.args), c.code, "", c.err, base::Join(c.args, " "));
  }
  // up, logout, daemon and service were all pointed at this folder with a surplus word, and the
  // refusal has to come before they touch it.
  EXPECT_FALSE(fs::exists(state));
}

// Follows one device through login, status and two logouts at a running daemon, then ends the
// daemon. The steps build on each other: the second logout needs the login between them.
TEST_F(ZarkelTest, AccountThroughRunningService) {
  std::string api = closedAddr();
  std::string state = dir_ + "/svc";
  auto d = startDaemon(state, api);

  // The command is given another state folder than the daemon on purpose, so the checks below can
  // tell which of the two processes stored the identity.
  Ran in = zarkel({"login", "--server", control_.URL(), "--email", "ann@example.com", "--password",
                   "s3cret", "--name", "one", "--local-api", api, "--state-dir", dir_ + "/other"});
  ASSERT_EQ(in.code, 0) << in.err;
  // Both words are accepted because the command may return before or after the connection stands.
  // The address is left open in its last part, which the control server hands out.
  EXPECT_THAT(in.out, MatchesRegex(R"((Connected|Connecting): one \(100\.64\.0\.[0-9]+\) on )"
                                   R"(network "ann@example.com's network")"
                                   "\n"));
  EXPECT_FALSE(fs::exists(dir_ + "/other"));  // the service's own folder is used
  EXPECT_TRUE(fs::exists(state + "/state.json"));

  Ran js = zarkel({"status", "--json", "--local-api", api});
  ASSERT_EQ(js.code, 0) << js.err;
  auto st = base::json::Decode<client::Status>(js.out);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->Node.Name, "one");
  // Decoding and encoding again must give the same text. A field the Status type does not know
  // would be dropped on the way and show up here as a difference, as would a change in the
  // indentation.
  EXPECT_EQ(base::json::EncodeIndent(*st) + "\n", js.out);

  // The control server cannot be told: the service still logs out, and the
  // command says so instead of claiming the device was removed.
  control_.Script("POST /api/v1/logout", {.status = 503, .body = R"({"error":"maintenance"})"});
  Ran out = zarkel({"logout", "--local-api", api});
  // Code 0 in spite of the warning: the local logout did happen, and a script must not take it for
  // a failure.
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_THAT(out.err, StartsWith("warning: server logout failed: "));
  EXPECT_THAT(out.err, HasSubstr("maintenance"));
  EXPECT_EQ(out.out,
            "Logged out; the server could not be told, so this device may still be listed on the "
            "network.\n");

  // This works only if the logout above really cleared the identity. The scripted 503 was used up
  // by that logout, so the next one meets the server's normal answer and may claim the removal.
  ASSERT_FALSE(zarkel({"login", "--server", control_.URL(), "--email", "ann@example.com",
                       "--password", "s3cret", "--local-api", api})
                   .code);
  Ran out2 = zarkel({"logout", "--local-api", api});
  EXPECT_EQ(out2.code, 0);
  EXPECT_EQ(out2.out, "Logged out; this device was removed from the network.\n");
  EXPECT_EQ(out2.err, "");

  // SIGTERM: a clean end within the service manager's 10 s and a little.
  auto start = std::chrono::steady_clock::now();
  // The clock was read just before the signal, so the time measured below covers the whole
  // shutdown.
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(11s), 0) << d->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
  // Started from a test, not by the service manager: no log file.
  EXPECT_FALSE(fs::exists(state + "/zarkel.log"));
}

// Walks through the remote command at one daemon: no ID before login, the ID once the server has
// sent it, then control off, on with a PIN, refusals and off again. The expected texts reuse the
// ID and PIN read earlier, so the order of the steps matters.
TEST_F(ZarkelTest, RemoteThroughRunningService) {
  std::string api = closedAddr();
  auto d = startDaemon(dir_ + "/svc", api);
  // Puts the command and the daemon's address before the given words: remote({"id"}) runs "remote
  // --local-api ADDR id", and remote({}) asks for the summary.
  auto remote = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"remote", "--local-api", api});
    return zarkel(args);
  };
  EXPECT_EQ(remote({"id"}).err, "error: this PC has no Vrin ID yet: it gets one from "
                                "vrin.veldor.example as soon as it is online\n");
  ASSERT_EQ(zarkel({"login", "--server", control_.URL(), "--email", "ann@example.com",
                    "--password", "s3cret", "--name", "one", "--local-api", api})
                .code,
            0);
  // Fetched from the status until the first poll brought the Vrin ID.
  Ran id;
  // Instead of sleeping, each failed try waits for one more poll to reach the control server: the
  // first for one request, the second for two, and so on. The ID may be stored a little after the
  // request was seen, so a single wait would not be enough.
  for (int i = 0; i < 100; i++) {
    id = remote({"id"});
    if (id.code == 0) break;
    ASSERT_TRUE(control_.WaitRequests("POST /api/v1/map", static_cast<size_t>(i + 1)));
  }
  // Also catches the case where all 100 tries failed, since the output is then not an ID.
  ASSERT_THAT(id.out, MatchesRegex("[0-9]{3} [0-9]{3} [0-9]{3}\n"));
  // Three groups of three digits and two blanks make 11 characters; the cut drops the newline.
  std::string vrin = id.out.substr(0, 11);
  std::string id_line = "Vrin ID: " + vrin +
                        " (type it with the PIN on another PC: Remote Desktop > Connect to a PC "
                        "outside your network)\n";

  // Asked without further words, the command prints the ID line first and then the state, also
  // while remote control is off.
  EXPECT_EQ(remote({}).out,
            id_line + "remote desktop: off \u2014 other devices cannot view or control this PC\n");
  Ran off_pin = remote({"pin"});
  EXPECT_EQ(off_pin.code, 1);
  EXPECT_EQ(off_pin.err,
            "error: remote control is off on this PC: turn it on with 'zarkel remote on'\n");

  Ran on = remote({"on"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, "");
  // Reading the PIN must not change it: the summary below is expected to show the same six digits.
  Ran pin = remote({"pin"});
  ASSERT_THAT(pin.out, MatchesRegex("[0-9]{6}\n"));
  EXPECT_EQ(remote({}).out, id_line +
                                "remote desktop: on \u2014 waiting for someone to sign in at this "
                                "PC (the tray shares the screen)\nPIN: " +
                                pin.out.substr(0, 6) +
                                " (it changes each time a viewer uses it)\nunattended access: "
                                "none\n");
  // The PIN printed by new-pin has to be the one the service now holds, so it is asked for again
  // and compared.
  Ran fresh = remote({"new-pin"});
  ASSERT_THAT(fresh.out, MatchesRegex("[0-9]{6}\n"));
  EXPECT_EQ(remote({"pin"}).out, fresh.out);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // All of these end with code 1. "laptop" with "on" is well formed and fails later than the
  // others, because this network has no such device.
  const Case refusals[] = {
      {{"unattended", "laptop"}, "error: usage: zarkel remote unattended <device> on|off\n"},
      {{"unattended", "laptop", "maybe"},
       "error: usage: zarkel remote unattended <device> on|off\n"},
      {{"unattended", "laptop", "on"}, "error: no device called \"laptop\" on your network\n"},
      {{"bogus"}, "error: usage: zarkel remote [on|off|id|pin|new-pin|unattended <device> on|off]\n"},
  };
  // Remote control is still on here, so the refusals come from the words and not from the
  // switched-off state tested above.
  for (const auto& c : refusals) {
    Ran r = remote(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(remote({"off"}).code, 0);
  EXPECT_THAT(remote({}).out, HasSubstr("remote desktop: off"));

  // The agent's entry cannot show a screen here; its log file is emptied
  // only when it grew past 1 MiB.
  for (auto [size, kept] : {std::pair{size_t{2} << 20, false}, std::pair{size_t{1} << 20, true}}) {
    std::string log = dir_ + "/agent.log";
    // The stream is a temporary and closes at the end of this statement, so all bytes are in the
    // file before the agent starts. Sizes are 2097152, which is over the limit, and 1048576, which
    // is exactly at it and must be kept.
    std::ofstream(log, std::ios::trunc) << std::string(size, 'x');
    Ran agent = zarkel({"remote-agent", "--log", log, "--name", "pc"});
    EXPECT_EQ(agent.code, 1);
    EXPECT_EQ(agent.err, "error: remote desktop needs Windows on the PC being shown\n");
    // The equality also shows that the failed agent run added nothing of its own to the log in
    // either case.
    EXPECT_EQ(fs::file_size(log), kept ? size : 0);
  }
}

// Runs rename, update and debug at one daemon. The update part moves from a failed check to a
// version on offer, so the manifest is set only after the first check.
TEST_F(ZarkelTest, RenameUpdateAndDebugThroughRunningService) {
  std::string api = closedAddr();
  auto d = startDaemon(dir_ + "/svc", api);
  ASSERT_EQ(zarkel({"login", "--server", control_.URL(), "--email", "ann@example.com",
                    "--password", "s3cret", "--name", "one", "--local-api", api})
                .code,
            0);
  std::string v(zarkel::Version);
  // After a failed check there is nothing to install: the service refuses
  // and the command says why.
  EXPECT_EQ(zarkel({"update", "check", "--local-api", api}).code, 1);
  // Run before the manifest is set: an install without a successful check has no version to name,
  // unlike the install row in the table, which mentions 99.0.0.
  expectRan(zarkel({"update", "install", "--local-api", api}), 1, "",
            "error: no update is available; check for updates first\n", "install unchecked");
  control_.SetManifest(
      R"({"version":"99.0.0","mac":{"file":"Setup.pkg","url":"","sha256":"00","size":10}})");
  // The rows share the daemon and run in order. "update" still reports the 404 of the check above,
  // because setting the manifest does not repeat the check; the next row does, and the install row
  // needs its result. The rename rows show that words are joined by one blank, that blanks inside
  // a word are kept, and that a name of blanks is refused.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // exact, or a prefix when it ends in "..."
  } cases[] = {
      {{"rename", " ", ""}, 1, "", "error: usage: zarkel rename NAME\n"},
      {{"rename", "desk", "two"}, 0, "this device is now \"desk two\"\n", ""},
      {{"rename", "laptop", "--local-api", api}, 0, "this device is now \"laptop\"\n", ""},
      {{"rename", "--", "-odd", "-x"}, 0, "this device is now \"-odd -x\"\n", ""},
      {{"rename", "a  b"}, 0, "this device is now \"a  b\"\n", ""},
      {{"update"},
       0,
       "version " + v + "; last check failed: the update service answered 404\n",
       ""},
      {{"update", "check"},
       0,
       "version 99.0.0 is available (this is " + v + "); install it from the download page\n",
       ""},
      // Installing packages is not offered here: the service says so, and
      // nothing is downloaded.
      {{"update", "install"},
       1,
       "",
       "error: updates cannot be installed automatically on this system; install version 99.0.0 "
       "from the download page\n"},
      {{"update", "auto", "maybe"},
       1,
       "",
       "error: usage: zarkel update [check | install | auto on|off]\n"},
      {{"update", "auto", "on"}, 0, "", ""},
      {{"update", "auto", "off"}, 0, "", ""},
      {{"update", "later"}, 1, "", "error: usage: zarkel update [check | install | auto on|off]\n"},
      {{"debug"}, 1, "", "error: usage: zarkel debug stacks\n"},
      {{"debug", "--local-api", closedAddr(), "stacks"},
       1,
       "",
       "error: VELDOR Vrin is not running (..."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The address goes right after the command and not at the end. In "rename -- -odd -x" anything
    // appended would follow the "--" and become part of the name. Rows that bring their own
    // address keep it.
    if (std::find(args.begin(), args.end(), "--local-api") == args.end()) {
      args.insert(args.begin() + 1, {"--local-api", api});
    }
    std::string line = base::Join(c.args, " ");
    expectRan(zarkel(args), c.code, c.out, c.err, line);
  }
  // The install row was refused, and the server must not have seen a request for the package
  // either.
  EXPECT_TRUE(control_.Requests("GET /download/Setup.pkg").empty());
  auto st = client::FetchStatus(api);
  ASSERT_TRUE(st) << st.error();
  // The values left by the last rename row and by "auto off" after "auto on"; adding rows of these
  // kinds at the end of the table changes what is expected here.
  EXPECT_EQ(st->Node.Name, "a  b");
  EXPECT_FALSE(st->Update.Auto);

  Ran stacks = zarkel({"debug", "--local-api", api, "stacks"});
  EXPECT_EQ(stacks.code, 0) << stacks.err;
  // MatchesRegex has to match the whole output, so the group at the end takes in the stacks after
  // the first line.
  EXPECT_THAT(stacks.out, MatchesRegex("[0-9]+ threads\n(.|\n)*"));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(11s), 0);
}

// A change the service cannot save is not put into effect: the command's
// failure is the whole truth.
TEST_F(ZarkelTest, ChangesThatCannotBeSavedAreNotApplied) {
  std::string api = closedAddr();
  std::string state = dir_ + "/svc";
  // The login has to come before the folder is spoiled, as it must save the state itself.
  auto d = loggedIn(state, api);
  // state.json becomes a folder with something in it: no save can replace it.
  ASSERT_EQ(::rename((state + "/state.json").c_str(), (state + "/kept.json").c_str()), 0);
  // state.json was moved away first because a folder cannot be created where a file of that name
  // stands.
  fs::create_directories(state + "/state.json/x");

  Ran rename = zarkel({"rename", "two", "--local-api", api});
  EXPECT_EQ(rename.code, 1);
  Ran autoOn = zarkel({"update", "auto", "on", "--local-api", api});
  EXPECT_EQ(autoOn.code, 1);
  base::HTTPClient http({.timeout = 10s});
  // This change is posted to the local API directly, so the refusal shows as status 409 and not as
  // an exit code.
  auto add = http.Do(base::Context::Background(),
                     {.method = "POST",
                      .url = "http://" + api + "/services/add",
                      .headers = {{"Content-Type", "application/json"}},
                      .body = R"({"name":"web","port":8080})"});
  ASSERT_TRUE(add) << add.error();
  EXPECT_EQ(add->status, 409);

  // Asks the running daemon and not the disk: a change kept in memory in spite of the failed save
  // would be visible here.
  auto st = client::FetchStatus(api);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->Node.Name, "one");
  EXPECT_FALSE(st->Update.Auto);
  EXPECT_EQ(st->Services, std::vector<client::ServiceStatus>{});
  // The save has to be tried before the control server is told. In the other order the network
  // would show the name "two" while the device still calls itself "one".
  EXPECT_TRUE(control_.Requests("POST /api/v1/rename").empty());
  // The state still cannot be saved at this point, and the daemon must nevertheless end with code
  // 0.
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(11s), 0);
}

// The same up command is run twice: with a daemon it asks that daemon to connect and returns,
// without one it becomes the daemon and stays. Both use the same address and state folder, so the
// first daemon lives in a block of its own.
TEST_F(ZarkelTest, UpAndDownWithAndWithoutService) {
  std::string api = closedAddr();
  std::string state = dir_ + "/svc";
  {
    auto d = startDaemon(state, api);
    ASSERT_EQ(zarkel({"login", "--server", control_.URL(), "--email", "ann@example.com",
                      "--password", "s3cret", "--name", "one", "--local-api", api})
                  .code,
              0);
    Ran down = zarkel({"down", "--local-api", api});
    EXPECT_EQ(down.code, 0) << down.err;
    EXPECT_EQ(down.out, "Disconnected.\n");
    // Needs no --server or --email, since the identity outlives "down"; the answer names the
    // device "one" again.
    Ran up = zarkel({"up", "--userspace", "--local-api", api});
    EXPECT_EQ(up.code, 0) << up.err;
    EXPECT_THAT(up.out, MatchesRegex(R"((Connected|Connecting): one \(100\.64\.0\.[0-9]+\) .*)"
                                     "\n"));
    d->Signal(SIGTERM);
    // ASSERT because the next process takes over this address and folder, and the rest means
    // nothing while the first daemon still holds them.
    ASSERT_EQ(d->Wait(11s), 0);
  }
  // No service: up runs the daemon itself from the saved state, serves the
  // local API, and ends on an interrupt.
  testing::ChildProcess up(
      {binary(), "up", "--userspace", "--state-dir", state, "--local-api", api});
  // This text is awaited before the output is examined and the API is asked, because the process
  // runs on and its output grows in the meantime.
  ASSERT_TRUE(up.WaitOutput(". Press Ctrl+C to stop.\n", 10s)) << up.Output();
  EXPECT_THAT(up.Output(), ContainsRegex("VELDOR Vrin is up: 100\\.64\\.0\\.[0-9]+ on "
                                         "ann@example.com's network\\. Press Ctrl\\+C"));
  Ran st = zarkel({"status", "--local-api", api});
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_THAT(st.out, HasSubstr(" one ("));
  // SIGINT is what Ctrl+C sends on a terminal; the process has to end with code 0 just as on
  // SIGTERM.
  up.Signal(SIGINT);
  EXPECT_EQ(up.Wait(11s), 0) << up.Output();
}

// Stops the daemon through its local API and sends no signal, so an exit can come only from the
// program noticing that its daemon has ended.
TEST_F(ZarkelTest, DaemonProcessEndsWhenItsDaemonStops) {
  std::string api = closedAddr();
  auto d = startDaemon(dir_ + "/svc", api);
  base::HTTPClient http({.timeout = 10s});
  auto r =
      http.Do(base::Context::Background(), {.method = "POST",
                                            .url = "http://" + api + "/stop",
                                            .headers = {{"Content-Type", "application/json"}}});
  ASSERT_TRUE(r) << r.error();
  // The answer must arrive complete before the process goes, so the shutdown may not cut off the
  // request that asked for it.
  EXPECT_EQ(r->status, 200);
  // The service manager starts the program again; without an exit it would
  // wait for a signal with no local API.
  EXPECT_EQ(d->Wait(11s), 0) << d->Output();
}

// With nothing at the local API, login and logout work on the state folder themselves. The test
// logs in and out with the control server running, then does the same with the server stopped in
// between.
TEST_F(ZarkelTest, AccountOnStateFolder) {
  std::string closed = closedAddr();
  std::string state = dir_ + "/direct";
  // Used for both logins. The two slashes added to the server's address must do no harm to the
  // requests built from it.
  std::vector<std::string> login = {"login",
                                    "--server",
                                    control_.URL() + "//",
                                    "--email",
                                    "ann@example.com",
                                    "--password",
                                    "s3cret",
                                    "--name",
                                    "two",
                                    "--local-api",
                                    closed,
                                    "--state-dir",
                                    state};
  Ran in = zarkel(login);
  ASSERT_EQ(in.code, 0) << in.err;
  // The folder is put into the pattern as it is. Its path holds letters, digits, slashes and
  // hyphens, none of which has a special meaning there.
  EXPECT_THAT(in.out,
              MatchesRegex(R"(Logged in as "two" on network "ann@example.com's network" with )"
                           R"(address 100\.64\.0\.[0-9]+ \(state saved in )" +
                           state + "\\)\n"));
  // Loaded before the logout, which deletes the file; the token is needed afterwards to recognise
  // the request made for this device.
  auto saved = client::LoadState(state);
  ASSERT_TRUE(saved);

  Ran out = zarkel({"logout", "--local-api", closed, "--state-dir", state});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out; local state removed.\n");
  EXPECT_EQ(out.err, "");
  EXPECT_FALSE(fs::exists(state + "/state.json"));
  auto logouts = control_.Requests();
  // Counts the logout requests that carry this device's token. One is expected: none would leave
  // the device on the network, and two would mean the command had told the server twice.
  int told = 0;
  for (const auto& r : logouts) {
    if (r.method == "POST" && r.path == "/api/v1/logout" &&
        r.Header("Authorization") == "Bearer " + saved->NodeToken) {
      told++;
    }
  }
  EXPECT_EQ(told, 1);

  // With the server gone the files still go, after a warning.
  ASSERT_EQ(zarkel(login).code, 0);
  // Between login and logout on purpose: the login needs the server, and the logout has to find it
  // gone.
  control_.Stop();
  Ran gone = zarkel({"logout", "--local-api", closed, "--state-dir", state});
  EXPECT_EQ(gone.code, 0);
  EXPECT_THAT(gone.err, StartsWith("warning: server logout failed: "));
  EXPECT_EQ(gone.out, "Logged out; local state removed.\n");
  EXPECT_FALSE(fs::exists(state + "/state.json"));
}

// A service that accepts connections but refuses every request, or never
// answers: its state folder must be left alone.
class Misbehaving {
 public:
  // answer chooses between refusing with 403 and staying silent. The thread uses listener_, which
  // is ready because members are initialised before the constructor's body runs.
  explicit Misbehaving(bool answer) : listener_(std::move(*base::ListenTCP("127.0.0.1:0"))) {
    thread_ = std::thread([this, answer] {
      // Keeps silent connections open until the thread ends. If they were closed, the client would
      // see the end of the connection at once and not a service that gives no answer.
      std::vector<base::UniqueFD> held;
      for (;;) {
        auto fd = listener_->Accept();
        // Accept fails once the destructor has closed the listener, and this is how the loop ends.
        if (!fd) return;
        // Owns the connection for this round; unless it is moved into held, it is closed at the
        // end of the round.
        base::UniqueFD conn(*fd);
        if (answer) {
          // The request is read before the reply because closing a TCP socket with unread data can
          // reset the connection, and the client might then lose the reply.
          char buf[4096];
          (void)!read(conn.Get(), buf, sizeof buf);
          std::string_view reply =
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforbidden";
          (void)!write(conn.Get(), reply.data(), reply.size());
        } else {
          held.push_back(std::move(conn));
        }
      }
    });
  }
  // Closing comes first, since join would otherwise wait for a thread still blocked in Accept. The
  // join is needed as well: destroying a running std::thread ends the program.
  ~Misbehaving() {
    listener_->Close();
    thread_.join();
  }
  std::string Addr() const { return listener_->Addr(); }

 private:
  std::unique_ptr<base::Listener> listener_;
  std::thread thread_;
};

// A connection that is accepted means a service owns the folder, even when it refuses or says
// nothing. The commands must then fail and not fall back to working on the folder, as they do when
// the connection is refused.
TEST_F(ZarkelTest, ServiceThatDoesNotAnswerKeepsItsStateFolder) {
  std::string state = dir_ + "/owned";
  ASSERT_EQ(zarkel({"login", "--server", control_.URL(), "--email", "ann@example.com", "--password",
                    "s3cret", "--local-api", closedAddr(), "--state-dir", state})
                .code,
            0);
  // Kept as a whole, so the comparison at the end notices any rewriting of the file and not just
  // its removal.
  auto before = base::ReadFile(state + "/state.json");
  ASSERT_TRUE(before);

  Misbehaving refusing(true);
  const std::vector<std::vector<std::string>> commands = {
      {"logout"},
      {"login", "--server", control_.URL(), "--email", "ann@example.com", "--password", "s3cret"},
      {"up"},
  };
  // Each row is copied because the address and folder are appended to it. They differ from
  // AccountOnStateFolder in one point, the listener behind the address.
  for (auto args : commands) {
    args.insert(args.end(), {"--local-api", refusing.Addr(), "--state-dir", state});
    Ran r = zarkel(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, "error: the service is running but not answering\n") << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  Misbehaving silent(false);
  // The client has to give up by itself within the 60 s that zarkel() allows, since no answer will
  // ever come.
  Ran r = zarkel({"logout", "--local-api", silent.Addr(), "--state-dir", state});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: the service is running but not answering\n");
  EXPECT_EQ(base::ReadFile(state + "/state.json").value(), *before);
}

// A local API given by host name is looked up: nothing listening on any of
// its addresses means no service, a silent listener on one of them is a
// service that does not answer.
TEST_F(ZarkelTest, LocalAPIByHostName) {
  std::string state = dir_ + "/named";
  std::string port = closedAddr().substr(std::string_view("127.0.0.1:").size());
  Ran r = zarkel({"login", "--server", control_.URL(), "--email", "ann@example.com", "--password",
                  "s3cret", "--local-api", "localhost:" + port, "--state-dir", state});
  // Success with a saved state.json shows that the login took the path without a service.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(state + "/state.json"));

  Misbehaving silent(false);
  std::string silent_port = silent.Addr().substr(std::string_view("127.0.0.1:").size());
  r = zarkel({"logout", "--local-api", "localhost:" + silent_port, "--state-dir", state});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: the service is running but not answering\n");
  EXPECT_TRUE(fs::exists(state + "/state.json"));
}

// Reads the terminal's output until it holds text (or 10 s pass).
bool readUntil(int fd, std::string& seen, const std::string& text) {
  // One deadline for the whole call: the remaining time is worked out anew in each round, so
  // output that trickles in cannot extend the 10 s.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Searches everything gathered so far. Text split over two reads is found, and a text already in
  // seen returns true without reading.
  while (seen.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    // On Linux, reading the master fails with EIO once no process holds the terminal's other side,
    // so the end of the program also arrives here as false.
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// `zarkel login` without a password on a new pseudo-terminal; the
// terminal's master side in *master.
pid_t loginOnTerminal(const std::string& server, const std::string& state, int* master) {
  // Must stay alive until execv, as argv holds pointers into these strings.
  std::vector<std::string> args = {
      binary(),          "login",       "--server",   server,        "--email",
      "ann@example.com", "--local-api", closedAddr(), "--state-dir", state};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets the new terminal as its standard input, output and error output and as its
  // controlling terminal. All strings are prepared before this call, so the child has nothing to
  // do but execv, which matters after a fork in a program with threads.
  pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execv(argv[0], argv.data());
    // Reached when execv failed. _exit leaves without running the test program's exit handlers a
    // second time in the child.
    _exit(127);
  }
  // Negative when the fork failed. Otherwise the caller has to wait for the process and close the
  // master.
  return pid;
}

TEST_F(ZarkelTest, PasswordPromptOnTerminalDoesNotEcho) {
  int master = -1;
  pid_t pid = loginOnTerminal(control_.URL(), dir_ + "/tty", &master);
  ASSERT_GE(pid, 0);
  std::string seen;
  bool prompted = readUntil(master, seen, "Password for ann@example.com: ");
  EXPECT_TRUE(prompted) << seen;
  // Both sides of a pseudo-terminal share these settings, so they can be read at the master. The
  // prompt has been seen by now, so echo must already be off: a user may type as soon as it
  // appears.
  termios t{};
  ASSERT_EQ(tcgetattr(master, &t), 0);
  EXPECT_EQ(t.c_lflag & ECHO, 0u);
  std::string typed = "s3cret\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_TRUE(readUntil(master, seen, "state saved in")) << seen;
  // Waits for a text that does not come, so it reads until the program is gone. Without this,
  // output could be missing from seen when the checks below search it.
  readUntil(master, seen, "\n(to the end)");  // collects what is left until the exit
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  // seen holds all the terminal has shown, and an echoed password would be among it. The line
  // break checked next is "\r\n" because the terminal puts a carriage return before each newline.
  EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
  // The newline after the hidden input comes before the result.
  EXPECT_THAT(seen, HasSubstr("Password for ann@example.com: \r\nLogged in as "));
}

// Ctrl+C at the prompt ends the command, and the terminal echoes again.
TEST_F(ZarkelTest, PasswordPromptGivesTheTerminalBackOnCtrlC) {
  int master = -1;
  pid_t pid = loginOnTerminal(control_.URL(), dir_ + "/tty", &master);
  ASSERT_GE(pid, 0);
  // The terminal stays open after the command has ended.
  base::UniqueFD slave(::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
  // Opened with O_NOCTTY so that the terminal cannot become the test's own controlling terminal.
  // The settings are read through it after the command has gone.
  ASSERT_TRUE(slave);
  std::string seen;
  ASSERT_TRUE(readUntil(master, seen, "Password for ann@example.com: ")) << seen;
  // Byte 3 is what Ctrl+C types. The terminal itself turns it into SIGINT for the program in the
  // foreground, so this tests the real path and not a signal sent with kill.
  ASSERT_EQ(write(master, "\x03", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The process has to die of the signal and not exit with a code, so that a calling shell knows
  // it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  termios t{};
  ASSERT_EQ(tcgetattr(slave.Get(), &t), 0);
  // The echo bit was cleared for the prompt, as the test above shows, so finding it set means the
  // command restored it before it died.
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  close(master);
}

}  // namespace
}  // namespace zarkel::cli

// The exit, via and share commands: their refusals before any request, and
// their exact output against a running service (in userspace mode, where
// public servers are refused and via changes no system route).
namespace zarkel::cli {
namespace {

TEST_F(ZarkelTest, ExitViaAndShareCommands) {
  std::string closed = closedAddr();
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exact, or a prefix when it ends in "..."
  };
  // The first four rows are refused for their words, the last three for the missing service.
  // 4294967296 is one more than 32 bits can hold; cut down to 32 bits it would become 0, which the
  // table further down shows to mean "off".
  const Case offline[] = {
      {{"exit", "abc"}, "error: unknown exit command \"abc\" (use list, off or a location id)\n"},
      {{"via", "4294967296"},
       "error: unknown via command \"4294967296\" (use a device id from `zarkel via`, or off)\n"},
      {{"via", "--", "-1"},
       "error: unknown via command \"-1\" (use a device id from `zarkel via`, or off)\n"},
      {{"share", "maybe"}, "error: usage: zarkel share on|off\n"},
      {{"exit"}, "error: VELDOR Vrin is not running (..."},
      {{"via"}, "error: VELDOR Vrin is not running (..."},
      {{"share"}, "error: VELDOR Vrin is not running (..."},
  };
  for (auto c : offline) {
    // Inserted after the command's name, so it comes before the "--" of one row and is still read
    // as a flag.
    c.args.insert(c.args.begin() + 1, {"--local-api", closed});
    Ran r = zarkel(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "");
    if (c.err.ends_with("...")) {
      EXPECT_THAT(r.err, StartsWith(c.err.substr(0, c.err.size() - 3)));
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // A change is not a read: its failure comes as the local API gives it.
  Ran off = zarkel({"exit", "--local-api", closed, "off"});
  EXPECT_EQ(off.code, 1);
  EXPECT_THAT(off.err, ::testing::Not(HasSubstr("is not running")));

  // A second device that shares its network.
  std::string other = dir_ + "/two";
  // Logged in on its own folder with no daemon, so "two" is known to the network but does not
  // answer. That is why using it later reports "waiting for a handshake" each time.
  ASSERT_EQ(zarkel({"login", "--server", control_.URL(), "--email", "ann@example.com",
                    "--password", "s3cret", "--name", "two", "--local-api", closed,
                    "--state-dir", other})
                .code,
            0);
  auto two = client::LoadState(other);
  ASSERT_TRUE(two);
  control::MapRequest share;
  share.Share = true;
  // Stands in for the poll a daemon of "two" would make; it tells the control server that this
  // device shares its network, which makes it show up in the list of "via".
  ASSERT_TRUE(control::NewClient(control_.URL())->Map(base::Context(), two->NodeToken, share));
  auto location = [](int64_t id, std::string cc, std::string city) {
    control::ExitConfig x;
    x.Exit = {id, std::move(cc), std::move(city)};
    return x;
  };
  // Covers three points of the list: one id may appear twice and both places are shown, the escape
  // character in a city's name is dropped so that it cannot steer the terminal, and the code "QQ"
  // is printed as it is because no country name belongs to it.
  control_.AddExit(location(12, "DE", "Berlin"));
  control_.AddExit(location(12, "FR", "Paris\x1b[0m"));
  control_.AddExit(location(7, "QQ", "Nowhere"));

  std::string api = closedAddr();
  auto d = startDaemon(dir_ + "/svc", api);
  ASSERT_EQ(zarkel({"login", "--server", control_.URL(), "--email", "ann@example.com",
                    "--password", "s3cret", "--name", "one", "--local-api", api})
                .code,
            0);
  std::string own = "network: this PC's own internet connection\n";
  std::string via_two = fmt::format("network: using two ({}) \u2014 waiting for a handshake\n",
                                    two->NodeIP);
  // The steps run in order at one daemon. "via" is switched to "two" twice because both "off" and
  // "0" are to bring back the own connection, whereas "exit 0" looks for a location with that id.
  // "+99" is read as the number 99. Sharing starts switched on, and the refused "exit 12" is
  // followed by a check that no server is in use.
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } steps[] = {
      {{"exit", "list"},
       0,
       "ID  COUNTRY  CITY\n12  Germany  Berlin\n12  France   Paris[0m\n7   QQ       Nowhere\n",
       ""},
      {{"exit", "0"}, 1, "", "error: no location with id 0; run: zarkel exit list\n"},
      {{"exit", "+99"}, 1, "", "error: no location with id 99; run: zarkel exit list\n"},
      {{"exit", "12"},
       1,
       "",
       "error: public servers need the system's own tunnel; this service runs on a userspace "
       "network\n"},
      {{"exit"}, 0, "public server: off (normal internet connection)\n", ""},
      {{"exit", "off"}, 0, "public server: off (normal internet connection)\n", ""},
      {{"via"}, 0, own + fmt::format("  {}\ttwo\t{}\n", two->NodeID, two->NodeIP), ""},
      {{"via", std::to_string(two->NodeID)}, 0, via_two, ""},
      {{"via", "off"}, 0, own, ""},
      {{"via", std::to_string(two->NodeID)}, 0, via_two, ""},
      {{"via", "0"}, 0, own, ""},
      {{"via", "999"}, 1, "", "error: that device is not on your network\n"},
      {{"share"},
       0,
       "sharing: on \u2014 other devices may use this PC's network (0 connections now, 0 in "
       "total)\n",
       ""},
      {{"share", "off"}, 0, "", ""},
      {{"share"}, 0, "sharing: off\n", ""},
      {{"share", "on"}, 0, "", ""},
  };
  for (auto s : steps) {
    // Made before the address is inserted, so the label shows the word after the command and not
    // the flag.
    std::string line = s.args[0] + (s.args.size() > 1 ? " " + s.args[1] : "");
    s.args.insert(s.args.begin() + 1, {"--local-api", api});
    Ran r = zarkel(s.args);
    EXPECT_EQ(r.code, s.code) << line << "\n" << r.err;
    EXPECT_EQ(r.out, s.out) << line;
    EXPECT_EQ(r.err, s.err) << line;
  }
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(11s), 0);
}

}  // namespace
}  // namespace zarkel::cli
