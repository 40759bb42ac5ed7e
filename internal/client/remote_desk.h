// Remote desktop on the service's side: the settings and the PIN, the tray
// agent's registration, outgoing sessions with their heartbeats, the viewer
// listener with its admission, the bridges to the screen agent and the view
// bridge of this PC's own viewer. Everything here lives in one RemoteDesk
// that the Daemon owns; its fields are guarded by rmMu, which is never held
// together with the daemon's mu_ nor across a network call.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/client/state.h"
#include "internal/client/status.h"
#include "internal/control/records.h"
#include "internal/remote/protocol.h"
#include "internal/remote/stream.h"

namespace zarkel::client {

class Daemon;
class Mux;

// Registers the remote-desktop routes of the local API.
void remoteRoutes(Mux& mux, Daemon& d);

// The viewer port on every device's private address.
inline constexpr uint16_t kViewerPort = 41823;
// Source ports below this one are bound only by privileged programs: a
// viewer connection from one comes from the viewing device's service, not
// from another local account there.
inline constexpr uint16_t kServicePortsBelow = 1024;

// Where a viewer connection comes from.
struct viewerSource {
  std::string address;   // the viewer's IP
  bool service = false;  // from a port below kServicePortsBelow
};

// Six decimal digits, uniformly drawn, zero-padded.
std::string makePIN();
// 16 random bytes as 32 lower-case hexadecimal characters.
std::string randomSalt();
// The first peer whose id is the device text read as a number, whose name
// equals it ignoring case, or whose private IP equals it exactly.
std::optional<control::Node> findPeer(const std::vector<control::Node>& peers,
                                      std::string_view device);
// "That PIN is not right. 2 more tries." for the prompts after a wrong PIN.
std::string retryPrompt(int left);

// Connects to "ip:port" (IPv4) from a port below kServicePortsBelow when
// this process may bind one, else from any port.
base::Result<base::UniqueFD> dialFromServicePort(const base::Context& ctx,
                                                 const std::string& address);

// Keeps a bridge's connection alive with TCP keep-alives, and ends it when
// the other side stops answering them or stops taking what is sent.
void keepAlive(int fd);

// The owner of the TCP socket listening on 127.0.0.1:port; none when no
// process holds one.
std::optional<uid_t> loopbackListenerUID(uint16_t port);

// An outgoing session of this PC. sess.Until, conns, used, ended, why and
// pin_answered change under rmMu; the rest is fixed at creation.
struct outSession {
  control::Session sess;
  std::string pin;
  int conns = 0;
  bool used = false;
  bool ended = false;
  bool pin_answered = false;  // the PIN went to the other side once
  std::string why;
  base::Time created;
  // Ended exactly once when the session ends: wakes the heartbeat loop and
  // the views' stop tasks.
  base::Context stop;
  base::CancelFunc close_stop;
};

// The viewing side of a view bridge: the app page's WebSocket. Close wakes
// a blocked read or write; calling it again does nothing more.
class ViewerStream : public remote::ByteReader, public remote::ByteWriter {
 public:
  virtual void Close() = 0;
};

// A viewer admitted to this PC, so that a change of the settings can cut it.
struct admittedViewer {
  std::string key;  // the public key of its unattended grant; empty otherwise
  int fd = -1;      // the viewer's connection (the bridge's, not closed here)
};

// The running viewer listener.
struct rmListener {
  base::CancelFunc cancel;
  std::mutex mu;  // guards active and done
  std::condition_variable cv;
  int64_t active = 0;
  bool done = false;
};

// A connection to a screen agent. Shutdown wakes a read on it; the
// descriptor closes with the last holder, so no write reaches a reused one.
struct agentConn {
  explicit agentConn(base::UniqueFD f);
  ~agentConn();
  void Shutdown();
  base::UniqueFD fd;
  remote::SocketStream stream;
  remote::Writer w;
};

// The agent behind one admitted viewer. The last view size the viewer sent
// is replayed to every agent put in; after close nothing can be put in.
class agentSlot {
 public:
  bool set(std::shared_ptr<agentConn> agent);
  std::pair<std::shared_ptr<agentConn>, uint64_t> get();
  bool ended();
  // True only when an agent took the whole message.
  bool write(uint8_t type, std::string_view payload);
  void drop(const std::shared_ptr<agentConn>& agent, uint64_t gen);
  void close();

 private:
  std::mutex mu_;
  std::shared_ptr<agentConn> a_;
  uint64_t gen_ = 0;
  std::string view_;
  bool closed_ = false;
};

// The end of the first of several tasks: Wait returns once any of them
// signalled; later signals change nothing.
class firstEnd {
 public:
  void Signal() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// A time limit on a clock (the daemon's, which tests replace): ctx() ends
// with ErrDeadlineExceeded once timeout has passed on it, or with parent.
class clockLimit {
 public:
  clockLimit(base::Clock& clock, const base::Context& parent, base::Duration timeout);
  ~clockLimit();
  clockLimit(const clockLimit&) = delete;
  clockLimit& operator=(const clockLimit&) = delete;
  const base::Context& ctx() const { return ctx_; }
  // The time ran out (rather than the parent ending).
  bool passed() const { return passed_.load(); }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> passed_{false};
  std::thread timer_;
};

// What the PIN check says.
// kGone: the viewer left before its try was checked; nothing was counted.
enum class PINCheck { kWrong = 0, kRight = 1, kTooMany = 2, kGone = 3 };

class RemoteDesk {
 public:
  explicit RemoteDesk(Daemon& d);
  RemoteDesk(const RemoteDesk&) = delete;
  RemoteDesk& operator=(const RemoteDesk&) = delete;

