#include "internal/client/caller.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef __APPLE__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/net.h"
#include "internal/base/text.h"

namespace zarkel::client {

namespace {

// The kernel prints each 32-bit word of an address as the number its bytes
// make in this machine's order: copying the number back restores the bytes.
std::optional<base::Addr> parseHexAddr(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < hex.size() / 8; i++) {
    uint32_t word = 0;
    auto part = hex.substr(i * 8, 8);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), word, 16);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    std::memcpy(bytes.data() + i * 4, &word, 4);
  }
  if (hex.size() == 8) return base::Addr::V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return base::Addr::V6(bytes);
}

// "0100007F:A2ED" (the port is printed in host order).
std::optional<base::AddrPort> parseHexAddrPort(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto addr = parseHexAddr(text.substr(0, colon));
  auto port_text = text.substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port, 16);
  if (!addr || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return std::nullopt;
  }
  return base::AddrPort{*addr, port}.Unmap();
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::IsSpace(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !base::IsSpace(line[i])) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<uid_t> findSocketUID(std::string_view table, const base::AddrPort& local,
                                   const base::AddrPort& remote) {
  const base::AddrPort want_local = local.Unmap(), want_remote = remote.Unmap();
  // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
  constexpr size_t kLocal = 1, kRemote = 2, kUID = 7, kInode = 9;
  while (!table.empty()) {
    size_t eol = table.find('\n');
    auto line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    auto f = fields(line);
    if (f.size() <= kInode) continue;
    auto l = parseHexAddrPort(f[kLocal]);
    auto r = parseHexAddrPort(f[kRemote]);
    if (!l || !r || *l != want_local || *r != want_remote) continue;
    // Inode 0: no process holds the socket any more, and time-wait
    // entries read as root's.
    if (f[kInode] == "0") continue;
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(f[kUID].data(), f[kUID].data() + f[kUID].size(), uid);
    if (ec != std::errc() || end != f[kUID].data() + f[kUID].size()) continue;
    return uid;
  }
  return std::nullopt;
}

base::Result<SocketEnds> callerEnds(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t len = sizeof ours;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) {
    return std::unexpected(base::Errno("getsockname", "", errno));
  }
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) {
    return std::unexpected(base::Errno("getpeername", "", errno));
  }
  // Their socket is bound to their address and connected to ours.
  SocketEnds ends{base::FromSockaddr(theirs).Unmap(), base::FromSockaddr(ours).Unmap()};
  if (!ends.local.IsValid() || !ends.remote.IsValid()) {
    return std::unexpected(base::NewError("client: the caller is not on TCP"));
  }
  return ends;
}

#ifndef __APPLE__
namespace {

// Asks the kernel (sock_diag) for the one TCP socket bound to `local` and
// connected to `remote`, in this thread's network namespace: a hash lookup,
// where the text tables list every socket of the namespace, which a flood
// of connections makes long. Its owner; nullopt when no process holds such
// a socket; an error when the kernel cannot be asked.
base::Result<std::optional<uid_t>> diagSocketUID(const base::AddrPort& local,
                                                 const base::AddrPort& remote) {
  base::UniqueFD nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::unexpected(base::Errno("sock_diag", "", errno));
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  const bool v4 = local.addr.Is4() && remote.addr.Is4();
  req.r.sdiag_family = v4 ? AF_INET : AF_INET6;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = htons(local.port);
  req.r.id.idiag_dport = htons(remote.port);
  if (v4) {
    auto src = local.addr.As4(), dst = remote.addr.As4();
    std::memcpy(req.r.id.idiag_src, src.data(), src.size());
    std::memcpy(req.r.id.idiag_dst, dst.data(), dst.size());
  } else {
    auto src = local.addr.As16(), dst = remote.addr.As16();
    std::memcpy(req.r.id.idiag_src, src.data(), src.size());
    std::memcpy(req.r.id.idiag_dst, dst.data(), dst.size());
  }
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.Get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::unexpected(base::Errno("sock_diag", "", errno));
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  while ((n = ::recv(nl.Get(), buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return std::unexpected(base::Errno("sock_diag", "", errno));
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<size_t>(n))) {
    return std::unexpected(base::NewError("client: short sock_diag answer"));
  }
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) {
      return std::unexpected(base::NewError("client: short sock_diag answer"));
    }
    if (e->error == -ENOENT) return std::nullopt;
    return std::unexpected(base::Errno("sock_diag", "", -e->error));
  }
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof *m)) {
    return std::unexpected(base::NewError("client: unexpected sock_diag answer"));
  }
  // Without a connection of that pair the kernel answers with a listener
  // of that address: not the socket asked about.
  if (m->idiag_state == TCP_LISTEN || m->id.idiag_dport != req.r.id.idiag_dport ||
      std::memcmp(m->id.idiag_dst, req.r.id.idiag_dst, sizeof m->id.idiag_dst) != 0) {
    return std::nullopt;
  }
  // Inode 0: no process holds the socket any more, and time-wait entries
  // read as root's.
  if (m->idiag_inode == 0) return std::nullopt;
  return static_cast<uid_t>(m->idiag_uid);
}

}  // namespace

base::Result<uid_t> peerUID(int fd) {
  auto ends = callerEnds(fd);
  if (!ends) return std::unexpected(ends.error());
  auto asked = diagSocketUID(ends->local, ends->remote);
  if (asked) {
    if (*asked) return **asked;
  } else {
    // The kernel cannot be asked: the tables of this thread's network
    // namespace, the one the socket is in.
    for (const char* path : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
      auto table = base::ReadFile(path);
      if (!table) continue;
      if (auto uid = findSocketUID(*table, ends->local, ends->remote)) return *uid;
    }
  }
  return std::unexpected(
      base::Errorf("client: no process holds the socket of {}", ends->local.String()));
}
#endif

bool isAdmin(uid_t uid, std::string_view group) {
  if (uid == 0 || uid == ::geteuid()) return true;
  std::vector<char> pbuf(16 << 10), gbuf(64 << 10);
  passwd pw{};
  passwd* pwp = nullptr;
  if (::getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pwp) != 0 || pwp == nullptr) return false;
  ::group gr{};
  ::group* grp = nullptr;
  std::string name(group);
  if (name.empty()) return false;
  if (::getgrnam_r(name.c_str(), &gr, gbuf.data(), gbuf.size(), &grp) != 0 || grp == nullptr) {
    return false;
  }
  if (pw.pw_gid == gr.gr_gid) return true;
#ifdef __APPLE__
  using GroupID = int;  // macOS declares the list as int
#else
  using GroupID = gid_t;
#endif
  std::vector<GroupID> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, static_cast<GroupID>(pw.pw_gid), groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    // Too small: n now says how many there are (Linux); grow and retry.
    size_t want = std::max<size_t>(static_cast<size_t>(n), groups.size() * 2);
    if (want > 1 << 16) return false;
    groups.resize(want);
  }
  return std::find(groups.begin(), groups.end(), static_cast<GroupID>(gr.gr_gid)) != groups.end();
}

}  // namespace zarkel::client
