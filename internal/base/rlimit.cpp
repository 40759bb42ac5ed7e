#include "internal/base/rlimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>

namespace zarkel::base {

Result<uint64_t> RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::unexpected(Errno("getrlimit", "", errno));
  rlim_t want = rl.rlim_max;
#ifdef __APPLE__
  if (want == RLIM_INFINITY || want > OPEN_MAX) want = OPEN_MAX;
#endif
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want)
    return static_cast<uint64_t>(rl.rlim_cur);
  rl.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::unexpected(Errno("setrlimit", "", errno));
  return static_cast<uint64_t>(want);
}

}  // namespace zarkel::base
