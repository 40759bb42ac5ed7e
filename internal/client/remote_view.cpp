// This PC viewing another: opening the other PC's viewer port and the
// bridge between the app page's viewer and that connection.
#include <sys/socket.h>

#include <thread>

#include "internal/base/net.h"
#include "internal/client/daemon.h"
#include "internal/client/remote_desk.h"

namespace zarkel::client {

namespace {

constexpr base::Duration kDialTry = std::chrono::seconds(5);
constexpr base::Duration kDialPause = std::chrono::milliseconds(500);

}  // namespace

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
    if (d_.cfg_.VrinDial) {
      auto fd = d_.cfg_.VrinDial(try_ctx, hostport);
      if (fd) return std::move(*fd);
      err = fd.error();
    } else {
      auto fd = base::DialTCP(try_ctx, hostport);
      if (fd) return base::UniqueFD(*fd);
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
  remote::SocketStream ps(pfd);
  // Whole messages only, from whichever task writes: the viewer's own and
  // the PIN answered for it share the peer's writer.
  remote::Writer to_peer(ps);
  remote::Writer to_viewer(viewer);
  firstEnd ended;
  std::vector<std::thread> tasks;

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
        if (!n || *n == 0 || viewer.Write(std::string_view(buf, *n))) break;
      }
      ended.Signal();
    });
  } else {
    tasks.emplace_back([&] {
      for (;;) {
        auto m = remote::Read(ps);
        if (!m) break;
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
  if (out) {
    // The stop task tells the viewer why before anything closes.
    tasks.back().join();
    tasks.pop_back();
    closeView(out);
  }
  ::shutdown(pfd, SHUT_RDWR);
  viewer.Close();
  for (auto& t : tasks) t.join();
  viewing--;
}

}  // namespace zarkel::client
