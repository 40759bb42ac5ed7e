// Request bodies of the local API's routes, each in a well-formed request
// from an administrator on loopback. Input: one byte choosing the route,
// then the body.
#include <fmt/format.h>

#include "fuzz/fuzz.h"
#include "fuzz/local_rig.h"

using namespace zarkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr const char* kRoutes[] = {"POST /login", "POST /rename", "POST /logout",
                                            "POST /up",    "POST /down",   "GET /status"};
  fuzz::Input in(data, size);
  const char* route = kRoutes[in.Byte() % std::size(kRoutes)];
  std::string_view body = in.Rest();
  const std::string addr = fuzz::LocalAPI();
  std::string request = fmt::format(
      "{} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      route, addr, body.size());
  (void)fuzz::Exchange(addr, request + std::string(body));
  return 0;
}
