// Interface and routes on Linux: ip from iproute2.
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/netcfg/backend.h"

namespace zarkel::netcfg {
namespace {

const char* OpWord(Op op) { return op == Op::kAdd ? "add" : "del"; }

// The address as a one-address prefix ("a/32", "a/128").
std::string HostPrefix(const base::Addr& a) { return base::Prefix(a, a.BitLen()).String(); }

base::Error CheckAddr(const base::Addr& a) {
  if (!a.IsValid()) return base::NewError("netcfg: invalid address");
  return {};
}

// The first route of `ip -j route get`: [{"dst":..., "gateway":..., "dev":...}].
// A missing gateway means the address is on the interface's link.
base::Result<Route> ParseRouteGet(const base::Addr& addr, std::string_view out,
                                  const Interfaces& interfaces) {
  auto unreadable = [&] {
    return std::unexpected(base::Errorf("route get {}: unreadable answer of ip: {}", addr.String(),
                                        base::TrimSpace(out)));
  };
  auto v = base::json::Parse(out);
  if (!v || !v->is_array()) return unreadable();
  if (v->empty()) return std::unexpected(base::NewError("no route to " + addr.String()));
  const auto& first = v->front();
  if (!first.is_object()) return unreadable();
  base::Addr gateway;
  if (auto it = first.find("gateway"); it != first.end()) {
    if (!it->is_string()) return unreadable();
    auto a = base::ParseAddr(it->get<std::string>());
    if (!a) return unreadable();
    gateway = *a;
  }
  auto dev = first.find("dev");
  if (dev == first.end()) return std::unexpected(base::NewError("no route to " + addr.String()));
  if (!dev->is_string() || dev->get<std::string>().empty()) return unreadable();
  auto index = interfaces.IndexOf(dev->get<std::string>());
  if (!index) return std::unexpected(index.error());
  return Route{*index, gateway};
}

}  // namespace

base::Error Linux::setAddress(const base::Context& ctx, const std::string& ifname,
                              const base::Prefix& prefix, int mtu) {
  // "replace" keeps a second Apply on the same interface harmless. The
  // kernel adds the prefix's network route and the host route of the own
  // address (local table) with the address.
  if (auto err = run(ctx, "ip", {"address", "replace", prefix.String(), "dev", ifname})) return err;
  std::vector<std::string> args = {"link", "set", "dev", ifname};
  if (mtu > 0) {
    args.push_back("mtu");
    args.push_back(std::to_string(mtu));
  }
  args.push_back("up");
  return run(ctx, "ip", std::move(args));
}

base::Error Linux::Apply(const base::Context& ctx, std::string_view ifname,
                         const base::Prefix& prefix, int mtu) {
  if (auto err = CheckInterfaceName(ifname)) return err;
  if (!prefix.IsValid()) return base::NewError("netcfg: invalid address prefix");
  return setAddress(ctx, std::string(ifname), prefix, mtu);
}

base::Error Linux::AddHostRoute(const base::Context& ctx, std::string_view ifname,
                                const base::Addr& addr) {
  if (auto err = CheckInterfaceName(ifname)) return err;
  if (auto err = CheckAddr(addr)) return err;
  return run(ctx, "ip", {"route", "add", HostPrefix(addr), "dev", std::string(ifname)});
}

base::Error Linux::RemoveHostRoute(const base::Context& ctx, std::string_view ifname,
                                   const base::Addr& addr) {
  if (auto err = CheckInterfaceName(ifname)) return err;
  if (auto err = CheckAddr(addr)) return err;
  return run(ctx, "ip", {"route", "del", HostPrefix(addr), "dev", std::string(ifname)});
}

base::Result<Route> Linux::BestRoute(const base::Context& ctx, const base::Addr& addr) {
  if (auto err = CheckAddr(addr)) return std::unexpected(err);
  // Standard output alone: it is JSON, and warnings on standard error would
  // spoil it.
  base::ProcessResult res = runner_.Run(ctx, {.argv = {"ip", "-j", "route", "get", addr.String()}});
  if (!res.ok()) {
    return std::unexpected(
        base::WrapAs(res.error, fmt::format("route get {}: {}: {}", addr.String(), res.error,
                                            base::TrimSpace(res.err + res.out))));
  }
  return ParseRouteGet(addr, res.out, interfaces_);
}

base::Error Linux::halfRoutes(const base::Context& ctx, const std::string& ifname, Op op) {
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    base::Error err = run(ctx, "ip", {"-4", "route", OpWord(op), half, "dev", ifname});
    if (err && op == Op::kAdd && !IsExists(err)) return err;
  }
  refuseIPv6(ctx, op);
  return {};
}

void Linux::refuseIPv6(const base::Context& ctx, Op op) {
  // Both halves are more general than any route the system has of its own,
  // so loopback and link-local traffic still flows.
  for (const char* half : {"::/1", "8000::/1"}) {
    (void)run(ctx, "ip", {"-6", "route", OpWord(op), "unreachable", half});
  }
}

base::Error Linux::hostRoute(const base::Context& ctx, Op op, const ExitConfig& x) {
  auto name = interfaces_.NameOf(x.Via.IfIndex);
  if (!name) return name.error();
  std::vector<std::string> args = {"route", OpWord(op), HostPrefix(x.Endpoint)};
  if (x.Via.Gateway.IsValid()) {
    args.push_back("via");
    args.push_back(x.Via.Gateway.String());
  }
  args.push_back("dev");
  args.push_back(*name);
  base::Error err = run(ctx, "ip", std::move(args));
  if (op == Op::kAdd && IsExists(err)) return {};
  return err;
}

base::Error Linux::scopedDefault(const base::Context&, const Route& r, Op op) {
  // Nothing to add: a socket bound to an interface (SO_BINDTOIFINDEX) has
  // its route looked up among that interface's routes only, so it still
  // finds the physical default route, which the half routes leave in place.
  // The interface is still checked, as the macOS backend does.
  if (r.IfIndex == 0 || op == Op::kDelete) return {};
  auto name = interfaces_.NameOf(r.IfIndex);
  if (!name) return name.error();
  return {};
}

}  // namespace zarkel::netcfg
