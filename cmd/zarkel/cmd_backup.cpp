// The backup command: shows this device's backup, starts one, lists
// snapshots and starts restores, all through the running service.
#include <fmt/format.h>

#include <chrono>

#include "cmd/zarkel/cli.h"
#include "internal/base/text.h"

namespace zarkel::cli {

namespace {

std::string hhmm(base::Time t) {
  auto c = t.Local().ToCivil();
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

// Time since t cut to whole minutes, as "1m0s".
std::string minutesAgo(base::Time t, base::Time now) {
  // The cast cuts toward zero, so 1 min 59 s counts as one minute.
  auto d = std::chrono::duration_cast<std::chrono::minutes>(now.Sub(t));
  return base::FormatDuration(d);
}

}  // namespace

// The order of the tests sets what wins: a run in progress hides a waiting reason, and that hides
// the result of the last run. A backup that runs again after a failure therefore shows as running,
// not as failed.
std::string backupLine(const client::BackupView& v, base::Time now) {
  if (!v.Enabled) return "backup: off";
  std::string label = v.Local;
  // A local folder names the target itself. Otherwise the label starts as the device id, such as
  // "device 7", and is replaced by the name if the list of targets holds that id.
  if (label.empty()) {
    label = fmt::format("device {}", v.Target);
    if (v.Targets) {
      for (const auto& t : *v.Targets) {
        if (t.ID == v.Target) label = t.Name;
      }
    }
  }
  // Filtered once here, after the choice, so that folder, device name and fallback are all
  // covered.
  label = printable(label);
  if (v.Running) return fmt::format("backup: to {} — running ({})", label, printable(v.Running->Progress.Phase));
  if (!v.LocalError.empty()) {
    return fmt::format("backup: to {} — waiting: {}", label, printable(v.LocalError));
  }
  if (v.Last && v.Last->OK) {
    return fmt::format("backup: to {} — ok {} ago, {} files, {}, {} skipped; next {}", label,
                       minutesAgo(v.Last->Time, now), v.Last->Files,
                       base::HumanSize(static_cast<uint64_t>(v.Last->Bytes)), v.Last->Skipped,
                       hhmm(v.Next));
  }
  // A successful last run has already returned above, so this one failed.
  if (v.Last) {
    return fmt::format("backup: to {} — failed {} ago: {} (retrying {})", label,
                       minutesAgo(v.Last->Time, now), printable(v.Last->Error), hhmm(v.Next));
  }
  return fmt::format("backup: to {} — waiting for the first run", label);
}

std::string backupText(const client::BackupView& v, base::Time now) {
  std::string text = backupLine(v, now) + "\n";
  if (v.Enabled) {
    std::vector<std::string> folders;
    if (v.Folders) {
      for (const auto& f : *v.Folders) folders.push_back(printable(f));
    }
    text += "folders: " + base::Join(folders, "; ") + "\n";
    text += "every: " + printable(v.Every) + "\n";
  }
  // Stands outside the Enabled block because a device can keep the backups of others while its own
  // backup is off.
  if (v.Store.Enabled) {
    // Listening wins over an error, and an error over the plain wait for the network.
    std::string state = v.Store.Listening      ? "listening"
                        : !v.Store.Error.empty() ? v.Store.Error
                                                 : "waiting for the network";
    text += fmt::format("keeping other devices' backups in {} ({}, {} devices)\n",
                        printable(v.Store.Path), printable(state), v.Store.Sources);
  }
  if (v.Running) {
    const auto& p = v.Running->Progress;
    text += fmt::format("running: {} {} files, {} of {} read, {} sent\n", printable(p.Phase),
                        p.Files, base::HumanSize(static_cast<uint64_t>(p.Done)),
                        base::HumanSize(static_cast<uint64_t>(p.Bytes)),
                        base::HumanSize(static_cast<uint64_t>(p.Sent)));
  }
  if (v.Restore) text += restoreText(*v.Restore);
  return text;
}

// While a restore runs only the progress line is returned. Afterwards comes the outcome, then one
// line for each file that failed or was held back. With neither an error nor a result the text is
// empty, so backupText can append it as it is.
std::string restoreText(const client::RestoreView& r) {
  std::string into = r.Dest.empty() ? "" : " into " + printable(r.Dest);
  if (r.Running) {
    const auto& p = r.Progress;
    return fmt::format("restore{}: {} {} files, {} of {} written\n", into, printable(p.Phase),
                       p.Files, base::HumanSize(static_cast<uint64_t>(p.Done)),
                       base::HumanSize(static_cast<uint64_t>(p.Bytes)));
  }
  std::string text;
  if (!r.Error.empty()) {
    text = fmt::format("restore{}: failed: {}\n", into, printable(r.Error));
  } else if (r.Result) {
    text = fmt::format("restore{}: done, {} files ({}), {} failed, {} held back{}\n", into,
                       r.Result->Files, base::HumanSize(static_cast<uint64_t>(r.Result->Bytes)),
                       r.Result->Errors.size(), r.Result->Held.size(),
                       r.Result->Scanned ? ", checked for viruses" : "");
  }
  // Kept apart from the chain above: a restore that ended in an error may still carry a result,
  // and its files are listed too.
  if (r.Result) {
    for (const auto& e : r.Result->Errors) {
      text += fmt::format("  failed: {}: {}\n", printable(e.Path), printable(e.Reason));
    }
    for (const auto& h : r.Result->Held) {
      text += fmt::format("  held back: {}: {}\n", printable(h.Path), printable(h.Reason));
    }
  }
  return text;
}

// Builds rows with tab-separated cells for Tabulate. printable also removes tabs and newlines, so
// a snapshot name cannot add a column or a row.
std::string snapshotsText(const std::vector<backup::Snapshot>& list) {
  std::string table = "SNAPSHOT\tTIME\tFILES\tSIZE\tNEW\tSKIPPED\n";
  if (list.empty()) table += "(no snapshots yet)\n";
  for (const auto& s : list) {
    auto c = s.Time.Local().ToCivil();
    table += fmt::format("{}\t{:04}-{:02}-{:02} {:02}:{:02}\t{}\t{}\t{}\t{}\n", printable(s.Name),
                         c.year, c.month, c.day, c.hour, c.minute, s.Files,
                         base::HumanSize(static_cast<uint64_t>(s.Bytes)),
                         base::HumanSize(static_cast<uint64_t>(s.NewBytes)), s.Skipped);
  }
  return base::Tabulate(table);
}

base::Result<BackupArgs> parseBackupArgs(Args args) {
  BackupArgs a;
  FlagSet fs("backup");
  localAPIFlag(fs, &a.local_api);
  fs.String(&a.to, "to", "", "restore into this folder instead of the original place");
  a.source = 0;
  // The callback writes into a through a reference, so all parsing has to be finished before a is
  // returned.
  fs.Func("source", "device id whose backups to list or restore (default: this PC)",
          [&a](std::string_view text) -> base::Error {
            auto n = base::ParseUint(text);
            if (!n) return n.error();
            // Checked before the narrowing: 4294967295 is still accepted, while 4294967296 would
            // wrap to 0, the value that stands for this PC.
            if (*n > 0xffffffffULL) return base::NewError("value out of range");
            a.source = static_cast<uint32_t>(*n);
            return {};
          },
          "uint");
  auto parsed = parseArgs(fs, args);
  if (!parsed) return std::unexpected(parsed.error());
  const std::vector<std::string>& words = *parsed;
  bool restore = !words.empty() && words[0] == "restore";
  // A restore takes any number of paths; the other forms take one word at most. Only the count is
  // checked here, so an unknown word is left to cmdBackup.
  if (auto err = refuseExtra(fs, words, restore ? SIZE_MAX : 1,
                             "zarkel backup [now | snapshots | restore SNAP PATH... [--to DIR]]")) {
    return std::unexpected(err);
  }
  if (!words.empty()) a.word = words[0];
  // From "restore S1 Docs Pics", word becomes restore and rest holds S1, Docs and Pics.
  if (words.size() > 1) a.rest.assign(words.begin() + 1, words.end());
  return a;
}

base::Error cmdBackup(Args args) {
  auto a = parseBackupArgs(args);
  if (!a) return a.error();
  client::Local local = client::NewLocal(a->local_api);
  if (a->word.empty()) {
    auto v = local.Backup();
    if (!v) {
      return base::WrapAs(v.error(), "VELDOR Vrin is not running (" + v.error().Message() + ")");
    }
    out(backupText(*v, commandClock->Now()));
    return {};
  }
  if (a->word == "now") {
    if (auto err = local.BackupNow()) return err;
    // Success means only that the service took the request; progress and outcome come from a later
    // call without a word. Restore works the same way.
    out("backup started; watch it with: zarkel backup\n");
    return {};
  }
  if (a->word == "snapshots") {
    auto list = local.BackupSnapshots(a->source);
    if (!list) return list.error();
    out(snapshotsText(*list));
    return {};
  }
  if (a->word == "restore") {
    // The snapshot is required, and this test is also what makes rest[0] and begin() + 1 valid
    // below.
    if (a->rest.empty()) {
      return base::NewError("usage: zarkel backup restore SNAPSHOT [PATH...] [--to DIR]");
    }
    // With only a snapshot given, Paths is an empty list. An empty Dest stands for the original
    // place, as the help text of --to says.
    client::RestoreRequest req{.Source = a->source,
                               .Snapshot = a->rest[0],
                               .Paths = {a->rest.begin() + 1, a->rest.end()},
                               .Dest = a->to};
    if (auto err = local.BackupRestore(req)) return err;
    out("restore started; watch it with: zarkel backup\n");
    return {};
  }
  // Reached by any single word that matched no command above; it is quoted in the message.
  return base::Errorf("unknown backup command {} (use now, snapshots or restore)",
                      base::Quote(a->word));
}

}  // namespace zarkel::cli
