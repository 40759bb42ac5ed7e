// The rename, update and debug commands: they reach the running service
// through its local API and never touch the state folder.
#include <unistd.h>

#include "cmd/zarkel/cli.h"
#include "internal/base/fd.h"
#include "internal/base/text.h"

namespace zarkel::cli {

namespace {

constexpr std::string_view kUpdateUsage = "usage: zarkel update [check | install | auto on|off]";

base::Error notRunning(const base::Error& err) {
  return base::WrapAs(err, "VELDOR Vrin is not running (" + err.Message() + ")");
}

// The flag set of these commands; the positional arguments.
base::Result<std::vector<std::string>> parse(const char* name, Args args, std::string* addr) {
  FlagSet fs(name);
  localAPIFlag(fs, addr);
  return fs.Parse(args);
}

}  // namespace

std::string updateText(const client::UpdateStatus& s, base::Time now) {
  if (s.Installing) return fmt::format("installing {}; the service restarts in a moment\n", s.Latest);
  if (s.Downloading) {
    std::string text = fmt::format("downloading {}: {} of {}\n", s.Latest,
                                   base::HumanSize(s.Downloaded), base::HumanSize(s.Size));
    if (!s.Note.empty()) text += s.Note + "\n";
    return text;
  }
  if (s.Available) {
    std::string text = fmt::format("version {} is available (this is {}); run: zarkel update install\n",
                                   s.Latest, s.Current);
    if (!s.Error.empty()) text += "last try: " + s.Error + "\n";
    return text;
  }
  if (!s.Error.empty()) return fmt::format("version {}; last check failed: {}\n", s.Current, s.Error);
  if (!s.CheckedAt.IsZero()) {
    return fmt::format("version {} is the newest (checked {} ago)\n", s.Current,
                       agoText(now.Sub(s.CheckedAt)));
  }
  return fmt::format("version {}; not checked yet\n", s.Current);
}

base::Error cmdRename(Args args) {
  std::string addr;
  auto rest = parse("rename", args, &addr);
  if (!rest) return rest.error();
  std::string name(base::TrimSpace(base::Join(*rest, " ")));
  if (name.empty()) return base::NewError("usage: zarkel rename NAME");
  if (auto err = client::NewLocal(addr).Rename(name)) return err;
  out(fmt::format("this device is now {}\n", base::Quote(name)));
  return {};
}

base::Error cmdUpdate(Args args) {
  std::string addr;
  auto rest = parse("update", args, &addr);
  if (!rest) return rest.error();
  std::string word = rest->empty() ? "" : (*rest)[0];
  client::Local local = client::NewLocal(addr);
  if (word.empty()) {
    auto s = local.Update();
    if (!s) return notRunning(s.error());
    out(updateText(*s, base::Time::Now()));
    return {};
  }
  if (word == "check") {
    auto s = local.CheckUpdate();
    if (!s) return s.error();
    out(updateText(*s, base::Time::Now()));
    return {};
  }
  if (word == "install") {
    auto s = local.InstallUpdate();
    if (!s) return s.error();
    // The service answers with its status: a refusal or a failure that
    // came at once is in it.
    if (!s->Downloading && !s->Installing) {
      if (!s->Error.empty()) return base::NewError(s->Error);
      if (!s->Available) return base::NewError("no update is available; check for updates first");
    }
    out("update started; the service restarts when it is installed\n");
    return {};
  }
  if (word == "auto" && rest->size() >= 2 && ((*rest)[1] == "on" || (*rest)[1] == "off")) {
    return local.SetAutoUpdate((*rest)[1] == "on");
  }
  return base::NewError(std::string(kUpdateUsage));
}

base::Error cmdDebug(Args args) {
  std::string addr;
  auto rest = parse("debug", args, &addr);
  if (!rest) return rest.error();
  if (rest->empty() || (*rest)[0] != "stacks") return base::NewError("usage: zarkel debug stacks");
  auto dump = client::NewLocal(addr).Stacks();
  if (!dump) return notRunning(dump.error());
  if (int e = base::WriteAll(STDOUT_FILENO, *dump)) return base::Errno("write", "standard output", e);
  return {};
}

}  // namespace zarkel::cli
