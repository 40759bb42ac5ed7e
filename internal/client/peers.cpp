// Comparing peer lists and finding the addresses peers are reached at.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"

namespace zarkel::client {
namespace {

// Same id, key and address: the engine would see the same peer.
bool sameNode(const control::Node& a, const control::Node& b) {
  return a.ID == b.ID && a.PublicKey == b.PublicKey && a.IP == b.IP;
}

// Every node of `now` is in `before` as the same peer (lengths checked by
// the caller).
bool allFound(const std::vector<control::Node>& before, const std::vector<control::Node>& now) {
  std::map<uint32_t, const control::Node*> by_id;
  for (const auto& n : before) by_id.emplace(n.ID, &n);
  for (const auto& n : now) {
    auto it = by_id.find(n.ID);
    if (it == by_id.end() || !sameNode(*it->second, n)) return false;
  }
  return true;
}

}  // namespace

base::Result<base::AddrPort> resolveUDP(std::string_view text) {
  if (auto ap = base::ParseAddrPort(text)) return ap->Unmap();
  auto hp = base::SplitHostPort(text);
  if (!hp) return std::unexpected(hp.error());
  const auto& [host, port] = *hp;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return std::unexpected(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  // IPv4 first, as the relay and STUN sockets are IPv4.
  std::optional<base::AddrPort> v4, any;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof(ss)));
    base::AddrPort a = base::FromSockaddr(ss).Unmap();
    if (!a.IsValid()) continue;
    a.port = port;
    if (a.addr.Is4() && !v4) v4 = a;
    if (!any) any = a;
  }
  ::freeaddrinfo(res);
  if (v4) return *v4;
  if (any) return *any;
  return std::unexpected(base::Errorf("lookup {}: no address", host));
}

bool candidatesChanged(const std::vector<control::Node>& before,
                       const std::vector<control::Node>& now) {
  std::map<uint32_t, std::string> old;
  for (const auto& n : before) old[n.ID] = base::Join(n.Endpoints, ",");
  for (const auto& n : now) {
    auto it = old.find(n.ID);
    std::string was = it == old.end() ? std::string() : it->second;
    if (base::Join(n.Endpoints, ",") != was) return true;
  }
  return false;
}

bool samePeers(const std::vector<control::Node>& before, const std::vector<control::Node>& now) {
  return before.size() == now.size() && allFound(before, now);
}

std::vector<control::Node> guests(const std::vector<control::Session>& sessions,
                                  const std::vector<control::Node>& nodes, base::Time now,
                                  std::string_view self_ip) {
  std::set<uint32_t> skip;
  std::map<std::string, int> taken;  // address -> devices claiming it
  for (const auto& n : nodes) {
    skip.insert(n.ID);
    taken[n.IP]++;
  }
  if (!self_ip.empty()) taken[std::string(self_ip)]++;
  std::vector<control::Node> out;
  for (const auto& s : sessions) {
    if (!s.Guest || now.After(s.Until)) continue;
    if (!skip.insert(s.Peer.ID).second) continue;
    out.push_back(s.Peer);
    taken[s.Peer.IP]++;
  }
  // A guest may not take over an address the network, this device or
  // another guest holds, nor the grants that go with it.
  std::erase_if(out, [&](const control::Node& g) { return !g.IP.empty() && taken[g.IP] > 1; });
  return out;
}

bool sameGuests(const std::vector<control::Node>& before, const std::vector<control::Node>& now) {
  return before.size() == now.size() && allFound(before, now);
}

}  // namespace zarkel::client
