/*
 * Builds a Logf that joins stamp, line and a missing newline into one string before passing it to
 * each descriptor in turn.
 */
#include "internal/base/log.h"

#include "internal/base/fd.h"
#include "internal/base/time.h"

namespace zarkel::base {

Logf LogToFDs(std::vector<int> fds) {
  return Logf([fds = std::move(fds)](std::string_view line) {
    std::string text = LogStamp(Time::Now());
    text.append(line);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    for (int fd : fds) WriteAll(fd, text);
  });
}

}  // namespace zarkel::base
