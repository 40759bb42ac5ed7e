// Forced into the package's second compile, which builds it as on macOS
// (no __linux__): the calls and flags only Linux has are poisoned there, so
// that one used outside a Linux branch fails the build here, not first on a
// Mac.
#pragma once

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK accept4 eventfd
#pragma GCC poison epoll_create epoll_create1 epoll_ctl epoll_wait epoll_event
