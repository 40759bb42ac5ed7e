/*
 * Maps the chosen entries of a manifest to places on disk and writes their files there, directly
 * or by way of a holding area. Restore selects the entries, has DestMapper turn each snapshot path
 * into a target, makes or records the folders, then hands the files one at a time to restoreFile,
 * which fetches, opens and checks their chunks. A file that fails becomes an entry in the result's
 * Errors and the loop goes on; an ended context stops it. With a Hold function, the result carries
 * staged files and recorded folders until Commit places them or Discard drops them.
 */
#include "internal/backup/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "internal/backup/restore_fs.h"
#include "internal/base/files.h"

namespace zarkel::backup {

const base::Error ErrRestoreOptions =
    base::NewError("restore: a store, a key and a snapshot are required");
const base::Error ErrNothingSelected =
    base::NewError("nothing in this snapshot matches the chosen paths");
const base::Error ErrChunkMismatch = base::NewError("chunk content does not match its name");
const base::Error ErrUnsafePath = base::NewError("restore: unsafe path");

namespace {

constexpr auto kReportEvery = std::chrono::milliseconds(250);

bool IsSep(char c) { return c == '/' || c == '\\'; }

// In a path that starts with "/" a closing backslash belongs to the last name and stays; elsewhere
// both separators go. "D:\" becomes "D:", and "/" becomes empty.
std::string_view TrimTrailingSeps(std::string_view p) {
  const bool unix_like = p.starts_with('/');
  while (!p.empty() && (p.back() == '/' || (!unix_like && IsSep(p.back())))) p.remove_suffix(1);
  return p;
}

// Drops a drive colon: C:\x becomes C\x.
std::string StripVolume(std::string_view p) {
  std::string out(p);
  if (out.size() >= 2 && out[1] == ':') out.erase(1, 1);
  return out;
}

// The snapshot path goes beside the text wherever it is shown.
base::Error Unsafe(std::string_view why) {
  // The message shown is this text alone, while base::Is still finds ErrUnsafePath in the error.
  return base::WrapAs(ErrUnsafePath, "the path " + std::string(why));
}

// The slash-separated elements of p without empty ones; "." and ".."
// would step out of where the path is placed.
base::Result<std::vector<std::string>> Elements(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes p.size() so that an empty p ends after one empty element. At the last
  // element end is p.size(), and start then passes it.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view e = p.substr(start, end - start);
    if (e == "." || e == "..") {
      return std::unexpected(Unsafe("has \".\" or \"..\" elements"));
    }
    if (!e.empty()) out.emplace_back(e);
    start = end + 1;
  }
  return out;
}

}  // namespace

// With no destination or no chosen paths base_ stays empty, and Map uses the whole path. One
// chosen path gives its parent, so "/Users/ann/Documents" is restored as "Documents" inside the
// destination.
DestMapper::DestMapper(const std::vector<std::string>& paths, std::string dest)
    : dest_(std::move(dest)) {
  if (dest_.empty() || paths.empty()) return;
  if (paths.size() == 1) {
    base_ = parentOf(paths.front());
    return;
  }
  // Climbs from the first path's folder until every chosen path lies under it. For
  // "/Users/ann/Documents" and "/Users/bob/x" it passes "/Users/ann" and stops at "/Users". A
  // parent equal to its child is the top: nothing is shared, and base_ stays empty.
  for (std::string cur = parentOf(paths.front()); !cur.empty();) {
    bool all = true;
    for (const auto& p : paths) all = all && under(p, cur);
    if (all) {
      base_ = cur;
      return;
    }
    std::string up = parentOf(cur);
    if (up == cur) return;
    cur = std::move(up);
  }
}

base::Result<RestoreTarget> DestMapper::Map(std::string_view p) const {
  if (p.find('\0') != std::string_view::npos) return std::unexpected(Unsafe("holds a NUL byte"));
  RestoreTarget t;
  if (dest_.empty()) {
    if (!p.starts_with('/')) {
      return std::unexpected(Unsafe("is not a full path on this system"));
    }
    auto elems = Elements(p);
    if (!elems) return std::unexpected(elems.error());
    // Entered from the top like any destination: a folder on the way
    // swapped for a link must not take the file elsewhere.
    t.Dest = "/";
    t.Elems = std::move(*elems);
    t.Path = std::string(p);
    return t;
  }
  std::string_view rel = p;
  // The cut goes by length, so letter case may differ between base_ and p. Trimming first leaves
  // the separator on rel and makes a base of "/" cut nothing.
  if (!base_.empty() && under(p, base_)) rel = p.substr(TrimTrailingSeps(base_).size());
  // A backslash separates folders only in the paths of systems that are
  // not Unix-like; in a full path starting with "/" it is part of a name.
  std::string r(rel);
  // Asks p, not rel: after the cut, rel can begin with a separator whichever system the path came
  // from. "C:\Users\x" becomes "C/Users/x" here, before Elements looks for "..", so backslashed
  // ".." elements are caught too.
  if (!p.starts_with('/')) {
    r = StripVolume(rel);
    for (char& c : r) {
      if (c == '\\') c = '/';
    }
  }
  auto elems = Elements(r);
  if (!elems) return std::unexpected(elems.error());
  t.Dest = dest_;
  t.Elems = std::move(*elems);
  t.Path = dest_;
  for (const auto& e : t.Elems) t.Path = base::JoinPath(t.Path, e);
  return t;
}

namespace {

// One restore's progress and its reporting rhythm.
class Reporter {
 public:
  // Keeps a reference to the sink, so the options must outlive the reporter.
  explicit Reporter(const ProgressFunc& sink) : sink_(sink) {}
  Progress p;
  void Now() {
    last_ = std::chrono::steady_clock::now();
    if (sink_) sink_(p);
  }
  void Maybe() {
    if (!last_ || std::chrono::steady_clock::now() - *last_ > kReportEvery) Now();
  }

