/*
 * Process-wide resource settings made through getrlimit/setrlimit and glibc's malloc controls;
 * without glibc the two heap functions do nothing.
 */
#include "internal/base/rlimit.h"

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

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
  // A soft limit already at or past the target is returned untouched, so this never lowers it; 256
  // under a target of 4096 goes on to setrlimit.
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want)
    return static_cast<uint64_t>(rl.rlim_cur);
  rl.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::unexpected(Errno("setrlimit", "", errno));
  return static_cast<uint64_t>(want);
}

void LimitHeaps(int n) {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, n);
#else
  (void)n;
#endif
}

void ReleaseFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace zarkel::base
