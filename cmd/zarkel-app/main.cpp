// zarkel-app: the app page in a window of its own, one per user.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/zarkel-app/app.h"
#include "cmd/zarkel-app/window.h"
#include "internal/base/flags.h"
#include "internal/base/instance.h"
#include "internal/base/net.h"
#include "internal/client/client.h"

using namespace zarkel;

int main(int argc, char** argv) {
  base::FlagSet flags("zarkel-app");
  std::string local_api;
  flags.String(&local_api, "local-api", std::string(app::kDefaultLocalAPI),
               "local service API address");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = flags.Parse(args);
  if (!parsed) {
    const auto* exit = base::As<base::FlagExit>(parsed.error());
    return exit ? exit->code : 2;
  }

  // The descriptor stays open (and locked) for the life of the process.
  auto lock = base::LockInstance(client::DefaultStateDir(), "window.lock");
  if (!lock) return 0;  // another window is open

  auto ctx = base::Context::Background();
  app::WaitForService(ctx, base::SystemClock(), [&](base::Duration timeout) {
    auto [dctx, cancel] = base::WithTimeout(ctx, timeout);
    auto fd = base::DialTCP(dctx, local_api);
    if (!fd) return false;
    ::close(*fd);
    return true;
  });

  const char* home = std::getenv("HOME");
  return app::RunWindow(local_api, home ? home : "");
}
