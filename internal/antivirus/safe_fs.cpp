/*
 * Checks paths as text, then moves or deletes files through folder descriptors instead of full
 * paths. OpenParent walks from the root to the parent folder, and its ParentFD is what the other
 * operations work on. A FileID taken earlier from RegularAt ties a later move or deletion to the
 * same file, which is compared again just before or after the change. Failures come back as
 * errors, and a copy that fails part way is deleted again.
 */
#include "internal/antivirus/safe_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zarkel::antivirus {
namespace {

using base::Errno;
using base::UniqueFD;

// Folders on the way are opened only to walk through them: on Linux
// without asking to read them, elsewhere for reading.
#ifdef __linux__
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Both numbers are needed, since an inode number is unique only within its own file system.
FileID IDOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

bool CleanAbsolute(std::string_view path) {
  // The length test also refuses "/" itself, which has no last element to work on.
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  size_t start = 1;
  // For "/a/b" the elements are "a" and "b", then start becomes 5, past the size of 4, and the
  // loop ends. For "/a//b" the second element is empty and the path is refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(start, end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    start = end + 1;
  }
  return true;
}

bool Inside(std::string_view path, std::string_view root) {
  if (root == "/") return path.size() > 1 && path[0] == '/';
  // The slash right after the root is what separates "/data/x" from "/database/x" when root is
  // "/data"; a prefix test alone would accept both. The size test refuses the root itself and the
  // root with only a slash after it.
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

base::Result<ParentFD> OpenParent(const std::string& path, const std::string& root) {
  if (!CleanAbsolute(path)) return std::unexpected(Errno("open", path, EINVAL));
  std::string base = root.empty() ? "/" : root;
  if (base != "/" && !Inside(path, base)) return std::unexpected(Errno("open", path, EINVAL));
  UniqueFD dir(::open(base.c_str(), kDirFlags));
  if (!dir) return std::unexpected(Errno("open", base, errno));
  size_t start = base == "/" ? 1 : base.size() + 1;
  while (true) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) break;
    std::string elem = path.substr(start, end - start);
    // Each element is opened relative to the folder already held, so renaming a folder higher up
    // does not redirect the walk. For "/a/b/c" under "/a", only "b" is opened here and "c" is left
    // as the name.
    UniqueFD next(::openat(dir.Get(), elem.c_str(), kDirFlags | O_NOFOLLOW));
    if (!next) return std::unexpected(Errno("open", path.substr(0, end), errno));
    dir = std::move(next);
    start = end + 1;
  }
  return ParentFD{std::move(dir), path.substr(start)};
}

base::Result<FileID> RegularAt(const ParentFD& p) {
  struct stat st;
  if (::fstatat(p.dir.Get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(Errno("stat", p.name, errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(Errno("stat", p.name, EINVAL));
  return IDOf(st);
}

base::Error MoveRegularAt(const ParentFD& p, const FileID& id, int into, const std::string& to) {
  // Not blocking: a pipe put in the file's place must not hold the open up.
  UniqueFD src(::openat(p.dir.Get(), p.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!src) return Errno("open", p.name, errno);
  struct stat st;
  if (::fstat(src.Get(), &st) != 0) return Errno("stat", p.name, errno);
  // A second hard link would leave the content reachable under another name after the move, so a
  // link count other than 1 is refused too.
  if (!S_ISREG(st.st_mode) || IDOf(st) != id || st.st_nlink != 1) {
    return base::NewError(p.name + " changed after it was scanned");
  }
  // Whether the entry `name` in dir is still the file opened.
  auto same = [&](int dir, const std::string& name) {
    struct stat now;
    return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && IDOf(now) == id;
  };
  if (::renameat(p.dir.Get(), p.name.c_str(), into, to.c_str()) == 0) {
    if (!same(into, to)) {
      // Swapped between the check and the move: what was moved is not the
      // file scanned, so it goes back.
      ::renameat(into, to.c_str(), p.dir.Get(), p.name.c_str());
      return base::NewError(p.name + " changed after it was scanned");
    }
    ::fchmod(src.Get(), 0);
    return {};
  }
  // Only a move across file systems goes on to the copy; every other rename failure is returned
  // with the source still in place.
  if (errno != EXDEV) return Errno("rename", p.name, errno);
  // O_EXCL makes an existing target an error. That return comes before fail can be used, so a file
  // that was already there is not deleted.
  UniqueFD dst(
      ::openat(into, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst) return Errno("open", to, errno);
  auto fail = [&](base::Error err) {
    ::unlinkat(into, to.c_str(), 0);
    return err;
  };
  char buf[64 << 10];
  while (true) {
    ssize_t n = ::read(src.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Errno("read", p.name, errno));
    if (n == 0) break;
    if (int code = base::WriteAll(dst.Get(), std::string_view(buf, n))) {
      return fail(Errno("write", to, code));
    }
  }
  ::fchmod(dst.Get(), 0);
  // Closing can report a write error that came late, so it is checked while the source still
  // exists. Release gives up the descriptor first, so that dst does not close it a second time.
  if (::close(dst.Release()) != 0) return fail(Errno("close", to, errno));
  // The copy may have taken long, so the source name is compared again before it is deleted; on a
  // mismatch the copy goes and the entry now there stays.
  if (!same(p.dir.Get(), p.name))
    return fail(base::NewError(p.name + " changed after it was scanned"));
  if (::unlinkat(p.dir.Get(), p.name.c_str(), 0) != 0) return fail(Errno("remove", p.name, errno));
  return {};
}

base::Error RemoveRegularAt(const ParentFD& p, bool make_writable,
                            const std::optional<FileID>& id) {
  struct stat st;
  if (::fstatat(p.dir.Get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Errno("remove", p.name, errno);
  }
  if (!S_ISREG(st.st_mode)) return Errno("remove", p.name, EINVAL);
  // Without an id, whatever regular file has the name is deleted.
  if (id && IDOf(st) != *id) return base::NewError(p.name + " changed after it was scanned");
  if (make_writable) ::fchmodat(p.dir.Get(), p.name.c_str(), 0600, 0);
  if (::unlinkat(p.dir.Get(), p.name.c_str(), 0) != 0) return Errno("remove", p.name, errno);
  return {};
}

}  // namespace zarkel::antivirus
