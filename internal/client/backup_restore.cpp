// Looking into the backups at this device's backup place and bringing
// files back, optionally through a virus check in a holding area.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "internal/antivirus/engine.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/client/backup.h"
#include "internal/client/daemon.h"

namespace zarkel::client {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Upper bound on the manifests kept in bk_->cache. manifest() makes room before it inserts, so the
// map does not grow past this.
constexpr size_t kCacheSize = 4;
// Part of the name of each holding folder. holding::remove() looks for it again before deleting,
// so make() and remove() must go on sharing this constant.
constexpr std::string_view kHoldPrefix = ".zarkel-hold-";
constexpr base::Duration kScanLimit = hours(4);
// How far before the start of a check a threat record may lie and still count as belonging to it.
constexpr base::Duration kThreatWindow = seconds(60);

// Takes digits from the low end and puts each one in front, so 71 gives "z" (71 % 36 = 35) and
// then "1z". The loop runs at least once, which makes 0 come out as "0" and not as an empty text.
std::string base36(uint64_t n) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[n % 36]);
    n /= 36;
  } while (n != 0);
  return out;
}

}  // namespace

// mu2_ covers view_ alone and is released before progress() is called. since and dest need no lock
// here, because StartRestore sets them before it publishes the job.
RestoreView bkRestore::snapshot() {
  RestoreView v;
  {
    std::lock_guard lock(mu2_);
    v = view_;
  }
  v.Progress = progress();
  v.Since = since;
  v.Dest = dest;
  return v;
}

// The three fields change under one lock, so a snapshot() cannot see a restore that has stopped
// but still lacks its result or its error.
void bkRestore::finish(std::optional<backup::RestoreResult> result, std::string error) {
  std::lock_guard lock(mu2_);
  view_.Running = false;
  view_.Result = std::move(result);
  view_.Error = std::move(error);
}

// Cuts a scanner's resource text down to a file path: "file:_/r/a.zip->b.txt" loses the kind in
// front (":_" is found at 4) and the part after the arrow, leaving "/r/a.zip". The limit of 19
// keeps a ":_" further inside a real path from being taken for the end of a kind.
std::string threatPath(std::string_view r) {
  size_t at = r.find(":_");
  if (at != std::string_view::npos && at >= 1 && at <= 19) r.remove_prefix(at + 2);
  // The search starts at 1 so that a text beginning with "->" is not cut to nothing.
  size_t arrow = r.find("->", 1);
  if (arrow != std::string_view::npos) r = r.substr(0, arrow);
  return std::string(base::TrimSpace(r));
}

holding::holding(std::string dest) : dest_(std::move(dest)) {}

// Makes the folder once; later calls find root_ set and return without error. With a destination
// the folder lies inside it, otherwise in TMPDIR or /tmp.
base::Error holding::make() {
  std::lock_guard lock(mu_);
  if (!root_.empty()) return {};
  std::string parent = dest_;
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent = tmp && *tmp ? tmp : "/tmp";
  }
  // A folder of our own, made fresh: nobody else can have placed a link or
  // a file where restored files wait.
  std::string tmpl = base::JoinPath(
      parent, std::string(kHoldPrefix) +
                  base36(static_cast<uint64_t>(base::Time::Now().UnixNano())) + "-XXXXXX");
  // mkdtemp replaces the six X in place, so tmpl holds the real name only after this call has
  // succeeded. errno is read at once, before other calls can change it.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    base::Error err = base::Errno("mkdir", tmpl, errno);
    return base::WrapAs(
        err, fmt::format("cannot make a folder in {} to check the restored files in: {}", parent,
                         err));
  }
  root_ = tmpl;
  roots_.insert(root_);
  return {};
}

// Maps a file's final place to its waiting place. With dest "/r", "/r/docs/a.txt" becomes
// "docs/a.txt" below the root; with no dest, "/home/x" becomes "home/x" below it. The result is
// empty until make() has succeeded.
std::string holding::path(std::string_view final_path) {
  std::lock_guard lock(mu_);
  if (root_.empty()) return "";
  std::string_view rel = final_path;
  if (!dest_.empty() && rel.starts_with(dest_)) {
    rel.remove_prefix(dest_.size());
  }
  while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.remove_prefix(1);
  return base::JoinPath(root_, rel);
}

// Returns a copy, so callers can scan or delete the folders without holding mu_.
std::vector<std::string> holding::list() {
  std::lock_guard lock(mu_);
  return {roots_.begin(), roots_.end()};
}

