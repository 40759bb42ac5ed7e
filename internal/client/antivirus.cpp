// Antivirus care in the service: the one engine, the readings of the
// device's protection and the report made from them, automatic care
// (definition updates and quick scans when due), one action at a time, the
// view, the report in every poll and the commands the account page sends.
#include "internal/antivirus/antivirus.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"

namespace zarkel::client {
namespace {

using namespace std::chrono_literals;

// The loop's first reading comes 10 s after it starts, then one every 600 s. kReadLimit bounds a
// single engine reading, and kViewFresh is the age past which opening the view starts a new one.
constexpr base::Duration kFirstRead = 10s;
constexpr base::Duration kReadEvery = 600s;
constexpr base::Duration kReadLimit = 120s;
constexpr base::Duration kViewFresh = 60s;
// These two measure from the last automatic start, whether that start succeeded or not. kScanAge
// instead measures from the last scan the engine reports, so a scan the user ran also puts off the
// automatic one.
constexpr base::Duration kUpdateEvery = 6h;
constexpr base::Duration kQuickEvery = 24h;
constexpr base::Duration kScanAge = 7 * 24h;

constexpr std::array<std::string_view, 8> kActionWords = {
    "quick", "full", "folder", "remove", "update", "install", "firewall", "realtime"};

// Guards avStart against words from the local API and the account page before they reach the
// engine.
bool knownAction(std::string_view kind) {
  return std::find(kActionWords.begin(), kActionWords.end(), kind) != kActionWords.end();
}

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// A list as a log line shows it: "[a b]".
std::string listText(const std::vector<std::string>& items) {
  return "[" + base::Join(items, " ") + "]";
}

// How long ago t was at now; a word never tried counts as long ago.
bool longerAgo(const std::map<std::string, base::Time, std::less<>>& tries, std::string_view word,
               base::Time now, base::Duration d) {
  // The bound is inclusive: an update tried exactly 6h ago may run again, one tried 5h59m59s ago
  // may not. The map's transparent comparison lets a string_view be looked up without building a
  // string.
  auto it = tries.find(word);
  return it == tries.end() || now.Sub(it->second) >= d;
}

}  // namespace

std::string avBusy::Message() const {
  return antivirus::ActionName(kind) + " is running; wait for it to finish";
}

// The engine is picked on first use and then shared. `chosen` records the choice apart from the
// pointer, so a null result is remembered too and callers must check for it.
std::shared_ptr<antivirus::Engine> Daemon::avEngine() {
  std::lock_guard lock(av_.mu);
  if (!av_.chosen) {
    av_.engine = antivirus::Default(cfg_.StateDir, cfg_.AVMirror);
    av_.chosen = true;
  }
  return av_.engine;
}

// Takes mu_, the daemon's general lock, so it must not be called with av_.mu held.
bool Daemon::avSignedIn() {
  std::lock_guard lock(mu_);
  return st_ && !st_->NodeToken.empty();
}

// The caller holds av_.mu, and the returned reference is good only under that lock. The file is
// read on the first call; `loaded` is set before the read, so a missing or broken file is tried
// once and leaves the defaults. Decoding goes into a local copy, so a half-decoded file changes
// nothing.
avConf& Daemon::avConfLocked() {
  if (!av_.loaded) {
    av_.loaded = true;
    if (!cfg_.StateDir.empty()) {
      auto text = base::ReadFile(base::JoinPath(cfg_.StateDir, kAVConfFile));
      avConf conf;
      if (text && !base::json::DecodeInto(*text, conf)) av_.conf = conf;
    }
  }
  return av_.conf;
}

// The caller holds av_.mu. Saving is best effort: without a state folder, or when the folder or
// file cannot be written, the setting still holds in memory until the service ends.
void Daemon::avSaveLocked() {
  if (cfg_.StateDir.empty()) return;
  if (base::MkdirAll(cfg_.StateDir, 0700)) return;
  (void)base::WriteFileAtomic(base::JoinPath(cfg_.StateDir, kAVConfFile),
                              base::json::EncodeIndent(av_.conf));
}

void Daemon::avLoop(const base::Context& ctx) {
  {
    std::lock_guard lock(av_.mu);
    av_.looping = true;
  }
  base::Duration wait = kFirstRead;
  // A wake ends the wait early just as the timeout does, and both lead to a reading and a fresh
  // full period. Only cancellation ends the loop.
  while (clock_->WaitFor(ctx, wait, &av_.wake) != base::WaitResult::Canceled) {
    wait = kReadEvery;
    avCheck(ctx, true);
  }
}

void Daemon::avPoke() {
  std::lock_guard lock(av_.mu);
  // Before the loop runs there is nobody to wake, and its first reading is at most 10 s off once
  // it starts.
  if (av_.looping) av_.wake.Notify();
}

// At most one reading runs at a time. A call that finds one under way leaves `again` set and
// returns at once, without waiting; the running call then reads once more, so the late caller's
// changes are still seen. However many calls arrive meanwhile, they share that one repeat.
void Daemon::avCheck(const base::Context& ctx, bool care) {
  auto engine = avEngine();
  if (!engine || !avSignedIn()) {
    // A device without a node token shows and sends no report.
    std::lock_guard lock(av_.mu);
    av_.status.reset();
    av_.report.reset();
    av_.assessed.reset();
    av_.fails = 0;
    av_.readErr.clear();
    return;
  }
  {
    std::lock_guard lock(av_.mu);
    if (av_.checking) {
      av_.again = true;
      return;
    }
    av_.checking = true;
  }
  bool repeat = avRead(ctx, engine, care);
  while (repeat) repeat = avRead(ctx, engine, false);
}

bool Daemon::avRead(const base::Context& ctx, const std::shared_ptr<antivirus::Engine>& engine,
                    bool care) {
  base::Result<antivirus::Status> status;
  {
    // The reading can take up to 120 s, so it runs without av_.mu; views and heartbeats keep
    // answering from the previous state.
    auto [read_ctx, cancel] = base::WithTimeout(ctx, kReadLimit);
    status = engine->Status(read_ctx);
  }
  base::Time now = clock_->Now();

  std::unique_lock lock(av_.mu);
  // `again` is taken and cleared in the same locked step that decides `checking`. On a repeat
  // `checking` stays true, so no other check can slip in between the two readings.
  bool repeat = av_.again && !ctx.Done();
  av_.again = false;
  av_.checking = repeat;

  if (!status) {
    if (ctx.Done()) return false;
    std::string error = status.error().Message();
    std::string name = antivirus::NameOf(engine.get());
    av_.readErr = error;
    // Counts failures since the last good reading. After a "protected" assessment the first
    // failure still shows "protected" and the second shows "attention".
    av_.fails++;
    control::AVReport report;
    if (av_.assessed) {
      // The last assessment with the failure in front: a second failure
      // replaces the first one's sentence instead of adding to it.
      report = *av_.assessed;
      report.Reasons.insert(report.Reasons.begin(),
                            "Vrin Antivirus could not read " + name + " just now: " + error);
      // What the assessment said is getting stale: a device whose readings
      // keep failing is not shown as protected.
      if (av_.fails > 1 && report.Level == "protected") report.Level = "attention";
    } else {
      std::string reason = "Vrin Antivirus could not read " + name + ": " + error;
      report.Level = "attention";
      report.Reasons = {reason};
      report.Engine = name;
      report.Checked = now.UTC();
      // Capable is an optional interface: an engine without it yields a failure report with no
      // abilities and no check row.
      if (auto* capable = dynamic_cast<antivirus::Capable*>(engine.get())) {
        report.Can = capable->Can();
        report.Checks = {{"read", "Protection", "warn", "Unknown", reason}};
      }
    }
    av_.report = std::move(report);
    lock.unlock();
    cfg_.logf("antivirus: reading {}: {}", name, error);
    return repeat;
  }

  control::AVReport report = antivirus::Assess(*status, now);
  // Logs when the level changes or when no report existed, so steady readings every ten minutes do
  // not fill the log.
  bool changed = !av_.report || av_.report->Level != report.Level;
  av_.status = *status;
  av_.report = report;
  av_.assessed = report;
  av_.fails = 0;
  av_.readErr.clear();
  // Decided under the lock, but avCare runs after the unlock because it locks the same
  // non-recursive mutex itself.
  bool may_care = !avConfLocked().AutoOff && !av_.run;
  lock.unlock();
  if (changed) cfg_.logf("antivirus: {} {}", report.Level, listText(report.Reasons));
  // A reading about to be repeated starts no care, and the repeat is called with care off, so
  // overlapping checks leave care to a later one.
  if (care && may_care && !repeat) avCare(now, *status);
  return repeat;
}

void Daemon::avCare(base::Time now, const antivirus::Status& status) {
  if (status.Engine.empty()) return;
  std::string word;
  {
    std::lock_guard lock(av_.mu);
    base::Time last_scan = status.LastScan();
    // An update goes before a scan. When the update is due but was tried an hour ago, the scan
    // rule is still considered, so a failing update does not block scans.
    if (status.UpdateDue && longerAgo(av_.tries, "update", now, kUpdateEvery)) {
      // A quick scan also needs definitions with a date, and a last scan that is missing or
      // strictly more than seven days old.
      word = "update";
    } else if (contains(status.Can, "quick") && !status.SigUpdated.IsZero() &&
               (last_scan.IsZero() || now.Sub(last_scan) > kScanAge) &&
               longerAgo(av_.tries, "quick", now, kQuickEvery)) {
      word = "quick";
    } else {
      return;
    }
    // Noted before the start, so a refused or failed attempt counts as well and is not repeated at
    // the next reading.
    av_.tries[word] = now;
  }
  cfg_.logf("antivirus: {} (automatic)", antivirus::ActionName(word));
  (void)avStart(word, "", "auto");
}

// Returns as soon as the action is under way; an error means nothing was started. The outcome of
// the action itself lands in av_.last.
base::Error Daemon::avStart(const std::string& kind, const std::string& path,
                            const std::string& by) {
  if (!knownAction(kind)) return base::Errorf("unknown antivirus action {}", base::Quote(kind));
  auto engine = avEngine();
  if (!antivirus::Can(engine.get(), kind)) {
    return base::NewError(antivirus::NameOf(engine.get()) +
                          " cannot be asked for that on this device");
  }
  if (kind == "folder" && path.empty()) return base::NewError("choose a folder to scan");
  AVAction action;
  {
    std::lock_guard lock(av_.mu);
    // The check and the setting of `run` share one lock, so two callers cannot both start an
    // action. Callers recognise avBusy by its type, not its text.
    if (av_.run) return base::Make(avBusy{av_.run->Kind});
    action.Kind = kind;
    action.Name = antivirus::ActionName(kind);
    action.Path = path;
    action.By = by;
    action.Started = clock_->Now().UTC();
    av_.run = action;
  }
  spawn([this, engine, action] {
    base::Error err;
    {
      // The action hangs on the daemon's context and its own time limit, not on the request that
      // asked for it.
      auto [ctx, cancel] = base::WithTimeout(ctx_, antivirus::Timeout(action.Kind));
      err = antivirus::Run(ctx, *engine, action.Kind, action.Path);
    }
    AVAction done = action;
    done.Ended = clock_->Now().UTC();
    if (err) {
      done.Error = err.Message();
      cfg_.logf("antivirus: {} failed: {}", action.Name, err);
    }
    {
      std::lock_guard lock(av_.mu);
      // Cleared and recorded in one step, so a view never misses the action in both Running and
      // Last. The reading after it comes later, with `run` already free.
      av_.run.reset();
      av_.last = std::move(done);
    }
    // The view shows what the action changed.
    if (!ctx_.Done()) avCheck(ctx_, false);
    if (av_.action_done) av_.action_done();
  });
  return {};
}

AVView Daemon::AntivirusView() {
  auto engine = avEngine();
  AVView v;
  v.Supported = engine != nullptr;
  v.Engine = antivirus::NameOf(engine.get());
  bool read = false;
  {
    std::lock_guard lock(av_.mu);
    v.Auto = !avConfLocked().AutoOff;
    v.Report = av_.report;
    if (av_.status) {
      v.Primary = av_.status->Primary();
      v.Tamper = av_.status->Tamper;
      v.Mode = av_.status->Mode;
      v.EngineVersion = av_.status->EngineVersion;
      v.ProductVersion = av_.status->ProductVersion;
    }
    v.Error = av_.readErr;
    v.Running = av_.run;
    // Changes the view's copy; the stored report is left alone and needs no undoing when the
    // action ends.
    if (v.Report && av_.run) v.Report->Running = av_.run->Kind;
    v.Last = av_.last;
    // The view never waits for a reading: it returns what is known and refreshes behind it. A
    // failure report built on an earlier assessment keeps that assessment's Checked time, so it
    // goes stale by the old date.
    read = engine && !av_.checking && av_.looping &&
           (!av_.report || clock_->Now().Sub(av_.report->Checked) > kViewFresh);
  }
  if (read) spawn([this] { avCheck(ctx_, false); });
  return v;
}

AVView Daemon::AntivirusCheck(const base::Context& ctx) {
  // The reading belongs to the service: a caller that stops waiting does
  // not end it, and it keeps its own limit.
  auto [wait, finished] = base::WithCancel(ctx);
  spawn([this, finished] {
    avCheck(ctx_, true);
    finished();
  });
  // Ends when the reading is done or the caller's context is, whichever comes first. If another
  // reading was already running, avCheck returns at once and the view still holds the earlier
  // result.
  wait.Wait();
  return AntivirusView();
}

base::Error Daemon::AntivirusRun(const std::string& kind, const std::string& path) {
  return avStart(kind, path, "you");
}

void Daemon::SetAntivirusAuto(bool on) {
  {
    std::lock_guard lock(av_.mu);
    avConfLocked().AutoOff = !on;
    avSaveLocked();
  }
  if (on) avPoke();
}

// The command number goes out even without a report, so the server can learn what was taken.
std::pair<std::optional<control::AVReport>, int64_t> Daemon::avHeartbeat() {
  std::lock_guard lock(av_.mu);
  int64_t done = avConfLocked().DoneCmd;
  if (!av_.report) return {std::nullopt, done};
  control::AVReport report = *av_.report;
  report.Running = av_.run ? av_.run->Kind : "";
  return {std::move(report), done};
}

void Daemon::avCommand(const std::optional<control::AVCommand>& cmd) {
  if (!cmd) return;
  {
    std::lock_guard lock(av_.mu);
    // Numbers must rise: after 7 is taken, 5 and 7 are dropped.
    if (cmd->ID <= avConfLocked().DoneCmd) return;
  }
  if (auto err = avStart(cmd->Kind, "", "account")) {
    const avBusy* busy = base::As<avBusy>(err);
    // Another action is under way: the server sends the command again
    // with its next answers until this device reports it as taken.
    if (busy && busy->kind != cmd->Kind) return;
    // Other refusals, such as "folder" with no path, are logged and then marked as taken, since a
    // repeat would meet the same answer.
    if (!busy) cfg_.logf("antivirus: account page asked for {}: {}", cmd->Kind, err);
  }
  std::lock_guard lock(av_.mu);
  // Recorded once the action has started, or the same kind already runs. Saving it keeps a restart
  // from running the command again.
  avConfLocked().DoneCmd = cmd->ID;
  avSaveLocked();
}

}  // namespace zarkel::client
