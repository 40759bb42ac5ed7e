// A temporary folder for the backup tests, removed with everything in it.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/files.h"

namespace zarkel::backup::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/zarkel-backup-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 64,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes a file below the folder, making its parents.
  std::string Write(std::string_view rel, std::string_view data) const {
    std::string p = *this / rel;
    (void)base::MkdirAll(base::Dir(p), 0755);
    int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, data.data(), data.size());
      ::close(fd);
    }
    return p;
  }

 private:
  std::string path_;
};

// Sets a file's modification time (seconds ago from now).
inline void SetAge(const std::string& path, int64_t seconds) {
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= seconds;
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

}  // namespace zarkel::backup::testing