// Deletes a folder only if its last path element carries the hold prefix, and ignores errors from
// the deletion. root_ stays set afterwards, so a holding serves one restore: a later make() would
// return without creating a folder.
void holding::remove() {
  for (const auto& r : list()) {
    if (base::Base(r).find(kHoldPrefix) == std::string::npos) continue;
    std::error_code ec;
    std::filesystem::remove_all(r, ec);
  }
}

base::Result<std::vector<SourceView>> Daemon::BackupSources(const base::Context& ctx) {
  auto where = backupPlace();
  if (!where) return std::unexpected(where.error());
  auto& [st, place] = *where;
  auto sources = placeSources(ctx, place);
  if (!sources) return std::unexpected(sources.error());
  auto keys = ciphers(ctx, st);
  std::vector<SourceView> out;
  for (const auto& s : *sources) {
    SourceView v{.ID = s.ID, .Name = s.Name, .Snapshots = s.Snapshots, .This = s.ID == st.NodeID};
    // A source without a key is still listed, just without HasKey and Latest. Latest also stays
    // unset when the newest snapshot's details do not decode or open, so one bad entry does not
    // fail the whole list.
    if (auto it = keys.find(s.ID); it != keys.end()) {
      v.HasKey = true;
      std::string blob;
      if (!s.LatestName.empty() && backup::Base64Decode(s.Latest, blob)) {
        if (auto meta = backup::OpenMeta(it->second, s.LatestName, blob)) v.Latest = meta->Time;
      }
    }
    out.push_back(std::move(v));
  }
  // This device comes first, then the others by name without regard to case. The stable sort
  // leaves equal names in the order the place gave them.
  std::stable_sort(out.begin(), out.end(), [](const SourceView& a, const SourceView& b) {
    if (a.This != b.This) return a.This;
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });
  return out;
}

base::Result<std::vector<backup::Snapshot>> Daemon::BackupSnapshots(const base::Context& ctx,
                                                                    uint32_t source) {
  auto where = backupPlace();
  if (!where) return std::unexpected(where.error());
  auto& [st, place] = *where;
  // 0 stands for this device, as in BackupBrowse and StartRestore.
  if (source == 0) source = st.NodeID;
  auto cipher = cipherFor(ctx, st, source);
  if (!cipher) return std::unexpected(cipher.error());
  auto store = placeStore(source, "", false, place);
  if (!store) return std::unexpected(store.error());
  auto list = (*store)->Snapshots(ctx);
  if (!list) return std::unexpected(list.error());
  std::vector<backup::Snapshot> out;
  // Walks the store's list from its end, so the answer has the reverse of the store's order.
  // Snapshots whose details this cipher cannot open are left out without an error.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (auto meta = backup::OpenMeta(*cipher, it->Name, it->Meta)) out.push_back(std::move(*meta));
  }
  return out;
}

// Gives the manifest together with the cipher for its source. The cipher is fetched first, so even
// a cached manifest is refused when no key can be had. The shared pointer keeps a manifest alive
// for its users after the cache has dropped it.
base::Result<std::pair<std::shared_ptr<const backup::Manifest>, backup::Cipher>> Daemon::manifest(
    const base::Context& ctx, const State& st, uint32_t source, const std::string& name,
    const bkPlace& place) {
  auto cipher = cipherFor(ctx, st, source);
  if (!cipher) return std::unexpected(cipher.error());
  // Place and source are part of the key because a snapshot name alone does not say which device
  // or which store it belongs to.
  std::string key = place.String() + "/" + std::to_string(source) + "/" + name;
  {
    std::lock_guard lock(bk_->mu);
    if (auto it = bk_->cache.find(key); it != bk_->cache.end()) {
      return std::pair{it->second, *cipher};
    }
  }
  // Checked after the cache lookup, since a name has to pass here before its manifest can be
  // stored.
  if (!backup::ValidName(name)) return std::unexpected(base::NewError("bad snapshot name"));
  auto store = placeStore(source, "", false, place);
  if (!store) return std::unexpected(store.error());
  auto blob = (*store)->GetSnapshot(ctx, name);
  if (!blob) return std::unexpected(blob.error());
  auto opened = backup::OpenManifest(*cipher, name, *blob);
  if (!opened) return std::unexpected(opened.error());
  auto m = std::make_shared<backup::Manifest>(std::move(*opened));
  // The folder index is built on the first listing without a lock: build
  // it here, before other requests can share the manifest.
  (void)m->Children("");
  std::shared_ptr<const backup::Manifest> shared = m;
  std::lock_guard lock(bk_->mu);
  // The lock was free during the download, so another request may have stored the same manifest
  // meanwhile. Its copy is then used and ours dropped.
  if (auto it = bk_->cache.find(key); it != bk_->cache.end()) return std::pair{it->second, *cipher};
  // Drops the entry at begin(), which is chosen by its position in the map and not by its age.
  if (bk_->cache.size() >= kCacheSize) bk_->cache.erase(bk_->cache.begin());
  bk_->cache[key] = shared;
  return std::pair{shared, *cipher};
}

