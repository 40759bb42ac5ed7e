// The state file as the service reads it at start: decoded, written and
// read again to the same State, its key taken, and a daemon made over it
// (not started) asked for its status.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "internal/base/json.h"
#include "internal/client/daemon.h"
#include "internal/client/state.h"

using namespace zarkel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::IsolateNetwork();  // a daemon dials nothing unstarted; in case it ever did
  int fd = ::memfd_create("state.json", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  auto st = client::readState("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!st) return 0;
  auto again = base::json::Decode<client::State>(base::json::EncodeIndent(*st));
  if (!again || !(*again == *st)) __builtin_trap();
  (void)st->EnsureKey();
  client::Config cfg;
  cfg.STUNServers = std::vector<std::string>{};
  cfg.SkipNetcfg = true;
  client::Daemon d(*st, cfg);
  (void)d.GetStatus();
  return 0;
}
