/*
 * Turns the roots of a backup into one flat list of entries, and later opens the listed files for
 * reading. scan cleans the roots and hands them in order to a single Walker, whose set of visited
 * keys spans all of them, so overlapping roots do not list the same key twice. A path that cannot
 * be read becomes a skip with a reason, and only the end of the context becomes an error.
 * FileOpener works apart from the walk and keeps the folder descriptors of its previous call, so
 * calls in walk order reopen the fewest folders.
 */
#include "internal/backup/walk.h"
#include "internal/backup/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "internal/backup/platform.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace zarkel::backup {

const std::vector<std::string> defaultExcludes = {"$RECYCLE.BIN", "System Volume Information",
                                                  "Thumbs.db",    "desktop.ini",
                                                  "*.tmp",        "~$*",
                                                  ".DS_Store",    "pagefile.sys",
                                                  "hiberfil.sys", "swapfile.sys"};

namespace {

// With O_NOFOLLOW and O_DIRECTORY together, a link put in a folder's place makes the open fail
// instead of leading elsewhere.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Go's filepath.Match refuses a malformed pattern; fnmatch would take an
// unclosed "[" literally, so such patterns are screened out first.
bool validPattern(std::string_view p) {
  // A backslash needs a character after it, and a class must be closed and not empty. "[a-c]x"
  // passes: the class ends at index 4 and the scan goes on at "x".
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') return false;  // empty class
      bool closed = false;
      for (; j < p.size(); ++j) {
        // An escaped "]" does not close the class, so "[b\]" is refused as unclosed.
        if (p[j] == '\\') {
          ++j;
        } else if (p[j] == ']') {
          closed = true;
          break;
        }
      }
      if (!closed) return false;
      i = j;
    }
  }
  return true;
}

base::Error refused(std::string_view reason) {
  return base::Make(FileOpener::Refused{std::string(reason)});
}