base::Result<std::vector<EntryView>> Daemon::BackupBrowse(const base::Context& ctx,
                                                          uint32_t source,
                                                          const std::string& snapshot,
                                                          const std::string& dir) {
  auto where = backupPlace();
  if (!where) return std::unexpected(where.error());
  auto& [st, place] = *where;
  if (source == 0) source = st.NodeID;
  auto m = manifest(ctx, st, source, snapshot, place);
  if (!m) return std::unexpected(m.error());
  std::vector<EntryView> out;
  for (const auto& e : m->first->Children(dir)) {
    // At the top level the whole path is the name, since there is no parent folder on show to
    // complete it. Further down the last element is enough.
    EntryView v{.Name = dir.empty() ? e.Path : backup::Base(e.Path),
                .Path = e.Path,
                .Dir = e.Dir,
                .Size = e.Size};
    // ModTime counts nanoseconds since 1970. 0 means that no time is known, and the view's field
    // is then left alone instead of showing 1970.
    if (e.ModTime != 0) v.ModTime = base::Time::Unix(0, e.ModTime).Local();
    out.push_back(std::move(v));
  }
  return out;
}

// Checks the request and loads the manifest while the caller waits, then leaves the restoring to a
// spawned task. An error returned here means that no task was started; later failures show up in
// the restore view.
base::Error Daemon::StartRestore(const base::Context& ctx, uint32_t source,
                                 const std::string& snapshot, std::vector<std::string> paths,
                                 std::string dest, bool scan) {
  auto where = backupPlace();
  if (!where) return where.error();
  auto [st, place] = std::move(*where);
  if (source == 0) source = st.NodeID;

  dest = std::string(base::TrimSpace(dest));
  if (!dest.empty()) {
    dest = cleanPath(dest);
    if (!dest.starts_with('/')) return base::NewError("the restore folder must be a full path");
    if (auto err = base::MkdirAll(dest, 0755)) {
      return base::WrapAs(err, fmt::format("cannot create {}: {}", dest, err));
    }
  } else if (source != st.NodeID) {
    return base::NewError("another device's files need a folder to restore into");
  }

  std::shared_ptr<antivirus::Engine> engine;
  if (scan) {
    engine = bk_->engine();
    if (!engine || !antivirus::Can(engine.get(), "folder")) {
      return base::NewError(
          "checking restored files needs a virus scanner on this device: Microsoft Defender on "
          "Windows, or the scanner Vrin Antivirus installs on a Mac or a Linux PC. Restore "
          "without the check, or install the scanner under Antivirus first");
    }
  }
  auto m = manifest(ctx, st, source, snapshot, place);
  if (!m) return m.error();
  auto store = placeStore(source, "", false, place);
  if (!store) return store.error();

  auto job = std::make_shared<bkRestore>();
  base::Context rctx;
  {
    // The test for a running restore and the publishing of the new one share one lock, so two
    // requests cannot both get through. Everything that can fail comes before this, so a published
    // job does reach its task.
    std::lock_guard lock(bk_->mu);
    if (bk_->restore && bk_->restore->snapshot().Running) {
      return base::NewError("a restore is already running");
    }
    // Derived from the daemon's ctx_ and not from the request's ctx, which would end the restore
    // together with the request.
    auto [c, cancel] = base::WithCancel(ctx_);
    rctx = c;
    job->cancel = cancel;
    job->since = clock_->Now();
    job->dest = dest;
    bk_->restore = job;
  }

  // The task must own what it uses after this function returns. opts below holds plain pointers to
  // the store, cipher and manifest, which live in the lambda's captures.
  std::shared_ptr<backup::Store> owned(std::move(*store));
  auto manifest_ptr = m->first;
  backup::Cipher cipher = m->second;
  spawn([this, rctx, job, owned, manifest_ptr, cipher, paths = std::move(paths), dest, engine,
         snapshot, source] {
    // Declared before opts, whose Hold callback refers to it, so it is still there whenever the
    // callback runs.
    std::optional<holding> hold;
    base::Error err;
    if (engine) {
      hold.emplace(dest);
      err = hold->make();
    }
    backup::RestoreOptions opts;
    opts.Store = owned.get();
    opts.Cipher = &cipher;
    opts.Manifest = manifest_ptr.get();
    opts.Paths = paths;
    opts.Dest = dest;
    opts.OnProgress = [job](const backup::Progress& p) { job->set(p); };
    if (hold) opts.Hold = [&hold](std::string_view final_path) { return hold->path(final_path); };
    backup::RestoreResult result;
    if (!err) err = backup::Restore(rctx, opts, result);
    if (hold) {
      if (!err) err = scanRestore(rctx, *engine, *hold, result, *job);
      // Waiting files are discarded before their folder goes. An error from the restore itself and
      // one from the check both end up here.
      if (err) result.Discard();
      hold->remove();
    }
    std::string text;
    if (err) text = base::Is(err, base::ErrCanceled) ? "cancelled" : err.Message();
    // The counts are taken now because finish() is handed the result by move, and the log line
    // still needs them.
    int64_t files = result.Files, bytes = result.Bytes;
    size_t errors = result.Errors.size(), held = result.Held.size();
    // The view has the outcome before the log says it.
    job->finish(std::move(result), std::move(text));
    if (err) {
      cfg_.logf("restore: {}", err);
    } else {
      cfg_.logf(
          "restore: {} files ({} MB) from snapshot {} of device {}, {} errors, {} held back by "
          "the antivirus",
          files, bytes >> 20, snapshot, source, errors, held);
    }
    // Frees the context also when nobody cancelled the restore.
    job->cancel();
  });
  return {};
}

