// Interface and routes on macOS: ifconfig and route.
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/netcfg/backend.h"
#include "internal/netcfg/darwin_output.h"

namespace zarkel::netcfg {
namespace {

// Builds the `ifconfig` and `route` command lines of the macOS backend and reads the text that
// `route get` prints. The public methods check their arguments before running a tool. The helpers
// behind exit and via tunnels take an Op, so that adding and deleting share one set of arguments;
// when adding, they accept a route that already exists, which lets an apply be repeated. Tunnel
// addresses and host routes through an interface are IPv4 only, and IPv6 is merely refused while a
// tunnel takes all traffic.
const char* OpWord(Op op) { return op == Op::kAdd ? "add" : "delete"; }

// `what` starts the message's statement, as in "netcfg: a host route's address must be an IPv4
// address, not fd7a::2".
base::Error NeedIPv4(const base::Addr& a, std::string_view what) {
  if (a.Is4()) return {};
  return base::Errorf("netcfg: {} must be an IPv4 address, not {}", what, a.String());
}

}  // namespace

// Reads "key: value" lines and skips everything else. The split is at the first colon, so
// "gateway: fe80::1" keeps its whole address as the value.
RouteGetAnswer ParseRouteGetAnswer(std::string_view out) {
  RouteGetAnswer got;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = base::TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (key == "gateway") {
      // A value that is no address, such as "link#4", leaves the gateway invalid, which Route
      // defines as being on the interface's link.
      if (auto a = base::ParseAddr(value)) got.gateway = *a;
    } else if (key == "interface" && !value.empty()) {
      got.ifname = value;
    }
  }
  return got;
}

base::Error Darwin::setAddress(const base::Context& ctx, const std::string& ifname,
                               const base::Prefix& prefix, int mtu) {
  base::Addr a = prefix.Address();
  if (auto err = NeedIPv4(a, "the tunnel's address")) return err;
  // The address is given as both ends of the point-to-point link with a one-address mask. The
  // prefix length is not passed on, so Apply has to add the network route itself.
  std::vector<std::string> args = {ifname,     "inet",    a.String(),
                                   a.String(), "netmask", "255.255.255.255"};
  if (mtu > 0) {
    args.push_back("mtu");
    args.push_back(std::to_string(mtu));
  }
  args.push_back("up");
  return run(ctx, "ifconfig", std::move(args));
}

base::Error Darwin::Apply(const base::Context& ctx, std::string_view ifname,
                          const base::Prefix& prefix, int mtu) {
  if (auto err = CheckInterfaceName(ifname)) return err;
  if (!prefix.IsValid()) return base::NewError("netcfg: invalid address prefix");
  const std::string name(ifname);
  if (auto err = setAddress(ctx, name, prefix, mtu)) return err;
  // utun is point-to-point: packets to our own address would go out into
  // the tunnel unless its host route points at the loopback interface.
  const std::string a = prefix.Address().String();
  // The result of the fallback "add" is dropped, so a failure here does not keep Apply from adding
  // the network route.
  if (run(ctx, "route", {"-q", "-n", "change", "-inet", "-host", a, "-interface", "lo0"})) {
    (void)run(ctx, "route", {"-q", "-n", "add", "-inet", "-host", a, "-interface", "lo0"});
  }
  return run(ctx, "route",
             {"-q", "-n", "add", "-inet", prefix.Masked().String(), "-interface", name});
}

base::Error Darwin::AddHostRoute(const base::Context& ctx, std::string_view ifname,
                                 const base::Addr& addr) {
  if (auto err = CheckInterfaceName(ifname)) return err;
  if (auto err = NeedIPv4(addr, "a host route's address")) return err;
  return run(
      ctx, "route",
      {"-q", "-n", "add", "-inet", addr.String() + "/32", "-interface", std::string(ifname)});
}

base::Error Darwin::RemoveHostRoute(const base::Context& ctx, std::string_view ifname,
                                    const base::Addr& addr) {
  if (auto err = CheckInterfaceName(ifname)) return err;
  if (auto err = NeedIPv4(addr, "a host route's address")) return err;
  return run(
      ctx, "route",
      {"-q", "-n", "delete", "-inet", addr.String() + "/32", "-interface", std::string(ifname)});
}

