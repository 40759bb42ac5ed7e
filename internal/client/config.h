// The settings and hooks a daemon is built with. The command line fills a
// Config; it lives in memory only and each daemon keeps a whole copy.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/net.h"
#include "internal/engine/engine.h"
#include "internal/netcfg/netcfg.h"

namespace zarkel::client {

// The DNS servers in force while another device's network is in use, in
// this order.
inline constexpr std::array<std::string_view, 2> kViaDNS = {"1.1.1.1", "8.8.8.8"};

// Makes the tunnel's TUN device from the device's address with the network's
// prefix length ("100.64.0.7/10") and an MTU.
using TUNFactoryFunc = std::function<base::Result<engine::SystemTUN>(std::string_view, int)>;
// Listens on "address:port" of the private network.
using ListenFunc =
    std::function<base::Result<std::unique_ptr<base::Listener>>(std::string_view address)>;
// Connects to "address:port" of the private network, bounded by ctx; the
// descriptor is the caller's.
using DialFunc =
    std::function<base::Result<base::UniqueFD>(const base::Context& ctx, std::string_view address)>;
// A connected stream to a screen agent for the sign-in screen, given this
// device's name; the descriptor is the caller's.
using RemoteAgentFunc = std::function<base::Result<base::UniqueFD>(const std::string& device)>;
// Presses Ctrl+Alt+Del; true when it was pressed.
using SendSASFunc = std::function<base::Result<bool>()>;

// Every function field may be empty; what that means is noted beside it.
struct Config {
  std::string ServerURL;  // to log in or register with; empty: no login by account
  std::string Email;
  // Memory only: never written to a file, a log or an error.
  std::string Password;
  // Signs in instead of Email and Password (the sync loop's re-registration).
  std::string NodeToken;
  std::string DeviceName;  // empty: registration picks one
  std::string StateDir;    // empty: Save writes nothing
  std::string TUNName;     // empty: "utun"
  int MTU = 0;             // 0 or less: 1280
  std::string LocalAPI;    // listen address; empty: no local API server
  // Besides root, members of this group may change the service through the
  // local API; empty: "sudo" on Linux, "admin" on macOS.
  std::string AdminGroup;
  bool Verbose = false;          // verbose logging inside the WireGuard device
  base::Logf Logf;               // empty: nothing is logged
  std::string DefaultServerURL;  // used when the State names no server
  // host:port texts; absent: the bind's defaults; empty: no STUN at all.
  std::optional<std::vector<std::string>> STUNServers;
  bool TestLoopback = false;     // offer loopback addresses as candidates
  std::string IPEcho;            // HTTPS echo URL; empty: no public-address probe
  // Virus definitions mirror (host name); absent: the updater's own
  // configuration; empty: no definition updates.
  std::optional<std::string> AVMirror = "";
  std::string UpdateURL;         // manifest URL or "auto"; empty: no update loop
  TUNFactoryFunc TUNFactory;     // empty: the system TUN device
  // Makes a public server's TUN device. Empty: the system TUN device, unless
  // TUNFactory is set (a userspace network), where public servers are refused.
  TUNFactoryFunc UplinkTUNFactory;
  bool SkipNetcfg = false;       // leave addresses, routes and DNS alone
  ListenFunc VrinListen;         // empty: a plain TCP listener
  DialFunc VrinDial;             // empty: a plain TCP dial with a 10 s time-out
  // A dial from a privileged source port, which tells another PC that the
  // connection is this service's (remote-desktop views). Empty: VrinDial
  // when that is set, else a plain TCP dial from such a port.
  DialFunc VrinServiceDial;
  RemoteAgentFunc RemoteAgent;   // empty: the tray's agent is used
  SendSASFunc SendSAS;           // empty: a viewer's request for it fails
  bool Anonymous = false;        // register without an account while nobody is logged in
  base::Duration RemoteBeat{0};  // outgoing session heartbeat; below 1 ns: 30 s
  // Times every wait and stamp of the daemon; null: the system clock. Must
  // outlive the daemon.
  base::Clock* Clock = nullptr;
  // Addresses, routes and DNS of the tunnel; empty: netcfg::NewSystem().
  std::shared_ptr<netcfg::Network> Network;

  // Formats one line and hands it to Logf; does nothing without Logf.
  template <class... A>
  void logf(fmt::format_string<A...> format, A&&... args) const {
    Logf(format, std::forward<A>(args)...);
  }
};

}  // namespace zarkel::client
