#include "internal/backup/restore_fs.h"
#include "internal/backup/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/files.h"

namespace zarkel::backup {
namespace {

base::Result<base::UniqueFD> OpenDir(const std::string& path) {
  if (auto err = base::MkdirAll(path, 0755)) return std::unexpected(err);
  base::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::Errno("open", path, errno));
  return fd;
}

// Enters (making it first when missing) the folder name below dir, never
// through a symbolic link.
base::Result<base::UniqueFD> EnterDir(int dir, const std::string& name, const std::string& path) {
  if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(base::Errno("mkdir", path, errno));
  }
  base::UniqueFD fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  if (errno == ELOOP || errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(base::WrapAs(
          ErrUnsafePath, path + " is a symbolic link, which a restore does not follow"));
    }
  }
  return std::unexpected(base::Errno("open", path, errno));
}

// Opens Dest and enters the first n elements of t.
base::Result<base::UniqueFD> Walk(const RestoreTarget& t, size_t n) {
  auto fd = OpenDir(t.Dest);
  if (!fd) return fd;
  std::string path = t.Dest;
  for (size_t i = 0; i < n; ++i) {
    path = base::JoinPath(path, t.Elems[i]);
    auto next = EnterDir(fd->Get(), t.Elems[i], path);
    if (!next) return next;
    fd = std::move(next);
  }
  return fd;
}

}  // namespace

RestoreTarget PlainTarget(std::string path) { return RestoreTarget{.Path = std::move(path)}; }

base::Result<base::UniqueFD> OpenTargetParent(const RestoreTarget& t, std::string& leaf) {
  if (t.Dest.empty()) {
    leaf = base::Base(t.Path);
    return OpenDir(base::Dir(t.Path));
  }
  if (t.Elems.empty()) {
    return std::unexpected(
        base::WrapAs(ErrUnsafePath, "a file cannot take the place of the destination folder"));
  }
  leaf = t.Elems.back();
  return Walk(t, t.Elems.size() - 1);
}

base::Error MakeTargetDir(const RestoreTarget& t) {
  if (t.Dest.empty()) return base::MkdirAll(t.Path, 0755);
  auto fd = Walk(t, t.Elems.size());
  return fd ? base::Error() : fd.error();
}

namespace {

// The temporary name of leaf's file while it is written: short, so that a
// name of the longest length still gets one, and the same for the same
// leaf, so that a leftover of an earlier attempt is replaced.
std::string tempName(const std::string& leaf) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : leaf) h = (h ^ c) * 16777619u;
  return fmt::format(".{:08x}{}", h, kRestoreSuffix);
}

// Gives the file fd, about to take the name leaf in dir, the owner and
// permission bits of the file it replaces, or for a new name the folder
// owner's and `mode`. Failures of chown are ignored (a service not running
// as root cannot give files away; its files stay its own).
base::Error takeOwner(int fd, int dir, const std::string& leaf, mode_t mode) {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 0777;
  } else if (::fstat(dir, &st) != 0) {
    return base::Errno("stat", leaf, errno);
  }
  (void)::fchown(fd, st.st_uid, st.st_gid);
  if (::fchmod(fd, mode) != 0) return base::Errno("chmod", leaf, errno);
  return {};
}

}  // namespace

base::Error WriteViaTemp(int dir, const std::string& leaf, int64_t mtime_ns,
                         const std::function<base::Error(int fd)>& fill) {
  const std::string tmp = tempName(leaf);
  // A leftover of an earlier attempt (or anything planted there) goes first,
  // so the file written is always a fresh one of ours.
  if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Errno("remove", tmp, errno);
  }
  // Private while it is written; its owner and mode come at the end.
  base::UniqueFD fd(
      ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Errno("open", tmp, errno);
  auto fail = [&](base::Error err) {
    fd.Reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return err;
  };
  if (auto err = fill(fd.Get())) return fail(err);
  if (mtime_ns != 0) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = mtime_ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = mtime_ns % 1'000'000'000;
    if (times[0].tv_nsec < 0) {
      times[0].tv_nsec = times[1].tv_nsec = times[0].tv_nsec + 1'000'000'000;
      --times[0].tv_sec;
      --times[1].tv_sec;
    }
    (void)::futimens(fd.Get(), times);
  }
  if (auto err = takeOwner(fd.Get(), dir, leaf, 0644)) return fail(err);
  // On the disk before it takes the name: a crash never leaves a short file
  // under the real name.
  if (::fsync(fd.Get()) != 0) return fail(base::Errno("sync", tmp, errno));
  if (::close(fd.Release()) != 0) return fail(base::Errno("close", tmp, errno));
  if (::renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) {
    return fail(base::Errno("rename", tmp, errno));
  }
  (void)::fsync(dir);
  return {};
}

base::Error moveFile(const std::string& from, const RestoreTarget& to) {
  std::string leaf;
  auto dir = OpenTargetParent(to, leaf);
  if (!dir) return dir.error();
  base::UniqueFD src(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return base::Errno("open", from, errno);
  // The held file takes the owner and mode of its final place first.
  if (auto err = takeOwner(src.Get(), dir->Get(), leaf, 0644)) return err;
  if (::renameat(AT_FDCWD, from.c_str(), dir->Get(), leaf.c_str()) == 0) {
    (void)::fsync(dir->Get());
    return {};
  }
  if (errno != EXDEV) return base::Errno("rename", from, errno);
  // Another file system: copy, then remove the source.
  struct stat st {};
  if (::fstat(src.Get(), &st) != 0) return base::Errno("stat", from, errno);
  int64_t mtime = ModTimeNs(st);
  auto err = WriteViaTemp(dir->Get(), leaf, mtime, [&](int fd) -> base::Error {
    char buf[64 << 10];
    for (;;) {
      ssize_t n = ::read(src.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errno("read", from, errno);
      if (n == 0) return {};
      if (int e = base::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)))) {
        return base::Errno("write", to.Path, e);
      }
    }
  });
  if (err) return err;
  src.Reset();
  if (::unlink(from.c_str()) != 0) return base::Errno("remove", from, errno);
  return {};
}

}  // namespace zarkel::backup
