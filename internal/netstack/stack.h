// The lwIP stack behind netstack::Stack: one interface of the process's
// lwIP instance, a loop thread that feeds it and bridges its connections to
// socket pairs, and (promiscuous) the per-flow address translation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/sockpeer.h"
#include "internal/netstack/lwip_core.h"
#include "internal/netstack/netstack.h"
#include "internal/netstack/packet.h"
#include "internal/netstack/platform.h"

extern "C" {
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
}

namespace zarkel::netstack {

class LwipStack;

// What a descriptor watched by the loop belongs to.
struct Watch {
  enum Kind { kWake, kConn, kUDP } kind;
};

struct DialWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Error err;
};

struct TCPFlow;

// One TCP connection of lwIP bridged to a stream socket. Touched only with
// the core lock held.
struct Conn : Watch {
  LwipStack* stack = nullptr;
  tcp_pcb* pcb = nullptr;      // null once lwIP has let go of it
  base::UniqueFD fd;           // the bridge's end, non-blocking
  std::deque<pbuf*> pending;   // received from the peer, not yet written to fd
  size_t pending_off = 0;      // bytes of pending.front() already written
  std::vector<uint8_t> carry;  // read from fd, not yet taken by tcp_write
  bool readable = false;       // fd may have data (edge-triggered)
  bool writable = false;       // fd may take data
  bool fd_eof = false;         // the socket side finished sending
  bool fin_sent = false;       // ...and lwIP has queued our FIN
  bool peer_fin = false;       // the peer finished sending
  bool shut_wr = false;        // ...and the socket side has been told
  bool dead = false;
  bool dirty = false;
  std::shared_ptr<DialWait> dial;  // while a dial waits for the handshake
  TCPFlow* flow = nullptr;         // promiscuous: the flow this terminates
  base::PeerRecord peer;           // accepted: the caller, for base::RemoteAddr
};

struct ListenState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::UniqueFD> ready;
  bool closed = false;
  tcp_pcb* pcb = nullptr;  // core lock
  std::string addr;
};

using FlowKey = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;  // src, sport, dst, dport

// A promiscuous TCP flow: the peer's connection request to an outside
// address, terminated in lwIP on the stack's address and a port of its own.
struct TCPFlow {
  enum State { kDialing, kListening };
  FlowKey key;
  Flow flow;
  uint16_t port = 0;  // host order
  State state = kDialing;
  pbuf* syn = nullptr;  // the held connection request (untranslated)
  base::UniqueFD outside;
  tcp_pcb* listen = nullptr;
  Conn* conn = nullptr;
  bool ended = false;       // its connection is over; kept while lwIP may still send
  bool holds_port = false;  // no other flow may take `port` while it dials or listens
  std::chrono::steady_clock::time_point deadline;
};

struct UDPFlow : Watch {
  FlowKey key;
  base::UniqueFD fd;  // the stack's end, non-blocking
  bool dead = false;
};

class LwipStack final : public Stack, public std::enable_shared_from_this<LwipStack> {
 public:
  static base::Result<std::shared_ptr<LwipStack>> Create(Options opts);
  ~LwipStack() override;

  void Inject(std::span<const uint8_t> packet) override;
  void SetOutput(std::function<void(std::span<const uint8_t>)> out) override;
  base::Result<std::unique_ptr<base::Listener>> ListenTCP(std::string_view address) override;
  base::Result<base::UniqueFD> DialTCP(const base::Context& ctx, std::string_view address,
                                       SourcePort from = SourcePort::kAny) override;
  void Close() override;

  // Core lock held for all of the following.
  err_t Output(pbuf* p);
  void CloseListener(const std::shared_ptr<ListenState>& st);

