// Who is on the other end of a local API connection. The service runs as
// root: only root and the administrators may change it; every local user
// may read it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/netaddr.h"

namespace zarkel::client {

// The administrators' group when the configuration names none.
#ifdef __APPLE__
inline constexpr std::string_view kDefaultAdminGroup = "admin";
#else
inline constexpr std::string_view kDefaultAdminGroup = "sudo";
#endif

// A caller's socket as its owner sees it: bound to local, connected to
// remote (IPv4-mapped addresses in their IPv4 form).
struct SocketEnds {
  base::AddrPort local;
  base::AddrPort remote;
};
base::Result<SocketEnds> callerEnds(int fd);

// The uid of the process that owns the other end of the connected loopback
// TCP socket fd (Linux: the kernel's socket diagnostics, else /proc/net/tcp
// and tcp6; macOS: the process table).
// Fails when that end is no longer owned by a process (closed).
base::Result<uid_t> peerUID(int fd);

// The owner of the socket bound to `local` and connected to `remote` in
// the text of /proc/net/tcp or /proc/net/tcp6. IPv4-mapped addresses match
// their IPv4 form. Sockets that no process holds (time-wait, orphaned) are
// left out: the kernel shows them as root's.
std::optional<uid_t> findSocketUID(std::string_view table, const base::AddrPort& local,
                                   const base::AddrPort& remote);

// Root, the user the service runs as, or a member of `group` (supplementary
// or primary). An unknown uid or group is no administrator.
bool isAdmin(uid_t uid, std::string_view group);

}  // namespace zarkel::client
