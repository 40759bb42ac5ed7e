// The caller of a local API connection on macOS: the kernel keeps no owner
// per socket in a table we can read, so the process table is searched for
// the process holding the other end.
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "internal/base/net.h"
#include "internal/client/caller.h"

namespace zarkel::client {

namespace {

// The port field is an int carrying 16 bits in network order, so it is narrowed before ntohs: port
// 8080 is stored as bytes 1F 90, which a little-endian machine reads as 0x901F and ntohs turns
// back into 0x1F90.
base::AddrPort localOf(const in_sockinfo& in) {
  if (in.insi_vflag & INI_IPV4) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in.insi_laddr.ina_46.i46a_addr4, 4);
    return {base::Addr::V4(b), ntohs(static_cast<uint16_t>(in.insi_lport))};
  }
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), &in.insi_laddr.ina_6, 16);
  return base::AddrPort{base::Addr::V6(b), ntohs(static_cast<uint16_t>(in.insi_lport))}.Unmap();
}

base::AddrPort remoteOf(const in_sockinfo& in) {
  if (in.insi_vflag & INI_IPV4) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in.insi_faddr.ina_46.i46a_addr4, 4);
    return {base::Addr::V4(b), ntohs(static_cast<uint16_t>(in.insi_fport))};
  }
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), &in.insi_faddr.ina_6, 16);
  return base::AddrPort{base::Addr::V6(b), ntohs(static_cast<uint16_t>(in.insi_fport))}.Unmap();
}

// Whether pid holds a TCP socket bound to local and connected to remote.
bool holds(pid_t pid, const base::AddrPort& local, const base::AddrPort& remote) {
  int size = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (size <= 0) return false;
  // The first call only sizes the list; 16 spare entries leave room for descriptors opened before
  // the second call fills it.
  std::vector<proc_fdinfo> fds(static_cast<size_t>(size) / sizeof(proc_fdinfo) + 16);
  size = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                      static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (size <= 0) return false;
  // Keeps just the entries the second call wrote, since the buffer is larger than needed.
  fds.resize(static_cast<size_t>(size) / sizeof(proc_fdinfo));
  for (const auto& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo si{};
    // A descriptor can be closed after it was listed, so a failed or short read skips it and the
    // search goes on.
    if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &si, sizeof si) != sizeof si) {
      continue;
    }
    if (si.psi.soi_kind != SOCKINFO_TCP) continue;
    const in_sockinfo& in = si.psi.soi_proto.pri_tcp.tcpsi_ini;
    // Both ends must match: for a caller at port 50000 and a service at 8080, the service's own
    // socket has them reversed and is passed over.
    if (localOf(in) == local && remoteOf(in) == remote) return true;
  }
  return false;
}

}  // namespace

base::Result<uid_t> peerUID(int fd) {
  auto ends = callerEnds(fd);
  if (!ends) return std::unexpected(ends.error());
  const base::AddrPort &local = ends->local, &remote = ends->remote;
  int n = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (n <= 0) return std::unexpected(base::Errno("proc_listpids", "", errno));
  // Sized in two calls as in holds, with room for 64 processes started in between.
  std::vector<pid_t> pids(static_cast<size_t>(n) / sizeof(pid_t) + 64);
  n = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (n <= 0) return std::unexpected(base::Errno("proc_listpids", "", errno));
  pids.resize(static_cast<size_t>(n) / sizeof(pid_t));
  for (pid_t pid : pids) {
    if (pid <= 0 || !holds(pid, local, remote)) continue;
    proc_bsdinfo info{};
    // The process may have exited since holds matched it; a later pid sharing the socket can still
    // answer.
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) continue;
    return static_cast<uid_t>(info.pbi_uid);
  }
  return std::unexpected(base::Errorf("client: no process holds the socket of {}", local.String()));
}

}  // namespace zarkel::client