// Empty pieces are dropped, so "/d/f" and "d/f" both give "d" and "f". Open relies on this,
// because what remains after the root starts with a slash unless the root is "/".
std::vector<std::string> splitPath(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  // The root "/" already ends in a slash, and a child of it must become "/etc", not "//etc".
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// The exclude list, prepared once per run: the walk asks it for every name.
class Patterns {
 public:
  // Walker needs an empty value first, since it assigns the real list in its constructor body.
  Patterns() = default;
  explicit Patterns(const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
      // Every pattern can match by equality regardless of case, even one that is no valid glob.
      // Globs keep their case, so "*.tmp" matches "x.tmp" but not "x.TMP".
      lowered_.push_back(lowerUnicode(p));
      if (validPattern(p)) globs_.push_back(p);
    }
  }
  bool Match(std::string_view name) const {
    std::string n(name);
    std::string lower = lowerUnicode(name);
    for (const auto& l : lowered_) {
      if (l == lower) return true;
    }
    for (const auto& g : globs_) {
      if (::fnmatch(g.c_str(), n.c_str(), 0) == 0) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> lowered_;
  std::vector<std::string> globs_;
};

class Walker {
 public:
  Walker(const base::Context& ctx, const ProgressFunc& progress, const RunOptions& opts,
         CaseQuery sensitive)
      : ctx_(ctx), progress_(progress), sensitive_(sensitive ? sensitive : CaseSensitive) {
    std::vector<std::string> patterns = defaultExcludes;
    patterns.insert(patterns.end(), opts.Exclude.begin(), opts.Exclude.end());
    patterns_ = Patterns(patterns);
    // Keyed both ways: which one applies depends on the folder's file system.
    for (const auto& d : opts.SkipDirs) {
      skip_.insert(localKey(cleanPath(d), true));
      skip_.insert(localKey(cleanPath(d), false));
    }
  }

  // Handles one root and returns an error only when the context ended. A root that is itself a
  // link is left out without a skip, like the links met inside folders.
  base::Error Root(const std::string& root, size_t index) {
    root_index_ = index;
    if (!base::ValidUTF8(root)) {
      addSkip(root, std::string(kReasonBadName));
      return {};
    }
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      addSkip(root, skipReason(base::Errno("lstat", root, errno)));
      return {};
    }
    if (S_ISLNK(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) {
      int fd = ::open(root.c_str(), kDirFlags);
      if (fd < 0) {
        addSkip(root, openSkipReason(base::Errno("open", root, errno)));
        return {};
      }
      const bool sens = sensitive_(fd);
      return Dir(base::UniqueFD(fd), root, true, localKey(root, sens));
    }
    // A root that is a file has no folder of its own to ask, so its parent answers for the letter
    // case. If the parent cannot be opened, the exact path is the key.
    bool sens = true;
    base::UniqueFD parent(::open(base::Dir(root).c_str(), kDirFlags));
    if (parent) sens = sensitive_(parent.Get());
    std::string key = localKey(root, sens);
    if (taken_.contains(key)) return {};
    taken_.insert(key);
    if (!S_ISREG(st.st_mode)) {
      addSkip(root, std::string(kReasonNotRegular));
      return {};
    }
    out_.any_read = true;
    addFile(root, st);
    return {};
  }

  // Moves the result out, so it is called once, after the last root.
  Scanned Take() { return std::move(out_); }

 private:
  // Visits a folder already open as fd: its entry, then its children in
  // byte order of their names, depth first.
  // key: the folder's own key, made by its caller.
  base::Error Dir(base::UniqueFD fd, const std::string& path, bool is_root,
                  const std::string& key) {
    if (auto err = ctx_.Err()) return err;
    // For a root this is the only check against skipped and visited folders. Child folders were
    // already checked before they were opened.
    if (skip_.contains(key) || taken_.contains(key)) return {};
    taken_.insert(key);
    Entry dir;
    dir.Path = path;
    dir.Dir = true;
    // The entry goes in before the listing, so a folder that opens but cannot be listed appears
    // both as an entry and as a skip.
    out_.entries.push_back(std::move(dir));

    // closedir closes the descriptor given to fdopendir, while fd is still needed for the fstatat
    // and openat calls below. The stream therefore gets a duplicate.
    int dup = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!d) {
      // Saved at once, because close may change errno.
      int code = errno;
      if (dup >= 0) ::close(dup);
      addSkip(path, skipReason(base::Errno("open", path, code)));
      return {};
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each name, since storing the name may change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    int code = errno;
    ::closedir(d);
    // After a read error the names gathered so far are dropped, so no partial listing is walked.
    if (code != 0) {
      addSkip(path, skipReason(base::Errno("readdir", path, code)));
      return {};
    }
    if (is_root) out_.any_read = true;
    // Byte order makes the result independent of the order in which the file system lists names:
    // "B" comes before "a".
    std::sort(names.begin(), names.end());
    // Names in this folder are told apart as its file system does.
    const bool sens = sensitive_(fd.Get());

    for (const auto& name : names) {
      if (auto err = ctx_.Err()) return err;
      std::string child = join(path, name);
      if (!base::ValidUTF8(name)) {
        // Manifests are JSON text: such a name could only be stored altered.
        addSkip(child, std::string(kReasonBadName));
        continue;
      }
      // Tested before fstatat, so an excluded name costs no system call and leaves no skip.
      if (patterns_.Match(name)) continue;
      struct stat st;
      if (::fstatat(fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        addSkip(child, skipReason(base::Errno("lstat", child, errno)));
        continue;
      }
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        std::string ck = localKey(child, sens);
        if (skip_.contains(ck) || taken_.contains(ck)) continue;
        int cfd = ::openat(fd.Get(), name.c_str(), kDirFlags);
        if (cfd < 0) {
          // The key is taken although the open failed, so a later child with the same key is
          // neither tried nor reported again.
          taken_.insert(ck);
          addSkip(child, openSkipReason(base::Errno("open", child, errno)));
          continue;
        }
        // An error from below can only be the end of the context, so it stops the whole walk.
        if (auto err = Dir(base::UniqueFD(cfd), child, false, ck)) return err;
        continue;
      }
      std::string ck = localKey(child, sens);
      if (taken_.contains(ck)) continue;
      // Taken before the type is known: on a volume that ignores case, the first of "A.txt" and
      // "a.txt" in byte order wins and the other is dropped without a skip.
      taken_.insert(ck);
      if (!S_ISREG(st.st_mode)) {
        addSkip(child, std::string(kReasonNotRegular));
        continue;
      }
      addFile(child, st);
    }
    return {};
  }

  void addFile(const std::string& path, const struct stat& st) {
    Entry e;
    e.Path = path;
    e.Size = st.st_size;
    e.ModTime = ModTimeNs(st);
    // The entry is appended a few lines below, so the present size is its index. With three
    // entries so far, the file gets index 3.
    out_.files.push_back(out_.entries.size());
    out_.file_roots.push_back(root_index_);
    out_.bytes += e.Size;
    out_.entries.push_back(std::move(e));
    // Reports at 500, 1000 and so on files, counted over all roots together.
    if (progress_ && out_.files.size() % 500 == 0) {
      progress_(
          Progress{"scanning", static_cast<int64_t>(out_.files.size()), out_.bytes, 0, 0, path});
    }
  }

  void addSkip(const std::string& path, std::string reason) {
    out_.skips.push_back(Skip{path, std::move(reason)});
  }

  // Both references must outlive the walker, which holds for scan, where it is a local.
  const base::Context& ctx_;
  const ProgressFunc& progress_;
  CaseQuery sensitive_;
  Patterns patterns_;
  std::unordered_set<std::string> skip_;
  // Keys of the folders and files visited so far. It is not cleared between roots.
  std::unordered_set<std::string> taken_;
  size_t root_index_ = 0;
  Scanned out_;
};

}  // namespace

// Prepares the whole list on each call, which suits a single question. The walk keeps one Patterns
// instead.
bool excluded(std::string_view name, const std::vector<std::string>& patterns) {
  return Patterns(patterns).Match(name);
}

std::string skipReason(const base::Error& err) {
  if (base::Is(err, base::ErrNotExist)) return "removed during the backup";
  if (base::Is(err, base::ErrPermission)) return "access denied";
  return err.Message();
}

std::string openSkipReason(const base::Error& err) {
  if (const auto* r = base::As<FileOpener::Refused>(err)) return r->reason;
  int code = base::ErrnoOf(err);
  // O_NOFOLLOW reports a link as ELOOP, and opening a socket gives ENXIO. Either way something
  // else now stands where a file was listed.
  if (code == ELOOP || code == ENXIO) return std::string(kReasonBecameLink);
  return skipReason(err);
}

// Works on the text alone and never asks the file system. For "a/../.." the first ".." removes "a"
// and the second finds nothing to remove, so it is counted and the result is "..".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t up = 0;  // leading ".." of a relative path
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Above "/" there is nothing, so a rooted path drops the extra "..": "/a/../../b" becomes
      // "/b".
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!rooted) {
        ++up;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < up; ++k) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += "..";
  }
  for (auto p : parts) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += p;
  }
  return out.empty() ? "." : out;
}