  // Settings and the PIN (remote.cpp).
  base::Error SetRemote(bool enabled);
  void NewRemotePIN();
  base::Error SetUnattended(std::string_view device, bool enabled);
  base::Error RegisterAgent(int port, std::string_view token, uid_t uid);
  control::PINProof pinProof();
  RemoteStatus remoteStatus(const std::optional<State>& st);
  bool trayFresh();
  // Checks a typed PIN for the viewer at `source` (its address): every
  // source has one budget of tries, and after a wrong PIN its next one is
  // checked only after a wait that doubles with each wrong PIN.
  PINCheck checkPIN(const base::Context& ctx, std::string_view typed, const std::string& source);
  // Ends the admitted viewers: all of them (key empty and all true) or
  // those admitted with the grant of key.
  void cutViewers(const std::string& key, bool all);
  bool busy();

  // Sessions (remote_sessions.cpp).
  base::Result<control::Session> ConnectRemote(const base::Context& ctx, std::string_view vrin_id,
                                               std::string_view pin);
  std::shared_ptr<outSession> addOut(std::string pin, const control::Session& sess);
  void beatLoop(std::shared_ptr<outSession> out);
  void endOut(const std::shared_ptr<outSession>& out, const std::string& reason);
  void endAllOut();
  std::vector<control::Session> mergeSessions(std::vector<control::Session> sessions);
  std::optional<control::Session> guestViewer(const std::string& address);
  std::vector<SessionStatus> sessionStatus();

  // This PC's views of other PCs (remote_view.cpp).
  struct View {
    base::UniqueFD conn;
    std::shared_ptr<outSession> out;  // null for a device of the network
  };
  base::Result<View> OpenView(const base::Context& ctx, uint32_t node_id, int64_t session_id);
  base::Result<base::UniqueFD> dialRetry(const base::Context& ctx, const std::string& address,
                                         const std::shared_ptr<outSession>& out);
  void closeView(const std::shared_ptr<outSession>& out);
  void ViewBridge(ViewerStream& viewer, base::UniqueFD peer, std::shared_ptr<outSession> out);
  // Ends this PC's own views, telling each viewer why.
  void endViews(const std::string& why);
  std::atomic<int32_t> viewing{0};

  // The viewer listener and admission (remote_viewer.cpp).
  void startRemote(const std::string& address);
  void stopRemote();
  // Who a viewer is: a device of the network or a guest, and whether it
  // holds an unattended grant (only a connection from the viewing device's
  // service can).
  struct viewerIdentity {
    control::Node node;
    bool found = false;  // a device of the network
    std::optional<control::Session> guest;
    bool remote_on = false;
    bool granted = false;
  };
  viewerIdentity identify(const viewerSource& from);
  // One viewer connection, until it ends; closes conn. `counted`: the
  // listener took an unadmitted slot for it. Runs on a task of its own.
  void bridge(base::UniqueFD conn, const viewerSource& from, bool counted);
  bool askPIN(int fd, remote::Writer& w, const std::string& label, const std::string& source);
  // Every second until stop: the reason to cut the viewer at address
  // (with its guest session's id, or 0): it left the network, or its
  // session went or ran out. Empty when stopped.
  std::string watchViewer(const std::string& address, int64_t session, const base::Context& stop);

  // The agent (remote_agent.cpp).
  struct Agent {
    base::UniqueFD conn;
    std::string hello;
  };
  base::Result<Agent> openAgent(const std::string& label);
  base::Error pressSAS(const std::string& name);
  void relayViewer(remote::ByteReader& viewer, agentSlot& slot, remote::Writer& to_viewer,
                   const std::string& name);
  // Relays the slot's agent to the viewer until either ends; the agent's
  // held-back end message goes out last.
  void followAgent(agentSlot& slot, remote::Writer& to_viewer);

  // Limits on viewers that have not been admitted yet: per source address
  // and in all. Further connections are closed unanswered.
  static constexpr int kUnadmittedPerSource = 4;
  static constexpr int kUnadmittedTotal = 32;

 private:
  friend class Daemon;
  friend class RemoteTest;

  void makePINLocked();
  // Keeps the viewer port from every other program while the network is
  // down (a socket bound to it on loopback's device), so that nobody else
  // listens there once it is up. System networks only.
  void holdViewerPort();
  void serve(const base::Context& ctx, std::shared_ptr<rmListener> ln, std::string address);
  bool takeSlot(const std::string& source);
  // Remote control is still on and, for a grant, the grant still stands.
  bool stillAllowed(const std::string& grant_key);
  void freeSlot(const std::string& source);

  Daemon& d_;

  std::mutex rmMu;
  // Guarded by rmMu.
  std::shared_ptr<rmListener> rmListen;
  base::UniqueFD rmHold;     // see holdViewerPort
  std::string rmListenErr;  // why the listener cannot listen; empty while it does
  int rmPort = 0;
  std::array<uint8_t, 16> rmToken{};
  uid_t rmUID = 0;  // the administrator whose call registered the agent
  base::Time rmAgentAt;
  std::string rmPIN;
  std::string rmSalt;
  int rmWrong = 0;
  std::map<int64_t, std::shared_ptr<outSession>> outs;
  struct Budget {
    int wrong = 0;
    base::MonoTime next{};
  };
  std::map<std::string, Budget> budgets;  // by viewer address
  std::map<std::string, int> unadmitted;  // by viewer address
  int unadmitted_all = 0;
  std::map<uint64_t, admittedViewer> admitted;
  uint64_t next_viewer = 0;
  struct ownView {
    base::CancelFunc stop;
    std::string why;
  };
  std::map<uint64_t, ownView> views;  // this PC's own views
  uint64_t next_view = 0;
};

}  // namespace zarkel::client
