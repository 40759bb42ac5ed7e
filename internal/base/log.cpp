#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/time.h"

namespace zarkel::base {

Logf LogToFDs(std::vector<int> fds) {
  return Logf([fds = std::move(fds)](std::string_view line) {
    std::string text = LogStamp(Time::Now());
    text.append(line);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    for (int fd : fds) {
      std::string_view rest = text;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
  });
}

}  // namespace zarkel::base
