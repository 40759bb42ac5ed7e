// The commands that talk to the service or act on the state folder:
// service, status, login, logout.
#include <chrono>

#include "cmd/zarkel/cli.h"
#include "cmd/zarkel/local_api.h"
#include "cmd/zarkel/service.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"
#include "internal/control/control.h"

namespace zarkel::cli {

// The action has to be the first argument, ahead of any flag, because it is taken off before the
// rest is parsed: "service start --state-dir DIR" works and "service --state-dir DIR start" does
// not.
base::Error cmdService(Args args) {
  if (args.empty()) {
    return base::NewError("service needs an action: install|uninstall|start|stop|restart|status");
  }
  std::string action = args[0];
  FlagSet fs("service");
  client::Config cfg;
  commonFlags(fs, cfg);
  // parseFlags allows no further words, so "service start now" is refused before the service
  // manager is touched.
  if (auto err = parseFlags(fs, args.subspan(1),
                            "zarkel service install|uninstall|start|stop|restart|status")) {
    return err;
  }
  auto manager = NewServiceManager(serviceDefinition(cfg.StateDir));
  // Status only asks the manager and prints its answer. Every other word goes to controlService,
  // and "ok" is printed only if that returns no error.
  if (action == "status") {
    auto state = manager->Status();
    if (!state) return state.error();
    out(fmt::format("VELDOR Vrin service: {}\n", StateWord(*state)));
    return {};
  }
  if (auto err = controlService(*manager, action)) return err;
  out(fmt::format("service {}: ok\n", action));
  return {};
}

base::Error cmdStatus(Args args) {
  FlagSet fs("status");
  std::string addr;
  bool json = false;
  localAPIFlag(fs, &addr);
  fs.Bool(&json, "json", false, "print raw JSON");
  if (auto err = parseFlags(fs, args, "zarkel status [--json]")) return err;
  auto st = client::FetchStatus(addr);
  if (!st) {
    return base::WrapAs(st.error(), "VELDOR Vrin is not running (" + st.error().Message() + ")");
  }
  // JSON leaves before the backup is asked for, so its output is the status alone and costs one
  // request.
  if (json) {
    out(base::json::EncodeIndent(*st) + "\n");
    return {};
  }
  // The backup line is optional: a view that cannot be read leaves it out.
  std::string backup_line;
  if (auto v = client::NewLocal(addr).Backup(); v && v->Enabled) {
    backup_line = backupLine(*v, base::Time::Now());
  }
  out(statusText(*st, base::Time::Now(), backup_line));
  return {};
}

// Logs in by one of two ways. A running service is asked to do it; with no service there, this
// process logs in itself and the state lands in the state folder.
base::Error cmdLogin(Args args) {
  FlagSet fs("login");
  client::Config cfg;
  loginFlags(fs, cfg);
  commonFlags(fs, cfg);
  if (auto err = parseFlags(fs, args,
                            "zarkel login --server URL --email E [--password P] [--name NAME]")) {
    return err;
  }
  // Checked before the password prompt, so nobody types a password for a command that cannot go
  // on.
  if (cfg.ServerURL.empty() || cfg.Email.empty()) {
    return base::NewError("login needs both --server and --email");
  }
  if (auto err = promptPassword(cfg)) return err;

  client::Local local = client::NewLocal(cfg.LocalAPI);
  Presence presence = probeService(local);
  // Only kAbsent leads to the code below that works on the state folder directly. An unclear
  // answer ends in an error instead of being taken for an absent service.
  switch (presence) {
    case Presence::kNotAnswering:
    case Presence::kUnknownHost:
      return unusable(presence, local);
    case Presence::kAnswering: {
      auto st = local.Login(cfg.ServerURL, cfg.Email, cfg.Password, cfg.DeviceName);
      if (!st) return st.error();
      out(summaryText(*st));
      return {};
    }
    case Presence::kAbsent:
      break;
  }
  // The 30 seconds bound the login made by this process. The login through the service above does
  // not use this context.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto st = client::Login(ctx, cfg);
  if (!st) return st.error();
  out(fmt::format("Logged in as {} on network {} with address {} (state saved in {})\n",
                  base::Quote(st->DeviceName), base::Quote(st->NetworkName), printable(st->NodeIP),
                  cfg.StateDir));
  return {};
}

// Takes the same two ways as cmdLogin. Without a service, it tells the control server first and
// removes the local state after that.
base::Error cmdLogout(Args args) {
  FlagSet fs("logout");
  client::Config cfg;
  commonFlags(fs, cfg);
  if (auto err = parseFlags(fs, args, "zarkel logout")) return err;

  client::Local local = client::NewLocal(cfg.LocalAPI);
  Presence presence = probeService(local);
  switch (presence) {
    case Presence::kNotAnswering:
    case Presence::kUnknownHost:
      return unusable(presence, local);
    case Presence::kAnswering: {
      // There are three outcomes: an error means that the logout failed, an empty text that it is
      // complete, and any other text that only the server part failed.
      auto warning = logoutThroughService(local);
      if (!warning) return warning.error();
      if (!warning->empty()) {
        // The service gave up this device's identity, but the control
        // server still lists the device.
        errOut("warning: server logout failed: " + printable(*warning) + "\n");
        out("Logged out; the server could not be told, so this device may still be listed on "
            "the network.\n");
      } else {
        out("Logged out; this device was removed from the network.\n");
      }
      return {};
    }
    case Presence::kAbsent:
      break;
  }
  // Has to be loaded before Delete, since the request to the server needs the URL and the node
  // token kept in it.
  auto st = client::LoadState(cfg.StateDir);
  if (!st) return base::NewError("not logged in");
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
    // A failure here is only a warning. The local state is removed all the same, so a device can
    // log out while its server cannot be reached, after a wait bounded at 15 seconds.
    if (auto err = control::NewClient(st->ServerURL)->Logout(ctx, st->NodeToken)) {
      errOut("warning: server logout failed: " + printable(err.Message()) + "\n");
    }
  }
  if (auto err = client::Delete(cfg.StateDir)) return err;
  out("Logged out; local state removed.\n");
  return {};
}

}  // namespace zarkel::cli
