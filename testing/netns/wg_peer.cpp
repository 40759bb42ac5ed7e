// wg-peer: our WireGuard device on a Linux TUN and the standard bind, for
// interop tests and the tunnel benchmark.
//
//   wg-peer [-v] [-mtu N] <interface> [<config file> | -]
//
// Creates the interface in the current network namespace ("utun" lets the
// kernel number it), applies the configuration text (the device's set
// format, read from the file or standard input), brings the device up and
// prints "interface <name>". Runs until SIGTERM or SIGINT. Addresses and
// routes of the interface are the caller's business.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/tun/linux.h"
#include "internal/wg/bind_std.h"
#include "internal/wg/device.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: wg-peer [-v] [-mtu N] <interface> [<config file> | -]\n");
  return 2;
}

int Fail(const std::string& what, const zarkel::base::Error& err) {
  std::fprintf(stderr, "wg-peer: %s: %s\n", what.c_str(), err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zarkel;
  bool verbose = false;
  int mtu = 1420;
  base::FlagSet fs("wg-peer");
  fs.Bool(&verbose, "v", false, "verbose device logging");
  fs.Int(&mtu, "mtu", 1420, "the interface's MTU");
  std::vector<std::string> argl(argv + 1, argv + argc);
  auto parsed = fs.Parse(argl);
  if (!parsed) return base::As<base::FlagExit>(parsed.error())->code;
  const std::vector<std::string>& args = *parsed;
  if (args.empty() || args.size() > 2) return Usage();

  // Every thread the device starts inherits the blocked set, so the signals
  // reach only the sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string config;
  if (args.size() == 2 && args[1] != "-") {
    auto text = base::ReadFile(args[1]);
    if (!text) return Fail("read configuration", text.error());
    config = std::move(*text);
  } else if (args.size() == 2) {
    config.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }

  auto tun = tun::OpenLinux(args[0], mtu);
  if (!tun) return Fail("open tun", tun.error());
  std::string name = (*tun)->Name().value_or(args[0]);
  wg::Device dev(std::move(*tun), std::make_shared<wg::StdBind>(),
                 wg::NewLogger(verbose, "(" + name + ") "));
  if (!config.empty()) {
    if (auto err = dev.IpcSet(config)) return Fail("configure", err);
  }
  if (auto err = dev.Up()) return Fail("up", err);
  std::printf("interface %s\n", name.c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  dev.Close();
  return 0;
}
