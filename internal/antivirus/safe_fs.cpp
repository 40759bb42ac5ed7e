#include "internal/antivirus/safe_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zarkel::antivirus {
namespace {

using base::Errno;
using base::UniqueFD;

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

}  // namespace

bool CleanAbsolute(std::string_view path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  size_t start = 1;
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
    UniqueFD next(::openat(dir.Get(), elem.c_str(), kDirFlags | O_NOFOLLOW));
    if (!next) return std::unexpected(Errno("open", path.substr(0, end), errno));
    dir = std::move(next);
    start = end + 1;
  }
  return ParentFD{std::move(dir), path.substr(start)};
}

bool IsRegularAt(const ParentFD& p) {
  struct stat st;
  return ::fstatat(p.dir.Get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

base::Error MoveRegularAt(const ParentFD& p, int into, const std::string& to) {
  if (!IsRegularAt(p)) return Errno("rename", p.name, EINVAL);
  if (::renameat(p.dir.Get(), p.name.c_str(), into, to.c_str()) != 0) {
    if (errno != EXDEV) return Errno("rename", p.name, errno);
    UniqueFD src(::openat(p.dir.Get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!src) return Errno("open", p.name, errno);
    struct stat st;
    if (::fstat(src.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Errno("open", p.name, EINVAL);
    UniqueFD dst(
        ::openat(into, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!dst) return Errno("open", to, errno);
    char buf[64 << 10];
    while (true) {
      ssize_t n = ::read(src.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        base::Error err = Errno("read", p.name, errno);
        ::unlinkat(into, to.c_str(), 0);
        return err;
      }
      if (n == 0) break;
      if (int code = base::WriteAll(dst.Get(), std::string_view(buf, n))) {
        ::unlinkat(into, to.c_str(), 0);
        return Errno("write", to, code);
      }
    }
    if (::close(dst.Release()) != 0) {
      base::Error err = Errno("close", to, errno);
      ::unlinkat(into, to.c_str(), 0);
      return err;
    }
    if (::unlinkat(p.dir.Get(), p.name.c_str(), 0) != 0) {
      base::Error err = Errno("remove", p.name, errno);
      ::unlinkat(into, to.c_str(), 0);
      return err;
    }
  }
  ::fchmodat(into, to.c_str(), 0, 0);
  return {};
}

base::Error RemoveRegularAt(const ParentFD& p, bool make_writable) {
  struct stat st;
  if (::fstatat(p.dir.Get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Errno("remove", p.name, errno);
  }
  if (!S_ISREG(st.st_mode)) return Errno("remove", p.name, EINVAL);
  if (make_writable) ::fchmodat(p.dir.Get(), p.name.c_str(), 0600, 0);
  if (::unlinkat(p.dir.Get(), p.name.c_str(), 0) != 0) return Errno("remove", p.name, errno);
  return {};
}

}  // namespace zarkel::antivirus
