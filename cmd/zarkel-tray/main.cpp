// zarkel-tray: the status item of the signed-in user's desktop.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zarkel-tray/gtk_desktop.h"
#include "cmd/zarkel-tray/system.h"
#include "cmd/zarkel-tray/tray.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/instance.h"
#include "internal/client/caller.h"
#include "internal/client/client.h"
#include "internal/remote/host.h"
#include "version.h"

namespace zarkel::tray {
std::string_view Embedded(std::string_view name);
}

using namespace zarkel;

namespace {

#ifndef ZARKEL_ABOUT_URL
#define ZARKEL_ABOUT_URL "https://vrin.veldor.example"
#endif
#ifdef __APPLE__
constexpr const char* kInstallerSetting = "/Library/Preferences/Veldor Vrin/server-url";
#else
constexpr const char* kInstallerSetting = "/etc/veldor-vrin/server-url";
#endif

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The icons go to a folder of the user's own, where the panel reads them:
// in the session's runtime folder, which the user can always write, else in
// the temporary folder.
std::string iconDir() {
  std::string base_dir = env("XDG_RUNTIME_DIR");
  if (base_dir.empty()) base_dir = env("TMPDIR");
  if (base_dir.empty()) base_dir = "/tmp";
  return base::JoinPath(base::JoinPath(base_dir, "zarkel-tray-" + std::to_string(::getuid())),
                        "icons");
}

base::Error writeIcons(const std::string& dir) {
  // A shared temporary folder may hold a folder of that name made by
  // someone else.
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (auto err = base::MkdirAll(parent, 0700)) return err;
  struct stat st{};
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return base::NewError(parent + " is not a folder of this user's alone");
  }
  if (auto err = base::MkdirAll(dir, 0700)) return err;
  for (const char* name : {"connected.png", "connecting.png", "disconnected.png"}) {
    std::string_view png = tray::Embedded(name);
    if (png.empty()) return base::NewError(std::string(name) + ": not built in");
    if (auto err = base::WriteFileAtomic(base::JoinPath(dir, name), png, 0600)) return err;
  }
  return {};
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
    const auto* exit = base::As<base::FlagExit>(parsed.error());
    return exit ? exit->code : 2;
  }
  if (server.empty()) server = env("ZARKEL_SERVER");
  if (server.empty()) server = tray::installedServerURL(kInstallerSetting);
  // Still empty: the service logs in to its own default server.

  std::string state_dir = client::DefaultStateDir();
  if (!base::LockInstance(state_dir, "menubar.lock")) return 0;  // another tray runs
  if (local_api.empty()) local_api = "127.0.0.1:41821";

  // Without its icons the tray still runs: the panel shows a blank.
  std::string icon_dir = iconDir();
  if (auto err = writeIcons(icon_dir)) std::fprintf(stderr, "icon: %s\n", err.Message().c_str());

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
  std::jthread serve, agent;
  if (host) {
    serve = std::jthread([&] { host->Serve(); });
    agent = std::jthread([&] { tray.RegisterAgent(ctx, host->Port(), host->Token()); });
  }

  desktop.Run();
  cancel();
  if (host) host->Close();
  return 0;
}
