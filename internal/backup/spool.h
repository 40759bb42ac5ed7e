// A request body spooled to a temporary file and mapped read-only, so that
// a large body (a manifest, a reference list) is handed on as one view
// without being held in the process's memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace zarkel::backup {

class Spool {
 public:
  // A fresh temporary file in folder (made 0700 when missing), named
  // "<prefix>.<random>.tmp" (mode 0600); removed when the spool goes away.
  static base::Result<Spool> Create(const std::string& folder, std::string_view prefix);
  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&&) = delete;
  ~Spool();

  base::Error Write(std::string_view part);
  size_t Size() const { return size_; }
  // The whole content, valid while the spool lives; call after the last Write.
  base::Result<std::string_view> View();

 private:
  Spool() = default;
  std::string path_;
  base::UniqueFD fd_;
  size_t size_ = 0;
  void* map_ = nullptr;
};

}  // namespace zarkel::backup