 private:
  const ProgressFunc& sink_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Assembles entry's chunks into place, each checked against its id.
base::Error restoreFile(const base::Context& ctx, const RestoreOptions& opts,
                        const RestoreTarget& place, const Entry& e, Reporter& rep, bool& reported) {
  std::string leaf;
  auto dir = OpenTargetParent(place, leaf);
  if (!dir) return dir.error();
  // An error returned from this function makes WriteViaTemp delete the temporary file, so chunks
  // already written never reach the target. An entry without chunks gives an empty file.
  return WriteViaTemp(dir->Get(), leaf, e.ModTime, [&](int fd) -> base::Error {
    for (const std::string& id : e.Chunks) {
      auto blob = opts.Store->GetChunk(ctx, id);
      if (!blob) return base::WrapAs(blob.error(), "fetch chunk: " + blob.error().Message());
      auto data = opts.Cipher->Open(*blob, id);
      if (!data) return data.error();
      // Opening under id does not prove the content: a blob sealed under this id may hold other
      // data. Computing the id again from the plain bytes settles it.
      if (opts.Cipher->ID(*data) != id) return ErrChunkMismatch;
      if (int err = base::WriteAll(fd, *data)) return base::Errno("write", place.Path, err);
      rep.p.Done += static_cast<int64_t>(data->size());
      // The flag is shared by all files of one restore: its first written chunk is reported at
      // once, later ones at most every kReportEvery.
      if (!reported) {
        reported = true;
        rep.Now();
      } else {
        rep.Maybe();
      }
    }
    return {};
  });
}

}  // namespace

// Counts and lists are added to result, not reset, so a fresh result is needed for each run.
base::Error Restore(const base::Context& ctx, const RestoreOptions& opts, RestoreResult& result) {
  if (!opts.Store || !opts.Cipher || !opts.Manifest) return ErrRestoreOptions;
  std::vector<Entry> selected = opts.Manifest->Select(opts.Paths);
  if (selected.empty()) return ErrNothingSelected;
  DestMapper mapper(opts.Paths, opts.Dest);

  Reporter rep(opts.OnProgress);
  rep.p.Phase = "restoring";
  for (const Entry& e : selected) {
    if (e.Dir) continue;
    ++rep.p.Files;
    rep.p.Bytes += e.Size;
  }
  rep.Now();

  // Folders get their own pass so that empty ones are restored as well; the parents of files are
  // made again on demand. A failure here is dropped, since files below that folder report it
  // themselves.
  for (const Entry& e : selected) {
    if (!e.Dir) continue;
    auto target = mapper.Map(e.Path);
    if (!target) continue;  // its files fail on their own and say why
    if (opts.Hold) {
      result.dirs_.push_back(std::move(*target));
    } else {
      (void)MakeTargetDir(*target);
    }
  }

  bool reported = false;
  for (const Entry& e : selected) {
    if (e.Dir) continue;
    if (auto err = ctx.Err()) return err;
    auto target = mapper.Map(e.Path);
    if (!target) {
      result.Errors.push_back({e.Path, target.error().Message()});
      continue;
    }
    rep.p.Current = target->Path;
    RestoreTarget place = opts.Hold ? PlainTarget(opts.Hold(target->Path)) : *target;
    // A file is never written where no holding place was given.
    if (opts.Hold && !place.Path.starts_with('/')) {
      result.Errors.push_back({e.Path, "restore: no holding folder for the check"});
      continue;
    }
    if (auto err = restoreFile(ctx, opts, place, e, rep, reported)) {
      // Tells a canceled restore from a broken file: without this, a fetch cut short by the
      // context would be listed as that file's error.
      if (auto done = ctx.Err()) return done;
      result.Errors.push_back({e.Path, err.Message()});
      continue;
    }
    ++result.Files;
    result.Bytes += e.Size;
    if (opts.Hold) {
      // Braced initializers run in order, so Final is copied before Target moves the path away.
      result.staged_.push_back(backup::Staged{.Path = e.Path,
                                              .Held = place.Path,
                                              .Final = target->Path,
                                              .Size = e.Size,
                                              .Target = std::move(*target)});
    }
  }
  rep.Now();
  return {};
}

void RestoreResult::Commit(const std::map<std::string, std::string>& removed) {
  for (const auto& d : dirs_) (void)MakeTargetDir(d);
  Files = 0;
  Bytes = 0;
  for (const auto& s : staged_) {
    if (auto it = removed.find(s.Held); it != removed.end()) {
      (void)base::RemoveFile(s.Held);
      Held.push_back({s.Path, it->second});
      continue;
    }
    struct stat st {};
    // Only a missing file counts as removed; for other failures moveFile gives the reason. lstat
    // does not follow a link left at the holding path.
    if (::lstat(s.Held.c_str(), &st) != 0 && errno == ENOENT) {
      Held.push_back({s.Path, "removed by the antivirus while it was checked"});
      continue;
    }
    if (auto err = moveFile(s.Held, s.Target)) {
      (void)base::RemoveFile(s.Held);
      Errors.push_back({s.Path, err.Message()});
      continue;
    }
    ++Files;
    Bytes += s.Size;
  }
  // Held and Errors stay, but a second Commit finds nothing staged and sets Files and Bytes to 0.
  staged_.clear();
  dirs_.clear();
}

// Recorded folders were not made yet, so forgetting them leaves the destination as it was.
void RestoreResult::Discard() {
  for (const auto& s : staged_) (void)base::RemoveFile(s.Held);
  Files = 0;
  Bytes = 0;
  staged_.clear();
  dirs_.clear();
}

}  // namespace zarkel::backup
