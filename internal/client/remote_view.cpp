// This PC viewing another: opening the other PC's viewer port and the
// bridge between the app page's viewer and that connection.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "internal/base/net.h"
#include "internal/base/netaddr.h"
#include "internal/client/daemon.h"
#include "internal/client/remote_desk.h"

namespace zarkel::client {

namespace {

constexpr base::Duration kDialTry = std::chrono::seconds(5);
constexpr base::Duration kDialPause = std::chrono::milliseconds(500);
// The privileged ports a view is opened from.
constexpr uint16_t kLowestServicePort = 512;
// A view whose peer went without saying why.
constexpr std::string_view kPeerLost = "the connection to the other PC was lost";

base::Error dialError(const std::string& where, int err) {
  return base::Errno("dial tcp", where, err);
}

}  // namespace

// The privileged port tells the other PC that the connection is this
// service's and not another local account's; from any other port the other
// PC asks for the PIN.
base::Result<base::UniqueFD> dialFromServicePort(const base::Context& ctx,
                                                 const std::string& address) {
  auto to = base::ParseAddrPort(address);
  if (!to || !to->addr.Is4()) return std::unexpected(base::NewError("dial tcp " + address + ": not an IPv4 address"));
  sockaddr_storage ss;
  socklen_t len = base::ToSockaddr(*to, AF_INET, &ss);
  base::UniqueFD fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(dialError(address, errno));
  const uint32_t span = kServicePortsBelow - kLowestServicePort;
  const uint32_t start = randombytes_uniform(span);
  for (uint32_t i = 0; i < span; i++) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<uint16_t>(kLowestServicePort + (start + i) % span));
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) break;
    if (errno != EADDRINUSE) break;  // not allowed here: any port will do
  }
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(dialError(address, errno));
    base::WakePipe wake;
    if (auto err = wake.Open()) return std::unexpected(base::Wrap(err, "dial tcp " + address));
    pollfd p[2] = {{fd.Get(), POLLOUT, 0}, {wake.Get(), POLLIN, 0}};
    {
      auto hook = ctx.OnCancel([&wake] { wake.Raise(); });
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
    }
    if (ctx.Done() || p[0].revents == 0) {
      return std::unexpected(base::Wrap(ctx.Err(), "dial tcp " + address));
    }
    int so_error = 0;
    socklen_t n = sizeof so_error;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &so_error, &n) != 0) so_error = errno;
    if (so_error != 0) return std::unexpected(dialError(address, so_error));
  }
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(dialError(address, errno));
  }
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}


void keepAlive(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
  int idle = 15, interval = 5, count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
#ifdef TCP_USER_TIMEOUT
  unsigned int unacked_ms = 30000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked_ms, sizeof unacked_ms);
#endif
}

void RemoteDesk::endViews(const std::string& why) {
  std::lock_guard lock(rmMu);
  for (auto& [id, v] : views) {
    if (v.why.empty()) v.why = why;
    v.stop();
  }
}

