// What the macOS network tools print (networksetup's service list and DNS
// servers, route get), read by each of their readers.
#include "fuzz/fuzz.h"
#include "internal/netcfg/darwin_output.h"

using namespace zarkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  for (const auto& service : netcfg::ParseNetworkServices(text)) {
    // A service name goes into networksetup's arguments and the DNS backup.
    if (service.empty() || service.front() == '*' || service.find('\n') != std::string::npos) {
      __builtin_trap();
    }
  }
  for (const auto& server : netcfg::ParseDNSServers(text)) {
    if (!base::ParseAddr(server)) __builtin_trap();
  }
  netcfg::RouteGetAnswer got = netcfg::ParseRouteGetAnswer(text);
  if (got.ifname.find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
