// Forced into the package's second compile, which builds it as on macOS
// (no __linux__): the calls and flags only Linux has are poisoned there, so
// that one used outside a Linux branch fails the build here, not first on a
// Mac.
#pragma once

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#undef O_PATH
#undef O_TMPFILE
#undef GLOB_ONLYDIR
#undef POLLRDHUP
#pragma GCC poison O_PATH O_TMPFILE GLOB_ONLYDIR syncfs sync_file_range copy_file_range
#pragma GCC poison renameat2 pipe2 eventfd POLLRDHUP posix_fadvise