base::Result<RemoteDesk::View> RemoteDesk::OpenView(const base::Context& parent,
                                                    uint32_t node_id, int64_t session_id) {
  // The daemon's end ends the opening too.
  auto [ctx, cancel] = base::WithCancel(parent);
  base::CancelHook on_stop = d_.ctx_.OnCancel([cancel = cancel] { cancel(); });
  bool ready;
  std::vector<control::Node> peers;
  {
    std::lock_guard lock(d_.mu_);
    ready = d_.st_ && d_.eng_;
    peers = d_.peers_;
  }
  if (!ready) return std::unexpected(base::NewError("connect the network first"));
  std::string address;
  std::shared_ptr<outSession> out;
  if (session_id != 0) {
    std::lock_guard lock(rmMu);
    auto it = outs.find(session_id);
    if (it == outs.end()) {
      return std::unexpected(base::NewError("that session has ended: connect again"));
    }
    out = it->second;
    address = out->sess.Peer.IP;
    out->conns++;
    out->used = true;
  } else {
    auto p = std::find_if(peers.begin(), peers.end(),
                          [&](const control::Node& n) { return n.ID == node_id; });
    if (p == peers.end()) {
      return std::unexpected(base::NewError("that device is not on your network"));
    }
    if (!p->RemoteCtl) {
      return std::unexpected(base::NewError(
          p->Name +
          " does not allow remote control: open VELDOR Vrin there and switch on \"Let other "
          "devices control this PC\" under Remote Desktop"));
    }
    if (!base::ParseAddr(p->IP)) {
      return std::unexpected(base::NewError("that device has no Vrin address yet"));
    }
    address = p->IP;
  }
  auto conn = dialRetry(ctx, address, out);
  if (conn) return View{std::move(*conn), out};
  if (out) closeView(out);
  if (!out || !out->sess.Guest) return std::unexpected(conn.error());
  return std::unexpected(base::NewError(
      "could not reach that PC directly. VELDOR Vrin connects PCs straight to each other and "
      "does not pass Remote Desktop through its servers, so this does not work when both "
      "networks block it (some company and mobile networks do). Try again from another "
      "network"));
}

base::Result<base::UniqueFD> RemoteDesk::dialRetry(const base::Context& ctx,
                                                   const std::string& address,
                                                   const std::shared_ptr<outSession>& out) {
  std::string hostport = base::JoinHostPort(address, kViewerPort);
  for (;;) {
    if (out) {
      std::lock_guard lock(rmMu);
      if (out->ended) return std::unexpected(base::NewError("the session ended"));
    }
    auto [try_ctx, cancel] = base::WithTimeout(ctx, kDialTry);
    base::Error err;
    const DialFunc& dial = d_.cfg_.VrinServiceDial ? d_.cfg_.VrinServiceDial : d_.cfg_.VrinDial;
    if (dial) {
      auto fd = dial(try_ctx, hostport);
      if (fd) return std::move(*fd);
      err = fd.error();
    } else {
      auto fd = dialFromServicePort(try_ctx, hostport);
      if (fd) return std::move(*fd);
      err = fd.error();
    }
    cancel();
    if (d_.clock().WaitFor(ctx, kDialPause) == base::WaitResult::Canceled) {
      return std::unexpected(err);
    }
  }
}

void RemoteDesk::closeView(const std::shared_ptr<outSession>& out) {
  bool last;
  {
    std::lock_guard lock(rmMu);
    last = --out->conns <= 0;
  }
  if (last) endOut(out, "");
}

