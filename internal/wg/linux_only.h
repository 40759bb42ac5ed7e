// Forced into the package's second compile, which builds it as on macOS
// (no __linux__): the calls and flags only Linux has are poisoned there, so
// that one used outside a Linux branch fails the build here, not first on a
// Mac.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#undef SO_MARK
#undef SO_RCVBUFFORCE
#undef SO_SNDBUFFORCE
#undef UDP_GRO
#undef UDP_SEGMENT
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#pragma GCC poison SO_MARK SO_RCVBUFFORCE SO_SNDBUFFORCE UDP_GRO UDP_SEGMENT SOCK_CLOEXEC
#pragma GCC poison SOCK_NONBLOCK eventfd recvmmsg sendmmsg mmsghdr epoll_create1 epoll_ctl
#pragma GCC poison epoll_wait epoll_event
