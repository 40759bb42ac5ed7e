#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "internal/base/fd.h"

namespace zarkel::base {
namespace {

// Go's path.Clean: the shortest equivalent path, by purely lexical rules.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // out[0, floor) is never removed by "..": the root or leading ".." elements.
  size_t floor = out.size();
  size_t r = 0;
  while (r < path.size()) {
    size_t end = path.find('/', r);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(r, end - r);
    r = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos || slash < floor ? floor : slash);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out += elem;
  }
  return out.empty() ? "." : out;
}

// A name no other writer of this process uses; the pid separates processes.
std::string TempName(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  return path + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync_dir) {
  std::string tmp;
  int fd = -1;
  // A crashed process with our pid may have left a temporary behind; take
  // the next name rather than write into someone else's file.
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = TempName(path);
    fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return Errno("open", path, errno);
  }
  UniqueFD file(fd);
  auto fail = [&](const char* op, int code) {
    file.Reset();
    ::unlink(tmp.c_str());
    return Errno(op, path, code);
  };
  // The umask may have stripped bits from the mode given to open.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (int code = WriteAll(fd, data)) return fail("write", code);
  if (::fsync(fd) != 0) return fail("sync", errno);
  // close can report a deferred write error (network file systems).
  if (::close(file.Release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  if (!sync_dir) return {};
  // Without this the rename itself may be lost on a crash. The new content is
  // in place already when this fails; the error says it may not be durable.
  std::string dir = Dir(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Errno("open", dir, errno);
  UniqueFD dir_closer(dfd);
  // Some file systems cannot sync a folder and say EINVAL; nothing to do then.
  if (::fsync(dfd) != 0 && errno != EINVAL) return Errno("sync", dir, errno);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("open", path, errno));
  UniqueFD closer(fd);
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errno("mkdir", path, ENOTDIR);
  }
  // Parents first; a path of slashes only or a single element has none to make.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    std::string parent(trimmed.substr(0, slash));
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    // Another process may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Errno("mkdir", path, code);
  }
  // The umask only ever removes bits, so the folder was never more open than
  // mode between the two calls.
  if (::chmod(path.c_str(), mode) != 0) return Errno("chmod", path, errno);
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno("remove", path, errno);
  return {};
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

}  // namespace zarkel::base
