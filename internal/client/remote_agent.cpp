// The screen agent behind an admitted viewer: opening it (the tray's agent
// on its loopback port, or the sign-in screen's hook) and relaying the
// messages between it and the viewer.
#include <sys/socket.h>

#include "internal/base/net.h"
#include "internal/client/daemon.h"
#include "internal/client/remote_desk.h"

namespace zarkel::client {

namespace {

// Bounds only the connection to the tray agent's loopback port; the wait for the agent's first
// message has its own, longer limit below.
constexpr base::Duration kAgentDial = std::chrono::seconds(5);
constexpr base::Duration kAgentHello = std::chrono::seconds(20);

}  // namespace

// The members are built in the order the struct declares them: the stream borrows the descriptor
// that fd owns, and w writes through that stream, so fd has to stay first.
agentConn::agentConn(base::UniqueFD f) : fd(std::move(f)), stream(fd.Get()), w(stream) {}

agentConn::~agentConn() = default;

void agentConn::Shutdown() { ::shutdown(fd.Get(), SHUT_RDWR); }

// admit: the label goes first, then the agent's first message says whether
// it shows the screen (hello) or why not (anything else).
base::Result<RemoteDesk::Agent> admitAgent(base::Result<base::UniqueFD> opened,
                                           const std::string& label, const base::Context& parent,
                                           base::Clock& clock) {
  // A failed open passes straight through, so callers can hand over the result of opening
  // unchecked.
  if (!opened) return std::unexpected(opened.error());
  base::UniqueFD conn = std::move(*opened);
  remote::SocketStream s(conn.Get());
  remote::Writer w(s);
  if (auto err = w.Write(remote::kViewerLabel, remote::Encode(label))) {
    return std::unexpected(err);
  }
  int fd = conn.Get();
  std::optional<remote::Message> got;
  base::Error failed;
  bool timed_out;
  {
    // Covers the wait for the first message only. If the agent stays silent for 20 seconds, the
    // context ends, the hook shuts the socket down, the blocked read fails and passed() is true.
    clockLimit limit(clock, parent, kAgentHello);
    base::CancelHook hook = limit.ctx().OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
    auto first = remote::Read(s);
    // Released as soon as the read is over, so that a later end of the parent does not shut down a
    // connection already handed to the caller.
    hook.Release();
    timed_out = limit.passed();
    if (first) {
      got = std::move(*first);
    } else {
      failed = first.error();
    }
  }
  // Checked before the message itself: once the limit has passed, the hook may have shut the
  // socket down, so even a hello that just made it is refused.
  if (timed_out) {
    return std::unexpected(base::NewError("the screen agent did not answer"));
  }
  if (!got) return std::unexpected(base::Errorf("the screen agent stopped: {}", failed));
  // The hello has already been taken off the stream, so its payload travels with the connection
  // for the caller to pass on.
  if (got->type == remote::kHello) {
    return RemoteDesk::Agent{std::move(conn), std::move(got->payload)};
  }
  auto text = remote::DecodeText(got->payload);
  if (!text || text->empty()) {
    return std::unexpected(base::NewError("the screen agent did not start a session"));
  }
  return std::unexpected(base::NewError(*text));
}

// Tries the configured hook first and falls back to the tray's agent. A hook failure is logged and
// kept, and is returned only if no fresh tray agent is registered.
base::Result<RemoteDesk::Agent> RemoteDesk::openAgent(const std::string& label) {
  std::string device;
  {
    std::lock_guard lock(d_.mu_);
    if (d_.st_) device = d_.st_->DeviceName;
  }
  base::Error hook_err;
  if (d_.cfg_.RemoteAgent) {
    auto agent = admitAgent(d_.cfg_.RemoteAgent(device), label, d_.ctx_, d_.clock());
    if (agent) return agent;
    hook_err = agent.error();
    d_.cfg_.logf("remote desktop: sign-in screen agent: {}", hook_err);
  }
  int port;
  std::array<uint8_t, 16> token;
  uid_t uid;
  {
    // Copied in one go so that port, token and uid belong to the same registration, and so that
    // the lock is free again before the dial.
    std::lock_guard lock(rmMu);
    port = rmPort;
    token = rmToken;
    uid = rmUID;
  }
  if (trayFresh()) {
    auto open = [&]() -> base::Result<base::UniqueFD> {
      // The port came from an administrator's registration: only a socket
      // that administrator listens on gets the viewer.
      auto owner = loopbackListenerUID(static_cast<uint16_t>(port));
      if (!owner || *owner != uid) {
        return std::unexpected(base::NewError("this PC's screen sharing is not responding"));
      }
      auto [ctx, cancel] = base::WithTimeout(d_.ctx_, kAgentDial);
      auto fd = base::DialTCP(ctx, fmt::format("127.0.0.1:{}", port));
      if (!fd) return std::unexpected(base::NewError("this PC's screen sharing is not responding"));
      base::UniqueFD conn(*fd);
      remote::SocketStream s(conn.Get());
      // The token goes out as 16 raw bytes, not as a framed message, and ahead of the label that
      // admitAgent writes.
      if (auto err = s.Write(std::string_view(reinterpret_cast<const char*>(token.data()),
                                              token.size()))) {
        return std::unexpected(err);
      }
      return conn;
    };
    return admitAgent(open(), label, d_.ctx_, d_.clock());
  }
  // Without an error here no hook is configured, because a hook that succeeded has already
  // returned its agent.
  if (!hook_err) {
    return std::unexpected(base::NewError("nobody is signed in at this PC to share its screen"));
  }
  return std::unexpected(base::Errorf("this PC could not share its screen: {}", hook_err));
}

base::Error RemoteDesk::pressSAS(const std::string& name) {
  if (!d_.cfg_.SendSAS) {
    return base::NewError(
        "only VELDOR Vrin running as the Windows service can press it, and here it is not");
  }
  auto changed = d_.cfg_.SendSAS();
  if (!changed) {
    d_.cfg_.logf("remote desktop: Ctrl+Alt+Del for {}: {}", name, changed.error());
    return changed.error();
  }
  // A true result means the call also had to change the policy, which gets a log line of its own.
  if (*changed) {
    d_.cfg_.logf(
        "remote desktop: allowed services to press Ctrl+Alt+Del (policy SoftwareSASGeneration)");
  }
  d_.cfg_.logf("remote desktop: {} pressed Ctrl+Alt+Del", name);
  return {};
}

// Returns false, with the agent shut down, once the slot is closed. The view size is copied under
// the lock but written outside it, so a slow agent does not block the slot's other users; a failed
// replay still counts as set.
bool agentSlot::set(std::shared_ptr<agentConn> agent) {
  std::string view;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      agent->Shutdown();
      return false;
    }
    a_ = agent;
    gen_++;
    view = view_;
  }
  if (!view.empty()) (void)agent->w.Write(remote::kViewSize, view);
  return true;
}

