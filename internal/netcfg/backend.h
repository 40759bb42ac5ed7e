// Inside the package: what both backends share (the order of the exit and
// via steps, running tools, the DNS backup files) and the primitives each
// platform supplies.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/process.h"
#include "internal/netcfg/netcfg.h"

namespace zarkel::netcfg {

enum class Op { kAdd, kDelete };

// "netcfg: invalid interface name %q" unless the name is safe to hand to a
// tool as an argument and to put into a file name.
base::Error CheckInterfaceName(std::string_view name);

// Whether a tool's failure says that what it was to add is already there.
bool IsExists(const base::Error& err);

class Backend : public Network {
 public:
  explicit Backend(Options opts);

  base::Error ApplyExit(const base::Context& ctx, const ExitConfig& x) override;
  base::Error RemoveExit(const base::Context& ctx, const ExitConfig& x) override;
  base::Error ApplyVia(const base::Context& ctx, const ViaConfig& v) override;
  base::Error RemoveVia(const base::Context& ctx, const ViaConfig& v) override;
  base::Error RestoreLeftoverDNS(const base::Context& ctx) override;
  base::Error RemoveLeftoverRoutes(const base::Context& ctx) override;

 protected:
  // Runs tool with args, standard output and error together. The failure is
  // base::ToolError's.
  base::Error run(const base::Context& ctx, std::string tool, std::vector<std::string> args);

  // The tunnel's address (only the address of `prefix` on macOS, the whole
  // prefix here), the MTU when mtu > 0, and the interface up.
  virtual base::Error setAddress(const base::Context& ctx, const std::string& ifname,
                                 const base::Prefix& prefix, int mtu) = 0;
  // The IPv4 halves into the interface and the refusal of IPv6. kAdd
  // tolerates "exists" and stops at the first other IPv4 failure; kDelete
  // ignores every failure.
  virtual base::Error halfRoutes(const base::Context& ctx, const std::string& ifname, Op op) = 0;
  // IPv6 would bypass a tunnel that takes all of IPv4: halfRoutes refuses it
  // while the halves stand. Failures are ignored.
  virtual void refuseIPv6(const base::Context& ctx, Op op) = 0;
  // The public server's address through x.Via. kAdd tolerates "exists".
  virtual base::Error hostRoute(const base::Context& ctx, Op op, const ExitConfig& x) = 0;
  // The way out for sockets bound to the physical interface of r (nothing
  // for index 0). kDelete ignores failures.
  virtual base::Error scopedDefault(const base::Context& ctx, const Route& r, Op op) = 0;
  // Called with dns_mu_ held. setDNS saves the settings from before the
  // first call for ifname in its backup file; restoreDNS puts them back
  // and removes the file (no file: nothing to do).
  virtual base::Error setDNS(const base::Context& ctx, const std::string& ifname,
                             const std::vector<base::Addr>& servers) = 0;
  virtual base::Error restoreDNS(const base::Context& ctx, const std::string& ifname) = 0;

  // The backup file of the DNS settings from before the tunnel ifname.
  std::string backupPath(std::string_view ifname) const;
  bool backupExists(std::string_view ifname) const;
  // Creates the folder (0700) and writes the file atomically (0600), so a
  // crash leaves either no backup or a whole one.
  base::Error writeBackup(std::string_view ifname, std::string_view data) const;

  base::Runner& runner_;
  const Interfaces& interfaces_;
  const std::string backup_dir_;
  const std::string resolv_conf_;

 private:
  // The record of the routes that outlive the tunnel ifname (beside the
  // DNS backup): written before they are set, removed once they are gone.
  std::string routesPath(std::string_view ifname) const;
  void recordRoutes(const std::string& ifname, const Route& via, const base::Addr& endpoint);
  void forgetRoutes(const std::string& ifname);

  base::Error lockedSetDNS(const base::Context& ctx, const std::string& ifname,
                           const std::vector<base::Addr>& servers);
  base::Error lockedRestoreDNS(const base::Context& ctx, const std::string& ifname);

  std::mutex dns_mu_;
};

class Darwin final : public Backend {
 public:
  using Backend::Backend;

  base::Error Apply(const base::Context& ctx, std::string_view ifname, const base::Prefix& prefix,
                    int mtu) override;
  base::Error AddHostRoute(const base::Context& ctx, std::string_view ifname,
                           const base::Addr& addr) override;
  base::Error RemoveHostRoute(const base::Context& ctx, std::string_view ifname,
                              const base::Addr& addr) override;
  base::Result<Route> BestRoute(const base::Context& ctx, const base::Addr& addr) override;

 private:
  base::Error setAddress(const base::Context& ctx, const std::string& ifname,
                         const base::Prefix& prefix, int mtu) override;
  base::Error halfRoutes(const base::Context& ctx, const std::string& ifname, Op op) override;
  void refuseIPv6(const base::Context& ctx, Op op) override;
  base::Error hostRoute(const base::Context& ctx, Op op, const ExitConfig& x) override;
  base::Error scopedDefault(const base::Context& ctx, const Route& r, Op op) override;
  base::Error setDNS(const base::Context& ctx, const std::string& ifname,
                     const std::vector<base::Addr>& servers) override;
  base::Error restoreDNS(const base::Context& ctx, const std::string& ifname) override;

  // networksetup's enabled services; "no network services" when none.
  base::Result<std::vector<std::string>> networkServices(const base::Context& ctx);
  // A service's DNS servers as networksetup prints them; empty on failure.
  std::vector<std::string> getDNS(const base::Context& ctx, const std::string& service);
  void flushDNS(const base::Context& ctx);
};

class Linux final : public Backend {
 public:
  using Backend::Backend;

  base::Error Apply(const base::Context& ctx, std::string_view ifname, const base::Prefix& prefix,
                    int mtu) override;
  base::Error AddHostRoute(const base::Context& ctx, std::string_view ifname,
                           const base::Addr& addr) override;
  base::Error RemoveHostRoute(const base::Context& ctx, std::string_view ifname,
                              const base::Addr& addr) override;
  base::Result<Route> BestRoute(const base::Context& ctx, const base::Addr& addr) override;

 private:
  base::Error setAddress(const base::Context& ctx, const std::string& ifname,
                         const base::Prefix& prefix, int mtu) override;
  base::Error halfRoutes(const base::Context& ctx, const std::string& ifname, Op op) override;
  void refuseIPv6(const base::Context& ctx, Op op) override;
  base::Error hostRoute(const base::Context& ctx, Op op, const ExitConfig& x) override;
  base::Error scopedDefault(const base::Context& ctx, const Route& r, Op op) override;
  base::Error setDNS(const base::Context& ctx, const std::string& ifname,
                     const std::vector<base::Addr>& servers) override;
  base::Error restoreDNS(const base::Context& ctx, const std::string& ifname) override;
};

}  // namespace zarkel::netcfg
