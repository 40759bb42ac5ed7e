/*
 * Keeps one daemon and its server in a static Rig and hands out the server's address. Each call
 * first probes the old address, and rebuilds both when nothing accepts there. The Rig has no lock,
 * so calls must come from one thread at a time.
 */
#include "fuzz/local_rig.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz/fuzz.h"
#include "internal/base/fd.h"
#include "internal/base/net.h"
#include "internal/client/daemon.h"
#include "internal/client/local_server.h"

namespace zarkel::fuzz {
namespace {

struct Rig {
  std::unique_ptr<client::Daemon> daemon;
  std::unique_ptr<client::LocalServer> server;
  std::string addr;
};

bool Answers(const std::string& addr) {
  auto fd = base::DialTCP(base::Context(), addr);
  if (!fd) return false;
  base::UniqueFD close(*fd);
  return true;
}

}  // namespace

std::string LocalAPI() {
  static Rig* rig = new Rig();  // lives as long as the process
  if (rig->server && Answers(rig->addr)) return rig->addr;
  IsolateNetwork();
  // The server was made from the daemon, so it is taken down before it.
  if (rig->server) rig->server->Close();
  rig->server.reset();
  rig->daemon.reset();
  client::Config cfg;
  cfg.STUNServers = std::vector<std::string>{};
  cfg.SkipNetcfg = true;
  cfg.DefaultServerURL = "http://127.0.0.1:1";  // nothing listens there
  rig->daemon = std::make_unique<client::Daemon>(std::nullopt, cfg);
  // Port 0 lets the kernel choose, so a rebuilt server may have another address.
  auto srv = client::newLocalServer(*rig->daemon, "127.0.0.1:0");
  if (!srv) {
    std::fprintf(stderr, "local API: %s\n", srv.error().Message().c_str());
    std::abort();
  }
  rig->server = std::move(*srv);
  rig->addr = rig->server->Addr();
  return rig->addr;
}

}  // namespace zarkel::fuzz
