#include "internal/backup/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal/backup/chunker.h"
#include "internal/backup/detector.h"
#include "internal/backup/uploader.h"
#include "internal/backup/walk.h"

namespace zarkel::backup {

const base::Error ErrRunOptions = base::NewError("backup: invalid options");
const base::Error ErrNothingRead =
    base::NewError("backup: none of the chosen folders could be read");

namespace {

constexpr auto kReportEvery = std::chrono::milliseconds(250);
// Files read at once. A second reader keeps the upload workers fed while
// the first waits on a read or cuts its chunks; a third gained nothing, and
// each reader costs a chunk buffer.
constexpr int kReaders = 2;
// Ids per Missing call: a list of this many stays far below what a store
// server takes in one request.
constexpr size_t kMissingBatch = 8192;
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
  // Whether Maybe reports now: at most once per 250 ms.
  bool Due() const { return !last_ || std::chrono::steady_clock::now() - *last_ > kReportEvery; }
  void Maybe(Progress& p, const Uploader& up) {
    if (!Due()) return;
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

// Those of ids (each once) that the store lacks, asked in batches.
base::Result<std::unordered_set<std::string>> lacking(const base::Context& ctx, Store& store,
                                                      const std::vector<std::string>& ids) {
  std::unordered_set<std::string> out;
  for (size_t at = 0; at < ids.size(); at += kMissingBatch) {
    std::vector<std::string> part(ids.begin() + at,
                                  ids.begin() + std::min(ids.size(), at + kMissingBatch));
    auto missing = store.Missing(ctx, part);
    if (!missing) return std::unexpected(missing.error());
    out.insert(missing->begin(), missing->end());
  }
  return out;
}

// Chunk ids, each once, in the order first added.
class UniqueIDs {
 public:
  void add(const Entry& e) {
    for (const auto& id : e.Chunks) {
      if (seen_.insert(id).second) list.push_back(id);
    }
  }
  std::vector<std::string> list;

 private:
  std::unordered_set<std::string_view> seen_;
};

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

  // Per file (index in files): the parent's entry when the file is
  // unchanged (the exact path: two names differing in case are two files,
  // same size and modification time) and the store still holds every chunk
  // it names. The parent may come from a store that has since lost chunks
  // or from another store altogether: a file whose chunks are not all here
  // is read anew.
  std::vector<const Entry*> reuse(scanned->files.size(), nullptr);
  if (opts.Parent) {
    std::unordered_map<std::string_view, const Entry*> parent;
    for (const auto& e : opts.Parent->Entries) {
      if (!e.Dir) parent.emplace(e.Path, &e);
    }
    UniqueIDs ids;
    for (size_t k = 0; k < scanned->files.size(); ++k) {
      const Entry& e = scanned->entries[scanned->files[k]];
      auto it = parent.find(e.Path);
      if (it != parent.end() && it->second->Size == e.Size && it->second->ModTime == e.ModTime) {
        reuse[k] = it->second;
        ids.add(*it->second);
      }
    }
    auto gone = lacking(ctx, *opts.Store, ids.list);
    if (!gone) return std::unexpected(gone.error());
    if (!gone->empty()) {
      for (auto& r : reuse) {
        if (r && std::any_of(r->Chunks.begin(), r->Chunks.end(),
                             [&](const std::string& id) { return gone->contains(id); })) {
          r = nullptr;
        }
      }
    }
  }
  Uploader up(ctx, *opts.Store, *opts.Cipher, opts.Workers);

  const size_t nfiles = scanned->files.size();
  Progress p{"copying", static_cast<int64_t>(nfiles), scanned->bytes, 0, 0, ""};
  report.Now(p);  // before any file is opened
  // Per entry: the chunk ids of a file read in this run, whether the file
  // was read anew (else taken over from the parent), and why it was left
  // out (dropped when the reason is set). Each file is one thread's alone.
  std::vector<std::shared_ptr<Uploader::IDs>> pending(scanned->entries.size());
  std::vector<uint8_t> reread(scanned->entries.size(), 0);
  std::vector<std::optional<std::string>> dropped(scanned->entries.size());

  // kReaders threads (the run's own among them) take the files of the scan
  // in turn. Progress is counted in shared counters and reported by the
  // run's thread only; the first error that ends the run stops them all.
  std::atomic<size_t> next{0};
  std::atomic<int64_t> done{0};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable finished;
  // The file last taken (its index in files); entry paths stay as they
  // are while the readers work, so the run's thread may read them.
  std::atomic<size_t> current{0};
  base::Error first;    // under mu
  int busy = kReaders;  // readers still working, under mu
  auto end = [&](const base::Error& err) {
    std::lock_guard lock(mu);
    if (!first) first = err;
    stopping = true;
  };
  auto tick = [&] {
    if (!report.Due()) return;
    p.Done = done.load(std::memory_order_relaxed);
    if (nfiles > 0) {
      p.Current = scanned->entries[scanned->files[current.load(std::memory_order_relaxed)]].Path;
    }
    report.Maybe(p, up);
  };

  auto readFiles = [&](bool reports) {
    try {
      FileOpener opener;
      std::unique_ptr<char[]> buffer(new char[2 * kChunkBufferSize]);
      for (size_t k; !stopping && (k = next.fetch_add(1)) < nfiles;) {
        base::Error err = up.err();
        if (!err) err = ctx.Err();
        if (err) {
          end(err);
          break;
        }
        const size_t i = scanned->files[k];
        Entry& e = scanned->entries[i];
        current.store(k, std::memory_order_relaxed);

        if (const Entry* from = reuse[k]) {
          e.Chunks = from->Chunks;
          e.Look = from->Look;
          done += e.Size;
          if (reports) tick();
          continue;
        }

        // A file that cannot be read is a Skip, unless the run itself is
        // ending: then the run's own error wins.
        auto fail = [&](std::string reason) -> base::Error {
          if (auto cerr = ctx.Err()) return cerr;
          if (auto uerr = up.err()) return uerr;
          dropped[i] = std::move(reason);
          return {};
        };
        auto opened = opener.Open(scanned->roots[scanned->file_roots[k]], e.Path);
        if (!opened) {
          if (auto ferr = fail(openSkipReason(opened.error()))) {
            end(ferr);
            break;
          }
          continue;
        }
        auto res = up.file(opened->fd.Get(), opened->st, {buffer.get(), 2 * kChunkBufferSize},
                           [&](size_t n) {
                             done += static_cast<int64_t>(n);
                             if (reports) tick();
                           });
        if (!res) {
          if (auto ferr = fail(skipReason(res.error()))) {
            end(ferr);
            break;
          }
          continue;
        }
        pending[i] = res->ids;
        e.Size = res->size;
        e.ModTime = res->mtime;
        e.Look = res->look;
        reread[i] = 1;
      }
    } catch (const std::exception& ex) {
      end(base::Errorf("backup: {}", ex.what()));
    }
    std::lock_guard lock(mu);
    if (--busy == 0) finished.notify_all();
  };

  std::vector<std::thread> helpers;
  for (int r = 1; r < kReaders; ++r) helpers.emplace_back(readFiles, false);
  readFiles(true);
  // Reports go on while the others read their last files.
  for (;;) {
    std::unique_lock lock(mu);
    if (finished.wait_for(lock, kReportEvery, [&] { return busy == 0; })) break;
    lock.unlock();
    tick();
  }
  for (auto& t : helpers) t.join();
  if (first) {
    up.stop();
    return std::unexpected(first);
  }

  if (auto err = up.wait()) return std::unexpected(err);
  // A chunk dropped because of a cancellation never ends in a snapshot.
  if (auto err = ctx.Err()) return std::unexpected(err);
  p.Phase = "finishing";
  p.Done = done;
  if (nfiles > 0) p.Current = scanned->entries[scanned->files[current]].Path;
  p.Sent = up.sent();
  report.Now(p);

  Manifest m;
  m.Name = newSnapshotName(start);
  m.Time = start;
  m.Device = opts.Device;
  m.DeviceID = opts.DeviceID;
  m.Roots = scanned->roots;
  m.Entries.reserve(scanned->entries.size());
  // The files in scan order, as the detector expects them.
  std::vector<Skip> run_skips;
  Detector detector(opts.Parent);
  for (size_t i : scanned->files) {
    const Entry& e = scanned->entries[i];
    if (dropped[i]) {
      run_skips.push_back(Skip{e.Path, *dropped[i]});
    } else {
      detector.file(e.Path, reread[i] != 0, e.Look);
    }
  }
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
  // The store must hold every chunk the snapshot names before it is
  // stored: a store that changed its folder during the run holds only
  // what came after the change.
  {
    UniqueIDs ids;
    for (const auto& e : m.Entries) ids.add(e);
    auto gone = lacking(ctx, *opts.Store, ids.list);
    if (!gone) return std::unexpected(gone.error());
    if (!gone->empty()) {
      return std::unexpected(base::Errorf(
          "backup: the store no longer holds {} of the pieces this backup needs; the next "
          "backup sends them again",
          gone->size()));
    }
  }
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
