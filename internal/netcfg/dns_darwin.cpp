// DNS settings on macOS: networksetup per network service, with the
// settings from before the tunnel in a backup file.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/netcfg/backend.h"
#include "internal/netcfg/darwin_output.h"

namespace zarkel::netcfg {
namespace {

// Points the DNS servers of every enabled macOS network service at the tunnel's and later puts the
// old ones back. setDNS lists the services, saves their servers in a backup file unless one
// exists, and only then changes them; restoreDNS replays that file and removes it. The file is the
// only state that links the two, so a restore also works in a later process. Both flush the
// resolver caches after their changes and go on past a failing service, returning the first error.
// The parsers split the tools' output into trimmed lines, and a final newline yields one more,
// empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    size_t nl = text.find('\n');
    out.push_back(base::TrimSpace(text.substr(0, nl)));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// The backup: one compact object, service name -> its servers (null for
// none), keys sorted.
std::string EncodeBackup(std::vector<std::pair<std::string, std::vector<std::string>>> saved) {
  std::sort(saved.begin(), saved.end());
  base::json::Value obj = base::json::Value::object();
  for (auto& [service, servers] : saved) {
    obj[service] = base::json::Codec<std::vector<std::string>>::Encode(servers);
  }
  return base::json::Dump(obj);
}

// All or nothing: one bad entry rejects the whole text, so a restore never applies half a backup.
// A null value decodes to an empty list, the mark of a service without servers.
base::Result<std::vector<std::pair<std::string, std::vector<std::string>>>> DecodeBackup(
    std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(base::NewError("json: DNS backup is not an object"));
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [service, value] : v->items()) {
    std::vector<std::string> servers;
    if (auto err =
            base::json::Codec<std::vector<std::string>>::Decode(value, servers, "DNS backup")) {
      return std::unexpected(err);
    }
    out.emplace_back(service, std::move(servers));
  }
  return out;
}

}  // namespace

std::vector<std::string> ParseNetworkServices(std::string_view out) {
  // The notice reads "An asterisk (*) denotes that a network service is
  // disabled."
  std::vector<std::string> services;
  std::vector<std::string_view> lines = Lines(out);
  // Splitting gives at least one line even for empty output, so starting at 1 then finds no
  // services.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty() || lines[i].front() == '*') continue;
    services.emplace_back(lines[i]);
  }
  return services;
}

std::vector<std::string> ParseDNSServers(std::string_view out) {
  std::vector<std::string> servers;
  for (std::string_view line : Lines(out)) {
    // The tool's own spelling is kept, so a restore hands back exactly what was read.
    if (base::ParseAddr(line)) servers.emplace_back(line);
  }
  return servers;
}

// Uses the runner directly because run() returns only an error, and the list is needed from
// standard output alone.
base::Result<std::vector<std::string>> Darwin::networkServices(const base::Context& ctx) {
  const base::Command cmd{.argv = {"networksetup", "-listallnetworkservices"}};
  base::ProcessResult res = runner_.Run(ctx, cmd);
  if (!res.ok()) return std::unexpected(base::ToolError(cmd.argv, res, res.err));
  std::vector<std::string> services = ParseNetworkServices(res.out);
  // An error rather than an empty list, so that setDNS stops before it writes a backup or claims
  // success.
  if (services.empty()) return std::unexpected(base::NewError("no network services"));
  return services;
}

// A query that fails counts as no servers, so it does not keep setDNS from going on.
std::vector<std::string> Darwin::getDNS(const base::Context& ctx, const std::string& service) {
  base::ProcessResult res = runner_.Run(ctx, {.argv = {"networksetup", "-getdnsservers", service}});
  if (!res.ok()) return {};
  return ParseDNSServers(res.out);
}

// Best effort: the servers are already set by now, so failures are dropped.
void Darwin::flushDNS(const base::Context& ctx) {
  (void)run(ctx, "dscacheutil", {"-flushcache"});
  (void)run(ctx, "killall", {"-HUP", "mDNSResponder"});
}

base::Error Darwin::setDNS(const base::Context& ctx, const std::string& ifname,
                           const std::vector<base::Addr>& servers) {
  // A tunnel without DNS servers leaves no trace: no listing, no backup, no flush.
  if (servers.empty()) return {};
  auto services = networkServices(ctx);
  if (!services) return services.error();
  // A second application keeps the backup of the first: it holds what the
  // user had, the current settings are already the tunnel's.
  if (!backupExists(ifname)) {
    std::vector<std::pair<std::string, std::vector<std::string>>> saved;
    // Every service is read before the first one is changed.
    for (const auto& service : *services) saved.emplace_back(service, getDNS(ctx, service));
    // Without a saved copy nothing may be changed, as there would be no way back.
    if (auto err = writeBackup(ifname, EncodeBackup(std::move(saved)))) return err;
  }
  base::Error first;
  for (const auto& service : *services) {
    std::vector<std::string> args = {"-setdnsservers", service};
    for (const auto& s : servers) args.push_back(s.String());
    if (auto err = run(ctx, "networksetup", std::move(args)); err && !first) first = err;
  }
  flushDNS(ctx);
  return first;
}

// The file is removed even when a service fails, for example one deleted since, so the next start
// does not meet the same failure again.
base::Error Darwin::restoreDNS(const base::Context& ctx, const std::string& ifname) {
  const std::string path = backupPath(ifname);
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto saved = DecodeBackup(*text);
  // A backup that cannot be read is dropped: if it stayed, setDNS would take it for a good one and
  // save no new settings.
  if (!saved) {
    (void)base::RemoveFile(path);
    return base::Wrap(saved.error(), "netcfg: DNS backup " + path);
  }
  base::Error first;
  for (const auto& [service, servers] : *saved) {
    std::vector<std::string> args = {"-setdnsservers", service};
    // {"Ethernet":null} becomes "-setdnsservers Ethernet Empty".
    if (servers.empty()) {
      args.push_back("Empty");  // clears the service's servers
    } else {
      args.insert(args.end(), servers.begin(), servers.end());
    }
    if (auto err = run(ctx, "networksetup", std::move(args)); err && !first) first = err;
  }
  (void)base::RemoveFile(path);
  flushDNS(ctx);
  return first;
}

}  // namespace zarkel::netcfg