base::Result<Route> Darwin::BestRoute(const base::Context& ctx, const base::Addr& addr) {
  if (!addr.IsValid()) return std::unexpected(base::NewError("netcfg: invalid address"));
  base::Command cmd;
  cmd.argv = {"route", "-n", "get"};
  if (addr.Is6()) cmd.argv.push_back("-inet6");
  cmd.argv.push_back(addr.String());
  // The error below quotes only res.out, so the tool's complaints must land there too. Stray
  // warnings do no harm, as the parser skips lines it does not know.
  cmd.combine_output = true;
  base::ProcessResult res = runner_.Run(ctx, cmd);
  if (!res.ok()) {
    return std::unexpected(base::WrapAs(
        res.error,
        fmt::format("route get {}: {}: {}", addr.String(), res.error, base::TrimSpace(res.out))));
  }
  RouteGetAnswer got = ParseRouteGetAnswer(res.out);
  if (got.ifname.empty()) return std::unexpected(base::NewError("no route to " + addr.String()));
  auto index = interfaces_.IndexOf(got.ifname);
  if (!index) return std::unexpected(index.error());
  return Route{*index, got.gateway};
}

// The two halves together cover all of IPv4 and are more specific than the default route, so they
// win over it without replacing it.
base::Error Darwin::halfRoutes(const base::Context& ctx, const std::string& ifname, Op op) {
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    base::Error err =
        run(ctx, "route", {"-q", "-n", OpWord(op), "-inet", half, "-interface", ifname});
    // Returns before IPv6 is refused and may leave the first half in place; the caller's undo
    // removes it. Failed deletions are ignored, so a removal can follow a partial apply.
    if (err && op == Op::kAdd && !IsExists(err)) return err;
  }
  refuseIPv6(ctx, op);
  return {};
}

// Best effort: results are dropped, so a failure here does not fail the tunnel.
void Darwin::refuseIPv6(const base::Context& ctx, Op op) {
  for (const char* half : {"::/1", "8000::/1"}) {
    if (op == Op::kAdd) {
      (void)run(ctx, "route", {"-q", "-n", "add", "-inet6", half, "::1", "-reject"});
    } else {
      (void)run(ctx, "route", {"-q", "-n", "delete", "-inet6", half});
    }
  }
}

// Keeps packets to the server on the physical network. A single-address route is more specific
// than the half routes, which would otherwise send the tunnel's own packets back into it.
base::Error Darwin::hostRoute(const base::Context& ctx, Op op, const ExitConfig& x) {
  // Looked up even when a gateway makes the name unnecessary, so an unknown interface is an error
  // in both cases, also when deleting.
  auto name = interfaces_.NameOf(x.Via.IfIndex);
  if (!name) return name.error();
  std::vector<std::string> args = {"-q", "-n", OpWord(op), "-host", x.Endpoint.String()};
  if (x.Via.Gateway.IsValid()) {
    args.push_back(x.Via.Gateway.String());
  } else {
    args.push_back("-interface");
    args.push_back(*name);
  }
  base::Error err = run(ctx, "route", std::move(args));
  if (op == Op::kAdd && IsExists(err)) return {};
  return err;
}

// Adds a default route scoped to the physical interface, which sockets bound to that interface use
// while the half routes catch the rest. Index 0 means there is no such route to keep.
base::Error Darwin::scopedDefault(const base::Context& ctx, const Route& r, Op op) {
  if (r.IfIndex == 0) return {};
  auto name = interfaces_.NameOf(r.IfIndex);
  if (!name) return name.error();
  std::vector<std::string> args = {"-q", "-n", OpWord(op), "-ifscope", *name, "default"};
  // A deletion is identified by scope and "default" alone, so the gateway is given only when
  // adding.
  if (op == Op::kAdd) {
    if (r.Gateway.IsValid()) {
      args.push_back(r.Gateway.String());
    } else {
      args.push_back("-interface");
      args.push_back(*name);
    }
  }
  base::Error err = run(ctx, "route", std::move(args));
  if (op == Op::kDelete || IsExists(err)) return {};
  return err;
}

}  // namespace zarkel::netcfg