// Has the scanner go through the holding folder, matches its fresh findings to the waiting files
// and commits the result with a reason for each file that was hit. If the scan fails it returns
// before Commit, and the caller discards the files.
base::Error Daemon::scanRestore(const base::Context& ctx, antivirus::Engine& engine,
                                holding& hold, backup::RestoreResult& result, bkJob& job) {
  // Starts from the current progress so that the counters stay and just the phase and the current
  // file change.
  backup::Progress p = job.progress();
  p.Phase = "checking";
  p.Current.clear();
  job.set(p);
  // Taken before the scan starts: for a check begun at 12:00:00 the cutoff is 11:59:00.
  base::Time cutoff = clock_->Now().Add(-kThreatWindow);
  std::string scanner = antivirus::ScannerName(&engine);
  for (const auto& root : hold.list()) {
    struct stat sb{};
    if (::stat(root.c_str(), &sb) != 0) continue;
    auto [sctx, cancel] = base::WithTimeout(ctx, kScanLimit);
    if (auto err = engine.Scan(sctx, "folder", root)) {
      // When the restore itself was cancelled, its own error goes back, so that the view says
      // "cancelled". Running into the scan limit ends sctx but not ctx, and is reported as a
      // scanner failure.
      if (auto done = ctx.Err()) return done;
      return base::WrapAs(err, fmt::format("{} could not check the restored files, so nothing "
                                            "was put back: {}",
                                            scanner, err));
    }
  }
  std::map<std::string, std::string> removed;
  if (auto status = engine.Status(ctx)) {
    std::map<std::string, std::string> staged;
    // Paths are cleaned and lower-cased on both sides, because the scanner may spell them
    // differently. The value keeps the original spelling, which becomes the key in removed.
    for (const auto& s : result.Staged()) staged[base::ToLower(cleanPath(s.Held))] = s.Held;
    for (const auto& t : status->Threats) {
      // One recent time is enough: an old threat that was met again has an early Detected but a
      // fresh Changed.
      if (t.Detected.Before(cutoff) && t.Changed.Before(cutoff)) continue;
      for (const auto& r : t.Resources) {
        auto it = staged.find(base::ToLower(cleanPath(threatPath(r))));
        if (it == staged.end()) continue;
        removed[it->second] = scanner + " found " + (t.Name.empty() ? "a threat" : t.Name);
      }
    }
  }
  result.Commit(removed);
  result.Scanned = true;
  return {};
}

}  // namespace zarkel::client
