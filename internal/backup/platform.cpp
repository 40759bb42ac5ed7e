/*
 * Wraps the system calls whose form differs between Linux, macOS and other Unix systems. Linux
 * flushes the whole file system under root and ignores the lists; elsewhere each listed file or
 * directory is synced by itself. The two hints drop their results, since only speed depends on
 * them.
 */
#include "internal/backup/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.h"

namespace zarkel::backup {

int64_t ModTimeNs(const struct stat& st) {
#ifdef __APPLE__
  const timespec& t = st.st_mtimespec;
#else
  const timespec& t = st.st_mtim;
#endif
  // Widening comes before the multiplication; a time of -1 s plus 500,000,000 ns gives
  // -500,000,000.
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

base::Error SyncFiles(const std::string& root, const std::vector<std::string>& files) {
#ifdef __linux__
  (void)files;
  base::UniqueFD fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Errno("open", root, errno);
  // One call for all the data: the file system commits once.
  if (::syncfs(fd.Get()) != 0) return base::Errno("sync", root, errno);
  return {};
#else
  (void)root;
  for (const auto& f : files) {
    base::UniqueFD fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) continue;  // the caller decides what a gone file means
      return base::Errno("open", f, errno);
    }
#ifdef F_FULLFSYNC
    // fsync alone leaves the data in the drive's cache on macOS.
    if (::fcntl(fd.Get(), F_FULLFSYNC) == 0) continue;
#endif
    // Also reached when the drive refuses the full flush.
    if (::fsync(fd.Get()) != 0) return base::Errno("sync", f, errno);
  }
  return {};
#endif
}

base::Error SyncNames(const std::string& root, const std::vector<std::string>& dirs) {
#ifdef __linux__
  (void)dirs;
  return SyncFiles(root, {});
#else
  (void)root;
  base::Error first;
  for (const auto& d : dirs) {
    base::UniqueFD fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory that cannot be opened is skipped; after a failed sync the rest are still tried.
    if (fd && ::fsync(fd.Get()) != 0 && !first) first = base::Errno("sync", d, errno);
  }
  return first;
#endif
}

// Starts writing dirty pages without waiting, so durability still needs SyncFiles.
void StartWriteBack(int fd) {
#ifdef __linux__
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

void AdviseSequential(int fd) {
#ifdef __linux__
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)fd;
#endif
}

bool CaseSensitive(int dir) {
#ifdef _PC_CASE_SENSITIVE
  // A failed query returns -1 and so counts as case-sensitive.
  return ::fpathconf(dir, _PC_CASE_SENSITIVE) != 0;
#else
  (void)dir;
  return true;
#endif
}

}  // namespace zarkel::backup