// Trailing slashes are removed, but "/" itself stays, so an exact key is never emptied by this.
std::string localKey(std::string_view path, bool case_sensitive) {
  if (!case_sensitive) return pathKey(path);
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// file_roots holds indexes into the cleaned roots, so a root that yields nothing still keeps its
// place in that list.
base::Result<Scanned> scan(const base::Context& ctx, const ProgressFunc& progress,
                           const RunOptions& opts, CaseQuery sensitive) {
  Walker w(ctx, progress, opts, sensitive);
  std::vector<std::string> roots;
  for (const auto& r : opts.Roots) roots.push_back(cleanPath(r));
  for (size_t i = 0; i < roots.size(); ++i) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    if (auto err = w.Root(roots[i], i)) return std::unexpected(err);
  }
  Scanned s = w.Take();
  s.roots = std::move(roots);
  return s;
}

// Between calls chain_ is empty or exactly one longer than names_, and chain_[k + 1] is the open
// folder names_[k]. A failed step keeps what was opened before it, so the next call can build on
// it. The path must begin with root, since the remainder is cut off by length alone.
base::Result<FileOpener::Opened> FileOpener::Open(const std::string& root,
                                                  const std::string& path) {
  if (path == root) {
    // A root that is a file: no folder chain of ours leads to it.
    struct stat before;
    if (::lstat(path.c_str(), &before) != 0)
      return std::unexpected(base::Errno("lstat", path, errno));
    if (!S_ISREG(before.st_mode)) return std::unexpected(refused(kReasonBecameLink));
    int fd = ::open(path.c_str(), kFileFlags);
    if (fd < 0) return std::unexpected(base::Errno("open", path, errno));
    Opened o{base::UniqueFD(fd), {}};
    if (::fstat(fd, &o.st) != 0) return std::unexpected(base::Errno("stat", path, errno));
    if (!S_ISREG(o.st.st_mode)) return std::unexpected(refused(kReasonBecameLink));
    return o;
  }
  std::string_view rel = std::string_view(path).substr(root.size());
  std::vector<std::string> names = splitPath(rel);
  if (names.empty()) return std::unexpected(refused(kReasonNotRegular));
  std::string leaf = std::move(names.back());
  names.pop_back();

  // root_ is set before the open, so after a failed open only the empty chain makes the next call
  // try again.
  if (root != root_ || chain_.empty()) {
    chain_.clear();
    names_.clear();
    root_ = root;
    int fd = ::open(root.c_str(), kDirFlags);
    if (fd < 0) return std::unexpected(base::Errno("open", root, errno));
    chain_.emplace_back(fd);
  }
  // Counts the leading folders shared with the previous call. After "d/x/f", opening "d/y/g" finds
  // one in common, keeps the root and "d", and opens only "y".
  size_t common = 0;
  while (common < names.size() && common < names_.size() && names[common] == names_[common]) {
    ++common;
  }
  chain_.resize(common + 1);
  names_.resize(common);
  for (size_t k = common; k < names.size(); ++k) {
    int fd = ::openat(chain_.back().Get(), names[k].c_str(), kDirFlags);
    if (fd < 0) {
      // The fstatat below may overwrite errno, so the code of the failed open is kept for the
      // error.
      int code = errno;
      // O_DIRECTORY on a link says ENOTDIR: look at what took the folder's place.
      struct stat st;
      // A regular file in the folder's place keeps the plain OS error. Only something that is
      // neither file nor folder, such as a link, gets the refusal.
      if ((code == ENOTDIR || code == ELOOP) &&
          ::fstatat(chain_.back().Get(), names[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return std::unexpected(refused(kReasonBecameLink));
      }
      return std::unexpected(base::Errno("open", path, code));
    }
    chain_.emplace_back(fd);
    names_.push_back(names[k]);
  }
  int dir = chain_.back().Get();
  // Look before opening: opening a device node can have effects of its own.
  struct stat before;
  if (::fstatat(dir, leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(base::Errno("lstat", path, errno));
  }
  if (!S_ISREG(before.st_mode)) return std::unexpected(refused(kReasonBecameLink));
  int fd = ::openat(dir, leaf.c_str(), kFileFlags);
  if (fd < 0) return std::unexpected(base::Errno("open", path, errno));
  Opened o{base::UniqueFD(fd), {}};
  if (::fstat(fd, &o.st) != 0) return std::unexpected(base::Errno("stat", path, errno));
  // The name could be given to another file between the look and the open. An equal device and
  // inode show that the descriptor belongs to the file that was checked.
  if (!S_ISREG(o.st.st_mode) || o.st.st_ino != before.st_ino || o.st.st_dev != before.st_dev) {
    return std::unexpected(refused(kReasonBecameLink));
  }
  return o;
}

}  // namespace zarkel::backup
