// The remote-desktop commands: `remote` drives this PC's remote desktop
// through the service; `remote-agent` is the agent's entry, which cannot
// show a screen on this platform.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/zarkel/cli.h"
#include "internal/base/fd.h"
#include "internal/remote/remote.h"

namespace zarkel::cli {

namespace {

// The service's web site, where a PC gets its Vrin ID once it is online.
constexpr std::string_view kWebDomain = "vrin.veldor.example";
// Both refuseExtra and the last line of cmdRemote print this text, so a new word has to be added
// here as well as to the chain of tests in cmdRemote.
constexpr std::string_view kRemoteSynopsis =
    "zarkel remote [on|off|id|pin|new-pin|unattended <device> on|off]";
// A log file larger than this is emptied when the agent starts.
constexpr off_t kAgentLogMax = 1 << 20;

// The service shows the PIN to administrators alone.
constexpr std::string_view kNeedsAdmin =
    "the PIN and screen sharing need an administrator's account";

// Any failure of GetStatus is told to the user as the service not running, with the underlying
// message in parentheses, so that the cause is not lost.
base::Result<client::Status> readStatus(const client::Local& local) {
  auto st = local.GetStatus();
  if (!st) {
    return std::unexpected(
        base::WrapAs(st.error(), "VELDOR Vrin is not running (" + st.error().Message() + ")"));
  }
  return st;
}

// Off is tested before the empty PIN, so a PC with remote control off gets the advice to turn it
// on rather than the message about administrators. An empty PIN while remote control is on is
// taken to mean that the caller may not see it. An empty Error is success.
base::Error printPIN(const client::Local& local) {
  auto st = readStatus(local);
  if (!st) return st.error();
  if (!st->Remote.Enabled) {
    return base::NewError("remote control is off on this PC: turn it on with 'zarkel remote on'");
  }
  if (st->Remote.PIN.empty()) return base::NewError(std::string(kNeedsAdmin));
  out(printable(st->Remote.PIN) + "\n");
  return {};
}

}  // namespace

// Builds the text from the top down and returns early when remote desktop is off, so a PIN or
// grants still present in the status are not printed then. Names and messages pass through
// printable because they end up on a terminal.
std::string remoteText(const client::Status& st) {
  std::string text;
  if (!st.Node.VrinID.empty()) {
    text += "Vrin ID: " + printable(st.Node.VrinID) +
            " (type it with the PIN on another PC: Remote Desktop > Connect to a PC outside your "
            "network)\n";
  }
  const client::RemoteStatus& r = st.Remote;
  // Sessions come before the test of Enabled, since this PC can be viewing another one while its
  // own remote desktop is off.
  for (const auto& s : r.Sessions) {
    std::string name = printable(s.Peer);
    if (!s.Who.empty()) name += " (" + printable(s.Who) + ")";
    text += s.Viewer ? "session: viewing " + name + "\n" : "session: " + name + " may view this PC\n";
  }
  if (!r.Enabled) {
    return text + "remote desktop: off — other devices cannot view or control this PC\n";
  }
  // The order decides which state is shown when several hold. A listen error outranks Ready, and
  // with Active at 2 and Ready true the line reads "2 viewer(s) connected now", not "ready for
  // viewers".
  if (!r.ListenError.empty()) {
    text += "remote desktop: on — " + printable(r.ListenError) + "\n";
  } else if (r.Active > 0) {
    text += fmt::format("remote desktop: on — {} viewer(s) connected now\n", r.Active);
  } else if (r.Ready) {
    text += "remote desktop: on — ready for viewers\n";
  } else {
    text += "remote desktop: on — waiting for someone to sign in at this PC (the tray shares the "
            "screen)\n";
  }
  if (r.PIN.empty()) {
    text += "PIN: not shown: " + std::string(kNeedsAdmin) + "\n";
  } else {
    text += "PIN: " + printable(r.PIN) + " (it changes each time a viewer uses it)\n";
  }
  if (r.Unattended.empty()) return text + "unattended access: none\n";
  for (const auto& g : r.Unattended) text += "unattended access: " + printable(g.Name) + "\n";
  return text;
}

base::Error cmdRemote(Args args) {
  FlagSet fs("remote");
  std::string addr;
  localAPIFlag(fs, &addr);
  auto rest = parseArgs(fs, args);
  if (!rest) return rest.error();
  const std::vector<std::string>& a = *rest;
  std::string word = a.empty() ? "" : a[0];
  // Only "unattended" takes two more words. "remote unattended tv on" passes with three, while
  // "remote on now" is refused at "now".
  if (auto err = refuseExtra(fs, a, word == "unattended" ? 3 : 1, kRemoteSynopsis)) return err;
  client::Local local = client::NewLocal(addr);
  if (word.empty()) {
    auto st = readStatus(local);
    if (!st) return st.error();
    out(remoteText(*st));
    return {};
  }
  if (word == "id") {
    auto st = readStatus(local);
    if (!st) return st.error();
    if (st->Node.VrinID.empty()) {
      return base::NewError("this PC has no Vrin ID yet: it gets one from " +
                            std::string(kWebDomain) + " as soon as it is online");
    }
    out(printable(st->Node.VrinID) + "\n");
    return {};
  }
  if (word == "on" || word == "off") return local.SetRemote(word == "on");
  // The new PIN is requested before printPIN reads the status again, so the PIN printed is the one
  // held after the change. An error from printPIN does not mean that the request itself failed.
  if (word == "new-pin") {
    if (auto err = local.NewRemotePIN()) return err;
    return printPIN(local);
  }
  if (word == "pin") return printPIN(local);
  if (word == "unattended") {
    // refuseExtra limits only the surplus, so too few words are caught here. The size is tested
    // first because a[2] may be read only when there are three words.
    if (a.size() != 3 || (a[2] != "on" && a[2] != "off")) {
      return base::NewError("usage: zarkel remote unattended <device> on|off");
    }
    return local.SetUnattended(a[1], a[2] == "on");
  }
  return base::NewError("usage: " + std::string(kRemoteSynopsis));
}

// Once the flags parse, the result is ErrNoScreen whatever their values, so a caller cannot take
// this command for a working agent.
base::Error cmdRemoteAgent(Args args) {
  FlagSet fs("remote-agent");
  std::string name, log;
  fs.String(&name, "name", "", "this PC's device name");
  fs.String(&log, "log", "", "file to add messages to");
  if (auto err = parseFlags(fs, args, "zarkel remote-agent [--name NAME] [--log FILE]")) return err;
  if (!log.empty()) {
    struct stat sb {};
    // A missing file makes stat fail, which leaves big false, and O_CREAT then makes the file. A
    // file of exactly 1048576 bytes is kept and one byte more empties it. O_TRUNC goes without
    // O_CREAT because stat has just found the file.
    bool big = ::stat(log.c_str(), &sb) == 0 && sb.st_size > kAgentLogMax;
    int flags = O_WRONLY | O_CLOEXEC | (big ? O_TRUNC : O_APPEND | O_CREAT);
    base::UniqueFD f(::open(log.c_str(), flags, 0600));
  }
  return remote::ErrNoScreen;
}

}  // namespace zarkel::cli
