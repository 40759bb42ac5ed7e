// The system's network configuration for the tunnels (package netcfg): the
// mesh interface's address and routes, host routes through it, and for a
// public server or another device's network (via) the routes that send all
// IPv4 traffic into a tunnel, together with that tunnel's DNS servers.
//
// Everything is done by running the system's tools through a base::Runner
// (argument vectors, never a shell): `ifconfig`, `route` and `networksetup`
// on macOS; `ip` and /etc/resolv.conf on Linux. Nothing is kept in memory:
// what an Apply sets lives in the routing table and the DNS settings until
// the matching Remove runs or the interface goes away. The DNS settings from
// before a tunnel are kept in a backup file per tunnel interface, so that
// they survive a crash; RestoreLeftoverDNS puts them back at start-up. The
// routes that outlive a tunnel's interface are noted in a file beside it,
// for RemoveLeftoverRoutes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/process.h"

namespace zarkel::netcfg {

// A route towards the physical network.
struct Route {
  uint32_t IfIndex = 0;  // 0: none
  base::Addr Gateway;    // invalid: the destination is on the interface's link
};

// What ApplyExit sets for a public-server tunnel.
struct ExitConfig {
  std::string Interface;        // the tunnel's interface
  base::Prefix Addr;            // only the address is used
  std::vector<base::Addr> DNS;  // the tunnel's DNS servers
  int MTU = 0;                  // 0 or less leaves the MTU as it is
  base::Addr Endpoint;          // the server, reached through Via
  Route Via;                    // the physical route towards the server
};

// What ApplyVia sets while another device's network is used.
struct ViaConfig {
  std::string Interface;        // the mesh tunnel's interface
  std::vector<base::Addr> DNS;  // the DNS servers used meanwhile
  Route Via;                    // the physical route kept for the peer bind
};

// The system's interfaces by name and index: the seam for tests, which run
// on hosts (or namespaces) whose interfaces differ from the answers they
// feed in.
class Interfaces {
 public:
  virtual ~Interfaces() = default;
  // Errors: "route ip+net: no such network interface" (or the OS error).
  virtual base::Result<uint32_t> IndexOf(std::string_view name) const = 0;
  virtual base::Result<std::string> NameOf(uint32_t index) const = 0;
};

// if_nametoindex / if_indextoname of this process's network namespace.
const Interfaces& SystemInterfaces();

// The folder of the DNS backup files when the Options name none: the
// system's state folder for root ("/var/lib/veldor-vrin" on Linux,
// "/Library/Application Support/Veldor Vrin" on macOS), else the user's own
// under $HOME (relative when there is no home folder).
std::string DefaultBackupDir();

struct Options {
  base::Runner* runner = nullptr;                // SystemRunner() when null
  const Interfaces* interfaces = nullptr;        // SystemInterfaces() when null
  std::string backup_dir;                        // DefaultBackupDir() when empty
  std::string resolv_conf = "/etc/resolv.conf";  // Linux only
};

// One backend. Every call runs tools under ctx, which should still be alive
// for the Remove calls of a teardown. Removals may follow a partial Apply
// or run twice: deletions ignore failures, except the public server's host
// route. A failing tool gives "tool args: failure: output" with the tool's
// own words at the end, and wraps the runner's error (so a context's end
// stays recognisable). Interface names are checked before use: an empty
// one, one longer than 15 bytes, or one with "/", white space or a leading
// "-" is refused with "netcfg: invalid interface name ...". Safe to share
// between threads; the DNS changes of concurrent calls are serialised.
class Network {
 public:
  virtual ~Network() = default;

  // Gives the mesh interface the address of `prefix`, routes the prefix's
  // network through it and sets its MTU (when mtu > 0) and brings it up.
  virtual base::Error Apply(const base::Context& ctx, std::string_view ifname,
                            const base::Prefix& prefix, int mtu) = 0;
  // Adds or removes the route of the single address through the interface.
  virtual base::Error AddHostRoute(const base::Context& ctx, std::string_view ifname,
                                   const base::Addr& addr) = 0;
  virtual base::Error RemoveHostRoute(const base::Context& ctx, std::string_view ifname,
                                      const base::Addr& addr) = 0;
  // The route the system would take to addr. "no route to ADDR" when the
  // system names no interface; an unreadable answer is an error carrying it.
  virtual base::Result<Route> BestRoute(const base::Context& ctx, const base::Addr& addr) = 0;

  // Address and MTU of the uplink, a host route to the server through Via,
  // the two IPv4 half routes into the tunnel (IPv6 refused meanwhile) and
  // the tunnel's DNS servers. Via.IfIndex 0: "no route to the public
  // server". Apart from a half-route or DNS failure (which runs RemoveExit),
  // a failure leaves what was set for RemoveExit to undo.
  virtual base::Error ApplyExit(const base::Context& ctx, const ExitConfig& x) = 0;
  // Restores the DNS settings, removes the half routes and the server's host
  // route; reports only the host route's removal.
  virtual base::Error RemoveExit(const base::Context& ctx, const ExitConfig& x) = 0;

  // Keeps a way out through Via for sockets bound to the physical interface,
  // adds the half routes into the mesh interface and sets the DNS servers,
  // running RemoveVia when either fails.
  virtual base::Error ApplyVia(const base::Context& ctx, const ViaConfig& v) = 0;
  // Restores the DNS settings and removes the routes; reports only the half
  // routes' removal.
  virtual base::Error RemoveVia(const base::Context& ctx, const ViaConfig& v) = 0;

  // For start-up, before any tunnel exists: puts back the DNS settings of
  // every backup file a previous run left (newest first, so that stacked
  // backups end at the oldest settings) and removes the files. Returns the
  // first failure; the other backups are restored in any case.
  virtual base::Error RestoreLeftoverDNS(const base::Context& ctx) = 0;
  // For start-up, before any tunnel exists: removes what a previous run that
  // ended without RemoveExit or RemoveVia left beside its tunnel interfaces
  // (which took their own routes with them): the public server's host
  // route, the way out kept for bound sockets and the refusal of IPv6.
  // Returns the first record that could not be read; the others are undone
  // in any case. A backend whose routes all go with the tunnel has nothing
  // to do.
  virtual base::Error RemoveLeftoverRoutes(const base::Context&) { return {}; }
};

// The macOS backend (ifconfig, route, networksetup).
std::unique_ptr<Network> NewDarwin(Options opts = {});
// The Linux backend (ip, resolv.conf).
std::unique_ptr<Network> NewLinux(Options opts = {});
// The backend of the platform this was built for.
std::unique_ptr<Network> NewSystem(Options opts = {});

}  // namespace zarkel::netcfg
