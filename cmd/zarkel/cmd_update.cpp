// The rename, update and debug commands: they reach the running service
// through its local API and never touch the state folder.
#include <unistd.h>

#include "cmd/zarkel/cli.h"
#include "internal/base/fd.h"
#include "internal/base/text.h"

namespace zarkel::cli {

namespace {

constexpr std::string_view kUpdateSynopsis = "zarkel update [check | install | auto on|off]";

// For requests whose failure most likely means that nothing listens at the address. The check and
// install branches of cmdUpdate return the error as it came instead.
base::Error notRunning(const base::Error& err) {
  return base::WrapAs(err, "VELDOR Vrin is not running (" + err.Message() + ")");
}

// The words of these commands, of which the first word picks how many
// (max) a command takes.
base::Result<std::vector<std::string>> parse(const char* name, Args args, std::string* addr,
                                             size_t (*max)(const std::string& word),
                                             std::string_view usage) {
  FlagSet fs(name);
  localAPIFlag(fs, addr);
  auto words = parseArgs(fs, args);
  if (!words) return words;
  // The limit can be asked for only now, because it depends on the first word, and flags may stand
  // before that word. An empty string stands for no words at all.
  size_t n = max(words->empty() ? std::string() : (*words)[0]);
  if (auto err = refuseExtra(fs, *words, n, usage)) return std::unexpected(err);
  return words;
}

}  // namespace

// Both results are string literals, so the returned view stays valid after s is gone.
std::string_view installAdvice(const client::UpdateStatus& s) {
  return s.Supported ? "run: zarkel update install" : "install it from the download page";
}

// Several fields may be set at once, so the first state that applies wins: installing,
// downloading, available, failed check, newest, not checked. Moving a test changes what users see;
// a download, for example, would be hidden if Available were tested first. The caller passes the
// time, which lets a test fix it.
std::string updateText(const client::UpdateStatus& s, base::Time now) {
  std::string latest = printable(s.Latest), current = printable(s.Current);
  if (s.Installing) return fmt::format("installing {}; the service restarts in a moment\n", latest);
  if (s.Downloading) {
    std::string text = fmt::format("downloading {}: {} of {}\n", latest,
                                   base::HumanSize(s.Downloaded), base::HumanSize(s.Size));
    if (!s.Note.empty()) text += printable(s.Note) + "\n";
    return text;
  }
  // Stands before the plain error case, so a failed try does not hide the version on offer; its
  // reason follows as a second line.
  if (s.Available) {
    std::string text = fmt::format("version {} is available (this is {}); {}\n", latest, current,
                                   installAdvice(s));
    if (!s.Error.empty()) text += "last try: " + printable(s.Error) + "\n";
    return text;
  }
  // Tested before CheckedAt, so that a version is not called the newest when the last check
  // failed.
  if (!s.Error.empty()) {
    return fmt::format("version {}; last check failed: {}\n", current, printable(s.Error));
  }
  if (!s.CheckedAt.IsZero()) {
    return fmt::format("version {} is the newest (checked {} ago)\n", current,
                       agoText(now.Sub(s.CheckedAt)));
  }
  return fmt::format("version {}; not checked yet\n", current);
}

// The name may be several words without quotes: "zarkel rename living room" joins them to "living
// room". The limit of SIZE_MAX means that refuseExtra never refuses a word here.
base::Error cmdRename(Args args) {
  std::string addr;
  auto rest = parse(
      "rename", args, &addr, [](const std::string&) { return SIZE_MAX; }, "zarkel rename NAME");
  if (!rest) return rest.error();
  // TrimSpace yields a view into the temporary string from Join. The view is copied into name
  // within the same expression, before that temporary is destroyed. Trimming also turns a name of
  // blanks alone into an empty one, which the next line refuses.
  std::string name(base::TrimSpace(base::Join(*rest, " ")));
  if (name.empty()) return base::NewError("usage: zarkel rename NAME");
  if (auto err = client::NewLocal(addr).Rename(name)) return err;
  out(fmt::format("this device is now {}\n", base::Quote(name)));
  return {};
}

// With no word it prints the status and changes nothing. A word that is not known passes the limit
// of one and falls through to the usage error at the end.
base::Error cmdUpdate(Args args) {
  std::string addr;
  auto rest = parse(
      "update", args, &addr,
      [](const std::string& word) -> size_t { return word == "auto" ? 2 : 1; }, kUpdateSynopsis);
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
    // The service answers a refusal with its error, and a start with its
    // status, in which a failure that came at once shows.
    auto s = local.InstallUpdate();
    if (!s) return s.error();
    // The error counts only while neither a download nor an installation is under way, because a
    // status may carry an error beside a running download.
    if (!s->Downloading && !s->Installing && !s->Error.empty()) return base::NewError(s->Error);
    out("update started; the service restarts when it is installed\n");
    return {};
  }
  // The size is tested before the second word is read. "update auto" alone, or with a word other
  // than on or off, falls through to the usage error.
  if (word == "auto" && rest->size() >= 2 && ((*rest)[1] == "on" || (*rest)[1] == "off")) {
    return local.SetAutoUpdate((*rest)[1] == "on");
  }
  return base::NewError("usage: " + std::string(kUpdateSynopsis));
}

base::Error cmdDebug(Args args) {
  std::string addr;
  auto rest = parse(
      "debug", args, &addr, [](const std::string&) -> size_t { return 1; }, "zarkel debug stacks");
  if (!rest) return rest.error();
  if (rest->empty() || (*rest)[0] != "stacks") return base::NewError("usage: zarkel debug stacks");
  auto dump = client::NewLocal(addr).Stacks();
  if (!dump) return notRunning(dump.error());
  // The dump is written as raw bytes, without printable. WriteAll returns an errno value, where 0
  // means that everything was written.
  if (int e = base::WriteAll(STDOUT_FILENO, *dump)) return base::Errno("write", "standard output", e);
  return {};
}

}  // namespace zarkel::cli
