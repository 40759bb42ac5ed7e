#include "internal/backup/run.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "internal/backup/detector.h"
#include "internal/backup/uploader.h"
#include "internal/backup/walk.h"

namespace zarkel::backup {

const base::Error ErrRunOptions = base::NewError("backup: invalid options");
const base::Error ErrNothingRead =
    base::NewError("backup: none of the chosen folders could be read");

namespace {

constexpr auto kReportEvery = std::chrono::milliseconds(250);
constexpr std::string_view kInheritedReason =
    "This backup follows one whose changes looked like ransomware, and nobody has said those "
    "changes were theirs.";

class Reporter {
 public:
  explicit Reporter(const ProgressFunc& fn) : fn_(fn) {}
  void Now(const Progress& p) {
    last_ = std::chrono::steady_clock::now();
    if (fn_) fn_(p);
  }
  // The next Maybe reports whatever the time.
  void Reset() { last_.reset(); }
  // At most once per 250 ms; the first call after Reset always reports.
  void Maybe(Progress& p, const Uploader& up) {
    auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ <= kReportEvery) return;
    p.Sent = up.sent();
    Now(p);
  }

 private:
  const ProgressFunc& fn_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The alert of the new snapshot: the detector's verdict, the one inherited
// from an unacknowledged parent alert, and the antivirus findings.
std::optional<Alert> makeAlert(std::optional<Alert> verdict, const RunOptions& opts,
                               const std::string& name, base::Time start) {
  const Alert* parent = nullptr;
  if (opts.Parent && opts.Parent->Alert && opts.Parent->Alert->Ransomware() &&
      std::find(opts.Acked.begin(), opts.Acked.end(), opts.Parent->Alert->First) ==
          opts.Acked.end()) {
    parent = &*opts.Parent->Alert;
  }
  std::optional<Alert> alert = std::move(verdict);
  if (alert && parent) {
    alert->First = parent->First;
    alert->Since = parent->Since;
  } else if (alert) {
    alert->First = name;
    alert->Since = start;
  } else if (parent) {
    alert.emplace();
    alert->Level = "ransomware";
    alert->First = parent->First;
    alert->Since = parent->Since;
    alert->Inherited = true;
    alert->Reasons.emplace_back(kInheritedReason);
  }
  if (!opts.Threats.empty()) {
    if (!alert) {
      alert.emplace();
      alert->Level = "threat";
    }
    alert->Reasons.insert(alert->Reasons.end(), opts.Threats.begin(), opts.Threats.end());
  }
  return alert;
}

}  // namespace

base::Result<Manifest> Run(const base::Context& ctx, const RunOptions& opts) {
  if (!opts.Store || !opts.Cipher) {
    return std::unexpected(base::WrapAs(ErrRunOptions, "backup: a store and a key are required"));
  }
  if (opts.Roots.empty()) {
    return std::unexpected(base::WrapAs(ErrRunOptions, "backup: no folders chosen"));
  }
  const base::Time start = base::Time::Now();
  const auto mono_start = std::chrono::steady_clock::now();
  Reporter report(opts.OnProgress);
  report.Now(Progress{"scanning", 0, 0, 0, 0, ""});

  auto scanned = scan(ctx, opts.OnProgress, opts);
  if (!scanned) return std::unexpected(scanned.error());
  // Storing an empty snapshot as a success would hide a lost disk, and the
  // housekeeping after it could forget the last good backups.
  if (!scanned->any_read) return std::unexpected(ErrNothingRead);

  std::unordered_map<std::string, const Entry*> parent;
  if (opts.Parent) {
    for (const auto& e : opts.Parent->Entries) {
      if (!e.Dir) parent.emplace(e.Path, &e);
    }
  }
  Detector detector(opts.Parent);
  Uploader up(ctx, *opts.Store, *opts.Cipher, opts.Workers);

  Progress p{"copying", static_cast<int64_t>(scanned->files.size()), scanned->bytes, 0, 0, ""};
  report.Reset();
  std::vector<std::shared_ptr<Uploader::IDs>> pending(scanned->entries.size());
  std::vector<bool> dropped(scanned->entries.size(), false);
  std::vector<Skip> run_skips;
  FileOpener opener;

  for (size_t k = 0; k < scanned->files.size(); ++k) {
    if (auto err = up.err()) {
      up.stop();
      return std::unexpected(err);
    }
    if (auto err = ctx.Err()) {
      up.stop();
      return std::unexpected(err);
    }
    Entry& e = scanned->entries[scanned->files[k]];
    p.Current = e.Path;

    // The exact path: two names differing in case are two files.
    auto it = parent.find(e.Path);
    if (it != parent.end() && it->second->Size == e.Size && it->second->ModTime == e.ModTime) {
      e.Chunks = it->second->Chunks;
      e.Look = it->second->Look;
      detector.file(e.Path, false, e.Look);
      p.Done += e.Size;
      report.Maybe(p, up);
      continue;
    }

    // A file that cannot be read is a Skip, unless the run itself is ending:
    // then the run's own error wins.
    auto fail = [&](std::string reason) -> base::Error {
      if (auto cerr = ctx.Err()) return cerr;
      if (auto uerr = up.err()) return uerr;
      run_skips.push_back(Skip{e.Path, std::move(reason)});
      dropped[scanned->files[k]] = true;
      return {};
    };
    auto opened = opener.Open(scanned->roots[scanned->file_roots[k]], e.Path);
    if (!opened) {
      if (auto err = fail(openSkipReason(opened.error()))) {
        up.stop();
        return std::unexpected(err);
      }
      continue;
    }
    auto res = up.file(opened->fd.Get(), opened->st, [&](size_t n) {
      p.Done += static_cast<int64_t>(n);
      report.Maybe(p, up);
    });
    if (!res) {
      if (auto err = fail(skipReason(res.error()))) {
        up.stop();
        return std::unexpected(err);
      }
      continue;
    }
    pending[scanned->files[k]] = res->ids;
    e.Size = res->size;
    e.ModTime = res->mtime;
    e.Look = res->look;
    detector.file(e.Path, true, e.Look);
  }

  if (auto err = up.wait()) return std::unexpected(err);
  // A chunk dropped because of a cancellation never ends in a snapshot.
  if (auto err = ctx.Err()) return std::unexpected(err);
  p.Phase = "finishing";
  p.Sent = up.sent();
  report.Now(p);

  Manifest m;
  m.Name = newSnapshotName(start);
  m.Time = start;
  m.Device = opts.Device;
  m.DeviceID = opts.DeviceID;
  m.Roots = scanned->roots;
  m.Entries.reserve(scanned->entries.size());
  for (size_t i = 0; i < scanned->entries.size(); ++i) {
    if (dropped[i]) continue;
    Entry& e = scanned->entries[i];
    if (pending[i]) e.Chunks.assign(pending[i]->begin(), pending[i]->end());
    if (e.Dir) {
      m.Dirs++;
    } else {
      m.Files++;
      m.Bytes += e.Size;
    }
    m.Entries.push_back(std::move(e));
  }
  m.Skips = std::move(scanned->skips);
  m.Skips.insert(m.Skips.end(), run_skips.begin(), run_skips.end());
  m.Skipped = static_cast<int64_t>(m.Skips.size());
  m.NewBytes = up.sent();
  m.Checked = true;
  m.Alert = makeAlert(detector.verdict(), opts, m.Name, start);
  m.Duration =
      std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - mono_start);

  if (auto err = ctx.Err()) return std::unexpected(err);
  std::vector<std::string> refs;
  for (const auto& e : m.Entries) refs.insert(refs.end(), e.Chunks.begin(), e.Chunks.end());
  if (auto err = opts.Store->PutRefs(ctx, m.Name, refs); err && !base::Is(err, ErrNotFound)) {
    return std::unexpected(err);
  }
  auto meta = sealMeta(*opts.Cipher, m);
  if (!meta) return std::unexpected(meta.error());
  auto full = sealManifest(*opts.Cipher, m);
  if (!full) return std::unexpected(full.error());
  if (auto err = opts.Store->PutSnapshot(ctx, m.Name, *meta, *full)) return std::unexpected(err);
  return m;
}

}  // namespace zarkel::backup
