// zarkel-tray: the status item of the signed-in user's desktop.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zarkel-tray/gtk_desktop.h"
#include "cmd/zarkel-tray/system.h"
#include "cmd/zarkel-tray/tray.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/client/caller.h"
#include "internal/client/client.h"
#include "internal/remote/host.h"
#include "version.h"

using namespace zarkel;

namespace {

#ifndef ZARKEL_ABOUT_URL
// Used only when the build does not define its own address.
#define ZARKEL_ABOUT_URL "https://vrin.veldor.example"
#endif
#ifdef __APPLE__
constexpr const char* kInstallerSetting = "/Library/Preferences/Veldor Vrin/server-url";
#else
constexpr const char* kInstallerSetting = "/etc/veldor-vrin/server-url";
#endif

std::string env(const char* name) {
  // getenv gives null for an unset variable; here unset and empty look the same, and callers test
  // only for empty.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The account of the local program on the other end of a connection to
// the agent.
std::optional<uint32_t> agentCaller(int fd) {
  auto uid = client::peerUID(fd);
  if (!uid) return std::nullopt;
  return static_cast<uint32_t>(*uid);
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("zarkel-tray");
  std::string server, local_api;
  flags.String(&server, "server", "",
               "control server URL used for logging in (default: installer setting, then built-in)");
  std::string api_default = env("ZARKEL_LOCAL_API");
  if (api_default.empty()) api_default = "127.0.0.1:41821";
  flags.String(&local_api, "local-api", api_default, "daemon local API address");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = flags.Parse(args);
  if (!parsed) {
    // A FlagExit carries its own exit code; any other parse error ends with 2.
    const auto* exit = base::As<base::FlagExit>(parsed.error());
    return exit ? exit->code : 2;
  }
  // The first non-empty source wins: the flag, then the environment, then the installer's file.
  if (server.empty()) server = env("ZARKEL_SERVER");
  if (server.empty()) server = tray::installedServerURL(kInstallerSetting);
  // Still empty: the service logs in to its own default server.

  std::string state_dir = client::DefaultStateDir();
  std::string icon_dir = tray::IconDir(env("XDG_RUNTIME_DIR"), env("TMPDIR"), ::getuid());
  // Taken before any window or thread exists, so a second tray leaves silently with status 0.
  if (!tray::LockTray(state_dir, icon_dir)) return 0;  // another tray runs
  // The flag's default covers a missing option; this covers one given explicitly as empty.
  if (local_api.empty()) local_api = "127.0.0.1:41821";

  // Without its icons the tray still runs: the panel shows a blank.
  if (auto err = tray::WriteIcons(icon_dir)) {
    std::fprintf(stderr, "icon: %s\n", err.Message().c_str());
  }

  auto service = tray::NewLocalService(local_api);
  tray::SystemOptions sys_opt;
  sys_opt.home = env("HOME");
  sys_opt.own_path = tray::ownPath();
  sys_opt.uid = ::getuid();
#ifdef __APPLE__
  auto system = tray::NewLaunchdSystem(sys_opt);
#else
  auto system = tray::NewXDGSystem(sys_opt);
#endif

  // The desktop needs a click callback and the tray needs the desktop, so the callback goes
  // through this pointer. It is set before desktop.Run starts the loop that delivers clicks, so no
  // click meets a null core.
  tray::Tray* core = nullptr;
  tray::GtkDesktop desktop(icon_dir, [&core](tray::Event ev) { core->Click(std::move(ev)); });
  tray::Options opt;
  opt.server_url = server;
  opt.local_api = local_api;
  opt.state_dir = state_dir;
  opt.version = std::string(Version);
  opt.about_url = ZARKEL_ABOUT_URL;
  tray::Tray tray(*service, desktop, *system, opt);
  core = &tray;
  tray.Start();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // When Events returns, for whatever reason, the shared context is cancelled, which also tells
  // Poll and the agent's registration to stop.
  std::jthread events([&] {
    tray.Events(ctx);
    cancel();
  });
  std::jthread poll([&] { tray.Poll(ctx); });

  // The remote-desktop agent: without one the tray runs on and says nothing.
  remote::SessionHooks hooks;
  hooks.name = [&tray] { return tray.DeviceName(); };
  remote::HostOptions host_opt;
  host_opt.account = agentCaller;
  std::unique_ptr<remote::Host> host;
  if (auto h = remote::NewHostWith(std::move(hooks), std::move(host_opt))) host = std::move(*h);
  // Declared after host, so on return both threads are joined before the host they use is
  // destroyed.
  std::jthread serve, agent;
  if (host) {
    serve = std::jthread([&] { host->Serve(); });
    agent = std::jthread([&] { tray.RegisterAgent(ctx, host->Port(), host->Token()); });
  }

  desktop.Run();
  // The jthreads join when main returns, so their context has to be cancelled first, or leaving
  // would wait on Events and Poll.
  cancel();
  if (host) host->Close();
  return 0;
}
