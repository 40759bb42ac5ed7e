// The usage text, the version line and the dispatcher.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/zarkel/cli.h"
#include "version.h"

namespace zarkel::cli {

namespace {

// One line of the usage: the synopsis, then the description from column 60
// (three blanks when the synopsis reaches that far).
struct UsageEntry {
  std::string synopsis;
  std::string_view description;
};

using CommandFunc = base::Error (*)(Args);

struct CommandEntry {
  std::string_view word;
  CommandFunc run;
};

// The commands of this build; the words of features that are not built in
// are unknown words.
constexpr CommandEntry kCommands[] = {
    {"up", cmdUp},         {"down", cmdDown},   {"daemon", cmdDaemon}, {"service", cmdService},
    {"status", cmdStatus}, {"login", cmdLogin}, {"logout", cmdLogout},
    {"av", cmdAV},         {"antivirus", cmdAV},
    {"exit", cmdExit},
    {"via", cmdVia},
    {"share", cmdShare},
    {"backup", cmdBackup},
    {"rename", cmdRename}, {"update", cmdUpdate}, {"debug", cmdDebug},
    {"remote", cmdRemote},
    {"remote-agent", cmdRemoteAgent},
};

}  // namespace

std::string usageText() {
  // The arguments of up and login start in column 18.
  auto with_args = [](std::string_view cmd, std::string_view args) {
    std::string s(cmd);
    s.resize(15, ' ');
    return s + std::string(args);
  };
  const UsageEntry entries[] = {
      {with_args("zarkel up", "[--server URL --email E --name NAME]"),
       "connect (logs in first when credentials are given)"},
      {"zarkel down", "disconnect, keep the identity"},
      {with_args("zarkel login", "--server URL --email E [--password P] [--name NAME]"),
       "register with your VELDOR Vrin account"},
      {"zarkel logout", "remove this device from the network"},
      {"zarkel status [--json]", "show connection and peers"},
      {"zarkel exit [list | ID | off]",
       "public server: show it, list locations, use one, switch off"},
      {"zarkel backup [now | snapshots | restore SNAP PATH... [--to DIR]]",
       "Vrin Backup: status, run now, list versions, restore"},
      {"zarkel via [ID | off]", "use another device's internet and network, or stop"},
      {"zarkel share on|off", "let other devices use this PC's network"},
      {"zarkel remote [on|off]", "Vrin Remote Desktop: let other devices view and control this PC"},
      {"zarkel remote pin|new-pin", "show this PC's PIN, or make a new one"},
      {"zarkel remote id", "show this PC's Vrin ID (others connect with it and the PIN)"},
      {"zarkel remote unattended <device> on|off",
       "let a device connect at any time without the PIN"},
      {"zarkel av [scan [quick|full|FOLDER] | update | realtime | remove | auto on|off]",
       "Vrin Antivirus (Microsoft Defender)"},
      {"zarkel rename NAME", "change this device's name"},
      {"zarkel update [check | install | auto on|off]", "in-app updates"},
      {"zarkel debug stacks",
       "print what every part of the running service is doing (for support)"},
      {"zarkel daemon", "run the daemon in the foreground (the service runs this)"},
      {"zarkel service install|uninstall|start|stop|restart|status", ""},
      {"zarkel version", ""},
  };
  std::string text = "VELDOR Vrin client\n\nUsage:\n";
  for (const auto& e : entries) {
    std::string line = "  " + e.synopsis;
    if (!e.description.empty()) {
      if (line.size() < 59) {
        line.resize(59, ' ');
      } else {
        line += "   ";
      }
      line += e.description;
    }
    text += line + "\n";
  }
  text += "\nCommon flags: --state-dir DIR (default: " + client::DefaultStateDir() +
          "), --local-api ADDR, --verbose\n";
  return text;
}

std::string versionLine() { return fmt::format("zarkel {}\n", zarkel::Version); }

base::Clock* commandClock = &base::SystemClock();

void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void errOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

int Main(std::vector<std::string> args) {
  if (args.empty()) {
    errOut(usageText());
    return 2;
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "help" || word == "--help") {
    errOut(usageText());
    return 0;
  }
  if (word == "version") {
    out(versionLine());
    return 0;
  }
  for (const auto& c : kCommands) {
    if (c.word != word) continue;
    base::Error err = c.run(Args(args).subspan(1));
    if (!err) return 0;
    if (const FlagExit* exit = base::As<FlagExit>(err)) return exit->code;
    errOut("error: " + printable(err.Message()) + "\n");
    return 1;
  }
  errOut(usageText());
  return 2;
}

}  // namespace zarkel::cli