  // bridge.cpp
  Conn* AddConn(tcp_pcb* pcb, base::UniqueFD fd);
  // Moves data both ways as far as buffers allow; true when it had to
  // abort the connection (an lwIP callback must then return ERR_ABRT).
  bool Pump(Conn* c);
  // Ends the connection; abort sends the peer a reset.
  void Finish(Conn* c, bool abort);
  void MarkDirty(Conn* c);
  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err);

 private:
  explicit LwipStack(Options opts);
  base::Error Start();
  void Loop();
  void HandleInbound(pbuf* p);
  void InputToLwip(pbuf* p);
  void ProcessDirty();
  void Sweep();
  void Send(std::span<const uint8_t> packet);  // core lock held
  // Runs fn on a handler thread; false when no thread can be made.
  bool Spawn(std::function<void()> fn);
  void JoinWorkers(bool all);

  // flows.cpp
  void HandleTCPFlow(pbuf* p, const IPv4View& v);
  void HandleUDPFlow(pbuf* p, const IPv4View& v);
  void CompleteTCPFlow(FlowKey key, base::Result<base::UniqueFD> outside);
  // Rewrites what lwIP sends for a promiscuous flow; false when it is none.
  bool TranslateOutbound(std::span<uint8_t> packet, const IPv4View& v);
  void UDPReadable(UDPFlow* f);
  void RemoveTCPFlow(TCPFlow* f);
  void RemoveUDPFlow(UDPFlow* f);
  // A port for a flow of the peer src:sport (network order), or 0.
  uint16_t AllocPort(uint32_t src, uint16_t sport);
  void CloseFlowListener(TCPFlow* f);
  // Ends what lwIP still holds of an ended flow (TIME_WAIT, a last FIN).
  void AbortLeftovers(const TCPFlow* f);
  // Lets go at once of the flows' connections that entered TIME_WAIT since
  // the last call, without a reset.
  void EndFlowTimeWaits();
  static err_t OnFlowAccept(void* arg, tcp_pcb* pcb, err_t err);

  const Options opts_;
  uint32_t own_ = 0;    // the stack's address (network order)
  ip4_addr_t inner_{};  // what lwIP knows it as: unique in the process
  netif netif_{};
  bool netif_added_ = false;

  std::atomic<bool> closed_{false};
  std::mutex close_mu_;  // serialises Close

  // Input queue, filled by Inject from any thread.
  std::mutex in_mu_;
  std::deque<pbuf*> in_;
  bool in_closed_ = false;

  std::unique_ptr<Poller> poller_;
  base::WakePipe wake_;
  Watch wake_watch_{Watch::kWake};
  std::atomic<bool> stopping_{false};
  std::jthread loop_;
  std::atomic<std::thread::id> loop_id_{};

  // Core lock held for everything below.
  std::function<void(std::span<const uint8_t>)> out_;
  std::vector<uint8_t> out_buf_;
  std::vector<uint8_t> read_buf_;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  std::vector<Conn*> dirty_;
  std::vector<std::unique_ptr<Conn>> graveyard_;
  std::unordered_set<std::shared_ptr<ListenState>> listeners_;
  std::map<FlowKey, std::unique_ptr<TCPFlow>> tcp_flows_;
  // By port and peer (address and port, network order): lwIP tells
  // connections apart by both, so a port serves many flows at once, one
  // listener at a time.
  std::map<std::tuple<uint16_t, uint32_t, uint16_t>, TCPFlow*> flow_ports_;
  std::unordered_set<uint16_t> held_ports_;
  std::vector<TCPFlow*> flow_dirty_;  // accepted: their listeners close
  // The head of lwIP's TIME_WAIT list as EndFlowTimeWaits left it (compared,
  // never followed: lwIP may have freed it).
  const tcp_pcb* time_wait_seen_ = nullptr;
  std::map<FlowKey, std::unique_ptr<UDPFlow>> udp_flows_;
  std::vector<std::unique_ptr<UDPFlow>> udp_graveyard_;
  size_t dialing_ = 0;
  uint16_t next_port_ = 0;
  uint16_t next_ip_id_ = 1;

  // Handler threads.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_mu_;
  std::vector<Worker> workers_;
};

}  // namespace zarkel::netstack
