// The av (antivirus) command: the protection state of this device, and
// the antivirus actions of the running service.
#include <fmt/format.h>

#include <filesystem>

#include "cmd/zarkel/cli.h"

namespace zarkel::cli {
namespace {

constexpr std::string_view kAVSynopsis =
    "zarkel av [scan [quick|full|FOLDER] | update | realtime | remove | auto on|off]";

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "14:07", "5 Mar 14:07", "5 Mar 2025 14:07" in the local zone.
std::string clockText(base::Time t) {
  auto c = t.Local().ToCivil();
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}
std::string shortDate(base::Time t) {
  auto c = t.Local().ToCivil();
  // Months count from 1 and the table from 0, so March (3) reads kMonths[2].
  return fmt::format("{} {} {}", c.day, kMonths[c.month - 1], clockText(t));
}

}  // namespace

// Makes the path absolute in this process, the only place where the user's relative path has its
// meaning. The cleaning is purely textual: no link is followed and the folder need not exist.
base::Result<std::string> avFolder(const std::string& folder) {
  std::filesystem::path p(folder);
  if (p.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(base::Errorf("getwd: {}", ec.message()));
    p = cwd / p;
  }
  // Normalizing "/srv//photos/../music/." leaves "/srv/music/"; the loop below then drops the
  // trailing slash but keeps a lone "/".
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string whenText(base::Time t) {
  // Tested before the zone conversion, so an unset time never shows up as a date.
  if (t.IsZero()) return "never";
  auto c = t.Local().ToCivil();
  return fmt::format("{} {} {} {}", c.day, kMonths[c.month - 1], c.year, clockText(t));
}

std::string avText(const client::AVView& v) {
  if (!v.Supported) return "antivirus: Vrin Antivirus works on Windows PCs\n";
  // A missing report is a normal state while the first reading is under way; an error, if there is
  // one, goes on a line below. Everything after this block may rely on the report.
  if (!v.Report) {
    std::string out = "antivirus: reading Microsoft Defender…\n";
    if (!v.Error.empty()) out += "  error: " + printable(v.Error) + "\n";
    return out;
  }
  const control::AVReport& r = *v.Report;
  std::string out = fmt::format("antivirus: {} ({})\n", printable(r.Level), printable(r.Engine));
  for (const auto& reason : r.Reasons) out += "  - " + printable(reason) + "\n";
  out += fmt::format("real-time protection: {}\n", r.RealTime ? "on" : "off");
  out += fmt::format("virus definitions: {} {}\n", printable(r.SigVersion), whenText(r.SigUpdated));
  out += fmt::format("last quick scan: {} · last full scan: {}\n", whenText(r.QuickScan),
                     whenText(r.FullScan));
  if (v.Running) {
    out += fmt::format("running: {} since {}\n", printable(v.Running->Name),
                       clockText(v.Running->Started));
  }
  // Only a failed last action is printed; one that succeeded leaves no line.
  if (v.Last && !v.Last->Error.empty()) {
    out += fmt::format("last action: {} failed: {}\n", printable(v.Last->Name),
                       printable(v.Last->Error));
  }
  for (const auto& t : r.Threats) {
    out += fmt::format("threat: {} ({}) {} · {}{} · {}\n", printable(t.Name), printable(t.Severity),
                       printable(t.File), printable(t.Status), t.Active ? ", ACTIVE" : "",
                       shortDate(t.Time));
  }
  out += fmt::format("automatic care: {}\n", v.Auto ? "on" : "off");
  return out;
}

base::Error cmdAV(Args args) {
  FlagSet fs("av");
  std::string addr;
  localAPIFlag(fs, &addr);
  auto rest = parseArgs(fs, args);
  if (!rest) return rest.error();
  const std::vector<std::string>& words = *rest;
  std::string word = words.empty() ? "" : words[0];
  // Only scan and auto take a second word, so "av update now" is refused here. An unknown word
  // passes this check when it stands alone and gets the usage text from the last branch.
  if (auto err = refuseExtra(fs, words, word == "scan" || word == "auto" ? 2 : 1, kAVSynopsis)) {
    return err;
  }
  std::string second = words.size() > 1 ? words[1] : "";
  client::Local local = client::NewLocal(addr);

  // Each branch below either fills view or returns, so the error check and the printing stand
  // once, at the end.
  base::Result<client::AVView> view;
  if (word.empty()) {
    view = local.AntivirusCheck();
  } else if (word == "scan") {
    if (second.empty() || second == "quick") {
      view = local.AntivirusRun("quick", "");
    } else if (second == "full") {
      view = local.AntivirusRun("full", "");
    } else {
      // Any other word is a folder. One that is itself named quick or full has to be written as a
      // path, such as ./quick, to get here.
      auto folder = avFolder(second);
      if (!folder) return folder.error();
      view = local.AntivirusRun("folder", *folder);
    }
  } else if (word == "update" || word == "realtime" || word == "remove") {
    view = local.AntivirusRun(word, "");
  } else if (word == "auto") {
    if (second != "on" && second != "off") return base::NewError("usage: zarkel av auto on|off");
    // Returns the outcome directly: on success nothing is printed, unlike the branches that show a
    // fresh view.
    return local.SetAntivirusAuto(second == "on");
  } else {
    return base::NewError("usage: " + std::string(kAVSynopsis));
  }
  if (!view) return view.error();
  out(avText(*view));
  return {};
}

}  // namespace zarkel::cli
