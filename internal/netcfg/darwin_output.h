// What the macOS network tools print, taken apart. Each reader takes any
// text: an answer it does not recognise gives nothing rather than an error,
// and the caller decides what nothing means.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/netaddr.h"

namespace zarkel::netcfg {

// `networksetup -listallnetworkservices`: the enabled services in order.
// The first line is the tool's notice, never a service; a disabled service
// starts with '*'.
std::vector<std::string> ParseNetworkServices(std::string_view out);

// `networksetup -getdnsservers SERVICE`: the addresses it lists. Without
// servers the tool prints a sentence instead, which gives none.
std::vector<std::string> ParseDNSServers(std::string_view out);

// `route -n get ADDR`: lines such as "   gateway: 192.168.1.1" and
// "  interface: en0", the last usable one of each kind winning. A
// link-layer gateway ("link#4") means the address is on the link itself
// and leaves the gateway invalid; no interface leaves ifname empty.
struct RouteGetAnswer {
  base::Addr gateway;
  std::string ifname;
};
RouteGetAnswer ParseRouteGetAnswer(std::string_view out);

}  // namespace zarkel::netcfg