std::pair<std::shared_ptr<agentConn>, uint64_t> agentSlot::get() {
  std::lock_guard lock(mu_);
  return {a_, gen_};
}

bool agentSlot::ended() {
  std::lock_guard lock(mu_);
  return closed_;
}

// A view size is remembered even with no agent in place, ready for the next set. The local shared
// pointer keeps the descriptor open during the unlocked write, even if the agent is dropped
// meanwhile.
bool agentSlot::write(uint8_t type, std::string_view payload) {
  std::shared_ptr<agentConn> a;
  {
    std::lock_guard lock(mu_);
    if (type == remote::kViewSize) view_ = std::string(payload);
    a = a_;
  }
  return a && !a->w.Write(type, payload);
}

void agentSlot::drop(const std::shared_ptr<agentConn>& agent, uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    // A follower may finish after its agent was replaced: if it holds generation 3 and the slot is
    // at 4, the newer agent stays and only the old one is shut down.
    if (gen_ == gen && a_ == agent) a_.reset();
  }
  agent->Shutdown();
}

void agentSlot::close() {
  std::shared_ptr<agentConn> a;
  {
    std::lock_guard lock(mu_);
    // Closing and taking the agent share one critical section: a concurrent set either put its
    // agent in before, and it is shut down here, or finds the slot closed.
    closed_ = true;
    a = std::move(a_);
  }
  if (a) a->Shutdown();
}

void RemoteDesk::relayViewer(remote::ByteReader& viewer, agentSlot& slot, remote::Writer& to_viewer,
                             const std::string& name) {
  for (;;) {
    auto m = remote::ReadLimit(viewer, remote::kMaxViewerPayload);
    if (!m) return;
    if (m->type == remote::kCtrlAltDel) {
      // Handled here and not forwarded to the agent. A failed press costs the viewer only a
      // notice, and the relay goes on.
      if (auto err = pressSAS(name)) {
        if (to_viewer.Write(remote::kNotice,
                            remote::Encode("Ctrl+Alt+Del was not pressed: " + err.Message()))) {
          return;
        }
      }
      continue;
    }
    // With an agent in place the ping is the agent's to answer. When none takes it, the reply
    // comes from here; other undelivered messages are dropped.
    if (!slot.write(m->type, m->payload) && m->type == remote::kPing) {
      if (to_viewer.Write(remote::kPong)) return;
    }
  }
}

void RemoteDesk::followAgent(agentSlot& slot, remote::Writer& to_viewer) {
  auto [agent, gen] = slot.get();
  if (!agent) return;
  std::optional<std::string> end;
  base::Error failed;
  for (;;) {
    auto m = remote::Read(agent->stream);
    if (!m) {
      failed = m.error();
      break;
    }
    // The agent's end message waits for the end of its stream: what it
    // still sends after it reaches the viewer first.
    if (m->type == remote::kEnd) {
      // A second end message would replace the first.
      end = std::move(m->payload);
      continue;
    }
    // When the viewer stops taking messages, failed stays empty, so no stop reason is made up
    // below.
    if (to_viewer.Write(m->type, m->payload)) break;
  }
  // Whether the bridge was closing already: then the agent was shut down
  // on purpose, and the viewer has gone or heard why.
  const bool closing = slot.ended();
  slot.drop(agent, gen);
  if (end) {
    (void)to_viewer.Write(remote::kEnd, *end);
  } else if (failed && !closing) {
    // An agent that goes without an end message still ends the view with
    // a reason.
    (void)to_viewer.Write(
        remote::kEnd,
        remote::Encode(base::Errorf("the screen agent stopped: {}", failed).Message()));
  }
}

}  // namespace zarkel::client