void RemoteDesk::ViewBridge(ViewerStream& viewer, base::UniqueFD peer,
                            std::shared_ptr<outSession> out) {
  viewing++;
  const int pfd = peer.Get();
  keepAlive(pfd);
  remote::SocketStream ps(pfd);
  // Whole messages only, from whichever task writes: the viewer's own and
  // the PIN answered for it share the peer's writer.
  remote::Writer to_peer(ps);
  remote::Writer to_viewer(viewer);
  firstEnd ended;
  std::vector<std::thread> tasks;
  // This PC's going down ends the view; the viewer is told why.
  auto [stop, stop_view] = base::WithCancel(base::Context::Background());
  uint64_t me;
  {
    std::lock_guard lock(rmMu);
    me = next_view++;
    views[me] = ownView{stop_view, ""};
  }
  base::CancelHook on_stop = stop.OnCancel([&] { ended.Signal(); });
  // Where the copy of the peer's bytes stands in its messages: an end
  // message goes to the viewer only between two of them.
  size_t header = 0;       // bytes of the current message's header seen
  uint64_t body_left = 0;  // bytes of its payload still to come
  uint8_t len_bytes[4]{};
  // The type of the peer's last message passed on (0: none yet), and
  // whether the peer's stream ended or failed: a peer that goes without an
  // end message leaves the viewer one all the same.
  uint8_t last_type = 0;
  std::atomic<bool> peer_gone{false};
  auto track = [&](std::string_view data) {
    while (!data.empty()) {
      if (body_left > 0) {
        size_t n = std::min<uint64_t>(body_left, data.size());
        body_left -= n;
        data.remove_prefix(n);
        continue;
      }
      if (header == 0) last_type = static_cast<uint8_t>(data[0]);
      if (header > 0) len_bytes[header - 1] = static_cast<uint8_t>(data[0]);
      data.remove_prefix(1);
      if (++header == 5) {
        body_left = uint64_t(len_bytes[0]) | uint64_t(len_bytes[1]) << 8 |
                    uint64_t(len_bytes[2]) << 16 | uint64_t(len_bytes[3]) << 24;
        header = 0;
      }
    }
  };

  // A viewer's message over the viewer limit ends the bridge before any of
  // it is read.
  tasks.emplace_back([&] {
    for (;;) {
      auto m = remote::ReadLimit(viewer, remote::kMaxViewerPayload);
      if (!m || to_peer.Write(m->type, m->payload)) break;
    }
    ended.Signal();
  });
  if (!out) {
    tasks.emplace_back([&] {
      char buf[64 << 10];
      for (;;) {
        auto n = ps.Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
        if (!n || *n == 0) {
          peer_gone = true;
          break;
        }
        track(std::string_view(buf, *n));
        if (viewer.Write(std::string_view(buf, *n))) break;
      }
      ended.Signal();
    });
  } else {
    tasks.emplace_back([&] {
      for (;;) {
        auto m = remote::Read(ps);
        if (!m) {
          peer_gone = true;
          break;
        }
        if (m->type == remote::kPINPrompt) {
          // The other side makes a new PIN when it admits a viewer, so the
          // typed PIN is answered once per session; a later prompt is the
          // viewer's to answer.
          std::string pin;
          {
            std::lock_guard lock(rmMu);
            if (!out->pin_answered && !out->pin.empty()) {
              out->pin_answered = true;
              pin = out->pin;
            }
          }
          if (!pin.empty()) {
            if (to_peer.Write(remote::kPINAnswer, remote::Encode(pin))) break;
            continue;
          }
        }
        last_type = m->type;
        if (to_viewer.Write(m->type, m->payload)) break;
      }
      ended.Signal();
    });
    tasks.emplace_back([&] {
      base::CancelHook hook = out->stop.OnCancel([&] { ended.Signal(); });
      ended.Wait();
      hook.Release();
      if (!out->stop.Done()) return;
      std::string why;
      {
        std::lock_guard lock(rmMu);
        why = out->why;
      }
      (void)to_viewer.Write(remote::kEnd, remote::Encode(why.empty() ? "the session ended" : why));
    });
  }
  ended.Wait();
  // Read before the peer connection is shut down below, which ends its
  // copy too.
  const bool peer_first = peer_gone;
  on_stop.Release();
  bool told = false;
  if (out) {
    // The stop task tells the viewer why before anything closes.
    tasks.back().join();
    tasks.pop_back();
    told = out->stop.Done();
  }
  std::string why;
  {
    std::lock_guard lock(rmMu);
    why = views[me].why;
    views.erase(me);
  }
  if (out) closeView(out);
  ::shutdown(pfd, SHUT_RDWR);
  // A peer that went first has nothing more to copy; otherwise only a
  // reason to tell waits for the copy (which may be writing to a viewer that
  // stopped reading) before the viewer closes.
  if (!told && (!why.empty() || peer_first)) {
    // The copy from the peer has stopped before the viewer hears why.
    tasks[1].join();
    if (why.empty() && last_type != remote::kEnd) why = kPeerLost;
    if (!why.empty() && header == 0 && body_left == 0) {
      (void)to_viewer.Write(remote::kEnd, remote::Encode(why));
    }
  }
  viewer.Close();
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
  viewing--;
}

}  // namespace zarkel::client
