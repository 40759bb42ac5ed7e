/*
 * Creates an owner-only temporary file under a random name, appends parts to it and maps it for
 * reading. size_ counts the bytes written and sets the length of the mapping, which View makes
 * once and then reuses. The destructor unmaps and unlinks.
 */
#include "internal/backup/spool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/backup/cipher.h"
#include "internal/base/files.h"

namespace zarkel::backup {

base::Result<Spool> Spool::Create(const std::string& folder, std::string_view prefix) {
  if (auto err = base::MkdirAll(folder, 0700)) return std::unexpected(err);
  Spool s;
  s.path_ = base::JoinPath(folder, std::string(prefix) + "." + randomHex(8) + ".tmp");
  s.fd_.Reset(::open(s.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!s.fd_) return std::unexpected(base::Errno("open", s.path_, errno));
  return s;
}

// Empties the source's path and mapping, so its destructor neither unmaps nor deletes what now
// belongs to the new object.
Spool::Spool(Spool&& other) noexcept
    : path_(std::exchange(other.path_, "")),
      fd_(std::move(other.fd_)),
      size_(std::exchange(other.size_, 0)),
      map_(std::exchange(other.map_, nullptr)) {}

Spool::~Spool() {
  if (map_) ::munmap(map_, size_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Error Spool::Write(std::string_view part) {
  if (int err = base::WriteAll(fd_.Get(), part)) return base::Errno("write", path_, err);
  size_ += part.size();
  return {};
}

base::Result<std::string_view> Spool::View() {
  // mmap refuses a length of zero, so an empty body never reaches it.
  if (size_ == 0) return std::string_view();
  if (!map_) {
    void* m = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_.Get(), 0);
    if (m == MAP_FAILED) return std::unexpected(base::Errno("mmap", path_, errno));
    map_ = m;
  }
  return std::string_view(static_cast<const char*>(map_), size_);
}

}  // namespace zarkel::backup
