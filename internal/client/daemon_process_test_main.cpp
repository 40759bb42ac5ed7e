// A daemon as a process of its own, for tests that end it the hard way.
// Started inside a network namespace: the state (and the DNS backups and
// route records) in STATE_DIR, DNS in the resolver file RESOLV_CONF, the
// local API on LOCAL_API, no STUN and no public-address probe. It logs to
// standard error and stops on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <optional>

#include "internal/base/log.h"
#include "internal/client/daemon.h"
#include "internal/netcfg/netcfg.h"

int main(int argc, char** argv) {
  using namespace zarkel;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s STATE_DIR RESOLV_CONF LOCAL_API\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  client::Config cfg;
  cfg.StateDir = argv[1];
  cfg.LocalAPI = argv[3];
  cfg.Logf = base::LogToFDs({2});
  cfg.STUNServers = std::vector<std::string>{};
  cfg.Network = netcfg::NewLinux({.backup_dir = argv[1], .resolv_conf = argv[2]});
  std::optional<client::State> st;
  if (auto loaded = client::LoadState(cfg.StateDir)) st = std::move(*loaded);

  client::Daemon d(std::move(st), cfg);
  if (auto err = d.Start(base::Context::Background())) cfg.logf("start: {}", err);
  int sig = 0;
  sigwait(&stop, &sig);
  d.Stop();
  return 0;
}
