#include "internal/netstack/lwip_core.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

extern "C" {
#include <lwip/ip.h>
#include <lwip/ip4_addr.h>
#include <lwip/ip4_frag.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/timeouts.h>
}

namespace zarkel::netstack {
namespace {

// lwIP routes by destination only, so the interface of a stack cannot be a
// route: two stacks may hold the same address, and lwIP would deliver a
// packet for one of them to the other through its internal loopback. The
// stacks' interfaces are therefore never "link up" (routing skips them; every
// connection is bound to its interface), and the default route is this sink.
// What lwIP sends through it without a bound connection (a reset for a
// segment that matched nothing, an ICMP answer) is a reply to the packet
// being processed, so it goes out of the interface that packet came in on.
netif sink;

err_t SinkOutput(struct netif*, struct pbuf* p, const ip4_addr_t* dst) {
  struct netif* in = ip_current_input_netif();
  if (in == nullptr || in == &sink) return ERR_RTE;
  return in->output(in, p, dst);
}

err_t SinkInit(struct netif* n) {
  n->name[0] = 'z';
  n->name[1] = 's';
  n->output = SinkOutput;
  n->mtu = 1280;
  return ERR_OK;
}

// The timers. lwIP's thread would wake every 100 ms for its cyclic timers
// (IGMP, MLD, ARP, neighbour discovery...), which have nothing to do here:
// the stacks' interfaces have no link layer, no groups and no IPv6. Only TCP
// (while a connection or TIME_WAIT exists) and IPv4 reassembly (while a
// datagram may be incomplete) need them. So lwIP's thread, once started,
// runs this loop instead of its own: it calls lwIP's timers while they are
// needed and otherwise sleeps until a core lock holder wakes it. lwIP's
// message box is never read; nothing here posts to it (no netconn or socket
// API, no loopback: see the sink above).
struct Timers {
  std::mutex mu;
  std::condition_variable cv;
  bool wake = false;              // under mu
  std::atomic<bool> idle{false};  // the thread sleeps without a due time
  // Core lock: until when a datagram may wait for its fragments.
  std::chrono::steady_clock::time_point reassembly_until;
};

// Never destroyed: lwIP's thread waits on it until the process ends, also
// while exit runs the destructors of statics.
Timers& timers() {
  static Timers* t = new Timers;
  return *t;
}

// Even idle, the thread runs lwIP's timers now and then: lwIP compares
// times in 32-bit milliseconds, so nothing may stay overdue for weeks.
constexpr auto kIdleRound = std::chrono::minutes(10);

bool TimersNeeded() {
  return tcp_active_pcbs != nullptr || tcp_tw_pcbs != nullptr ||
         std::chrono::steady_clock::now() < timers().reassembly_until;
}

// lwIP calls this on its thread with the core lock held, once, at start.
void TimerLoop(void*) {
  Timers& t = timers();
  for (;;) {
    sys_check_timeouts();
    const bool needed = TimersNeeded();
    auto sleep = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleRound);
    if (needed) sleep = std::min(sleep, std::chrono::milliseconds(sys_timeouts_sleeptime()));
    t.idle.store(!needed);
    UNLOCK_TCPIP_CORE();
    {
      std::unique_lock lock(t.mu);
      t.cv.wait_for(lock, sleep, [&] { return t.wake; });
      t.wake = false;
    }
    LOCK_TCPIP_CORE();
  }
}

}  // namespace

void NoteFragment() {
  timers().reassembly_until = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(IP_TMR_INTERVAL) * (IP_REASS_MAXAGE + 1);
}

void WakeTimersIfNeeded() {
  Timers& t = timers();
  if (!t.idle.load(std::memory_order_relaxed) || !TimersNeeded()) return;
  t.idle.store(false);
  {
    std::lock_guard lock(t.mu);
    t.wake = true;
  }
  t.cv.notify_one();
}

void EnsureLwip() {
  static std::once_flag once;
  std::call_once(once, [] {
    tcpip_init(TimerLoop, nullptr);
    CoreLock lock;
    // A placeholder address: lwIP refuses a default route without one. No
    // packet is ever given to lwIP for it (stacks filter what they inject).
    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, 0, 0, 0, 1);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    netif_add(&sink, &addr, &mask, &gw, nullptr, SinkInit, ip_input);
    netif_set_default(&sink);
    netif_set_up(&sink);
    netif_set_link_up(&sink);
  });
}

size_t TimeWaitConnections() {
  EnsureLwip();
  CoreLock lock;
  size_t n = 0;
  for (const tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) n++;
  return n;
}

}  // namespace zarkel::netstack
