#include "internal/netstack/lwip_core.h"

#include <mutex>

extern "C" {
#include <lwip/ip.h>
#include <lwip/ip4_addr.h>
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

}  // namespace

void EnsureLwip() {
  static std::once_flag once;
  std::call_once(once, [] {
    tcpip_init(nullptr, nullptr);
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

}  // namespace zarkel::netstack
