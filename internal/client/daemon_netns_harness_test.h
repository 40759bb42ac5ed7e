// A daemon in a network namespace of its own: its sockets, TUN devices and
// tasks live there, and its addresses, routes and DNS are set there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/client/daemon.h"
#include "internal/netcfg/netcfg.h"
#include "testing/loglines.h"
#include "testing/netns/netns.h"

namespace zarkel::client {

struct NetnsHost {
  std::unique_ptr<testing::Netns> ns;
  std::unique_ptr<testing::NetnsRunner> runner;
  testing::LogLines log;
  std::unique_ptr<Daemon> d;

  // Makes the namespace.
  base::Error Create(std::string_view label) {
    auto made = testing::Netns::Create(label);
    if (!made) return made.error();
    ns = std::move(*made);
    runner = std::make_unique<testing::NetnsRunner>(*ns);
    return {};
  }

  // A daemon's settings with the state (and the DNS backups) in state_dir,
  // the namespace's resolver file, no STUN servers and the log in `log`.
  Config Cfg(const std::string& state_dir) {
    Config cfg;
    cfg.StateDir = state_dir;
    cfg.Logf = log.Sink();
    cfg.STUNServers = std::vector<std::string>{};
    netcfg::Options nopts;
    nopts.runner = runner.get();
    nopts.backup_dir = state_dir;
    nopts.resolv_conf = ns->ResolvConfPath();
    cfg.Network = netcfg::NewLinux(nopts);
    return cfg;
  }

  // Starts the daemon inside the namespace and logs it in.
  base::Error Join(Config cfg, const std::string& server_url, std::string_view name) {
    base::Error err;
    if (auto e = ns->Enter([&] {
          d = std::make_unique<Daemon>(std::nullopt, cfg);
          if ((err = d->Start(base::Context::Background()))) return;
          err =
              d->Login(base::Context::Background(), server_url, "ann@example.com", "secret", name);
        })) {
      return e;
    }
    return err;
  }
};

}  // namespace zarkel::client
