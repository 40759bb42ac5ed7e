/*
 * Applies and removes the routes, address and DNS settings of a tunnel, and cleans up what an
 * earlier run left behind. Backend fixes the order of steps and the undoing on failure, while the
 * steps themselves, such as setDNS, hostRoute and halfRoutes, are carried out by the Darwin and
 * Linux backends. State that must survive a crash sits in the backup directory as one DNS file and
 * one route file per interface. Removal deletes the route file once the routes that matter are
 * gone, and the leftover methods work from whatever files remain.
 */
#include "internal/netcfg/backend.h"

#include <dirent.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace zarkel::netcfg {
namespace {

// File names are prefix, interface name and suffix, and Leftovers takes them apart again. Changing
// any of these strings would hide files written by an earlier run.
constexpr std::string_view kBackupPrefix = "dns-before-";
constexpr std::string_view kRoutesPrefix = "routes-";
constexpr std::string_view kBackupSuffix = ".json";

#ifdef __APPLE__
constexpr const char* kSystemDir = "/Library/Application Support/Veldor Vrin";
// Relative on purpose: DefaultBackupDir joins it to the home directory.
constexpr const char* kUserDir = "Library/Application Support/Veldor Vrin";
#else
constexpr const char* kSystemDir = "/var/lib/veldor-vrin";
constexpr const char* kUserDir = ".local/share/veldor-vrin";
#endif

class SystemInterfacesImpl : public Interfaces {
 public:
  base::Result<uint32_t> IndexOf(std::string_view name) const override {
    // The copy supplies the terminating null that a string_view does not promise. Index 0 is never
    // a real interface, so it signals failure.
    unsigned index = ::if_nametoindex(std::string(name).c_str());
    if (index == 0) return std::unexpected(lookupError("if_nametoindex", std::string(name)));
    return index;
  }
  base::Result<std::string> NameOf(uint32_t index) const override {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(index, name) == nullptr) {
      return std::unexpected(lookupError("if_indextoname", std::to_string(index)));
    }
    return std::string(name);
  }

 private:
  static base::Error lookupError(const char* op, std::string what) {
    // Saved first, because building the error could overwrite errno.
    int code = errno;
    // Systems differ in which of the two codes they set for an unknown interface, so both give the
    // same message.
    if (code == ENODEV || code == ENXIO) {
      return base::NewError("route ip+net: no such network interface");
    }
    return base::Errno(op, std::move(what), code);
  }
};

bool AllValid(const std::vector<base::Addr>& addrs) {
  return std::all_of(addrs.begin(), addrs.end(), [](const base::Addr& a) { return a.IsValid(); });
}

// An empty list passes.
base::Error CheckServers(const std::vector<base::Addr>& servers) {
  if (!AllValid(servers)) return base::NewError("netcfg: invalid DNS server address");
  return {};
}

struct timespec ModTime(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

// A file a previous run left in dir: the tunnel interface its name gives,
// and when it was written.
struct Leftover {
  std::string ifname;
  struct timespec mtime;
};

// The files of dir named prefix + a valid interface name + ".json".
base::Result<std::vector<Leftover>> Leftovers(const std::string& dir, std::string_view prefix) {
  std::vector<Leftover> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A directory that was never created means nothing was left behind, not a failure.
    if (errno == ENOENT) return found;
    return std::unexpected(base::Errno("open", dir, errno));
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(kBackupSuffix)) continue;
    // For routes-utun4.json, 17 characters less 7 and 5 leaves the 5 of utun4. The subtraction
    // cannot wrap: neither prefix contains a dot, so prefix and suffix cannot overlap in a name
    // that has both.
    std::string_view ifname =
        name.substr(prefix.size(), name.size() - prefix.size() - kBackupSuffix.size());
    // A returned error means the name is invalid, as with routes-.json, whose interface part is
    // empty; such files are left alone.
    if (CheckInterfaceName(ifname)) continue;
    struct stat st;
    if (::stat(base::JoinPath(dir, name).c_str(), &st) != 0) continue;
    found.push_back({std::string(ifname), ModTime(st)});
  }
  ::closedir(d);
  return found;
}

}  // namespace

const Interfaces& SystemInterfaces() {
  // Constructed on first use, with initialisation that is safe across threads, and kept until the
  // process exits.
  static SystemInterfacesImpl impl;
  return impl;
}

std::string DefaultBackupDir() {
  if (::geteuid() == 0) return kSystemDir;
  const char* home = std::getenv("HOME");
  // Without HOME the path stays relative, so it depends on the working directory.
  if (!home || !*home) return kUserDir;
  return base::JoinPath(home, kUserDir);
}

// The name becomes part of file paths and tool arguments. Refusing a slash keeps the files inside
// the backup directory, and refusing a leading dash keeps a tool from reading the name as an
// option. IF_NAMESIZE counts the terminating null, so the longest accepted name is one character
// shorter.
base::Error CheckInterfaceName(std::string_view name) {
  bool ok = !name.empty() && name.size() < IF_NAMESIZE && name != "." && name != ".." &&
            name.front() != '-' && std::none_of(name.begin(), name.end(), [](char c) {
              return c == '/' || c == '\0' || base::IsSpace(c);
            });
  if (!ok) return base::Errorf("netcfg: invalid interface name {}", base::Quote(name));
  return {};
}

// Goes by the message text alone, so it depends on the wording of the error; an empty error gives
// false.
bool IsExists(const base::Error& err) {
  return err && err.Message().find("exists") != std::string::npos;
}

Backend::Backend(Options opts)
    : runner_(opts.runner ? *opts.runner : base::SystemRunner()),
      interfaces_(opts.interfaces ? *opts.interfaces : SystemInterfaces()),
      backup_dir_(opts.backup_dir.empty() ? DefaultBackupDir() : std::move(opts.backup_dir)),
      resolv_conf_(std::move(opts.resolv_conf)) {}

base::Error Backend::run(const base::Context& ctx, std::string tool,
                         std::vector<std::string> args) {
  base::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(tool);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // Puts both output streams into res.out, so the error carries what the tool printed on either.
  cmd.combine_output = true;
  base::ProcessResult res = runner_.Run(ctx, cmd);
  if (res.ok()) return {};
  return base::ToolError(cmd.argv, res, res.out);
}

std::string Backend::backupPath(std::string_view ifname) const {
  return base::JoinPath(backup_dir_, fmt::format("{}{}{}", kBackupPrefix, ifname, kBackupSuffix));
}

bool Backend::backupExists(std::string_view ifname) const {
  struct stat st;
  // Any stat failure counts as no backup, not just a missing file.
  return ::stat(backupPath(ifname).c_str(), &st) == 0;
}

base::Error Backend::writeBackup(std::string_view ifname, std::string_view data) const {
  // Owner-only modes for directory and file; the atomic write keeps a crash from leaving half a
  // backup.
  if (auto err = base::MkdirAll(backup_dir_, 0700)) return err;
  return base::WriteFileAtomic(backupPath(ifname), data, 0600);
}

std::string Backend::routesPath(std::string_view ifname) const {
  return base::JoinPath(backup_dir_, fmt::format("{}{}{}", kRoutesPrefix, ifname, kBackupSuffix));
}

// Writes down what RemoveLeftoverRoutes needs to undo the routes after a crash. The endpoint key
// is present only for an exit, and its presence later decides whether a host route or a scoped
// default is deleted.
void Backend::recordRoutes(const std::string& ifname, const Route& via,
                           const base::Addr& endpoint) {
  base::json::Value rec = base::json::Value::object();
  if (endpoint.IsValid()) rec["endpoint"] = endpoint.String();
  if (via.IfIndex != 0) {
    // The name is stored because an index may belong to another interface by the next run; cleanup
    // looks the index up again.
    auto name = interfaces_.NameOf(via.IfIndex);
    if (name) rec["via"] = *name;
    if (via.Gateway.IsValid()) rec["gateway"] = via.Gateway.String();
  }
  // Like the DNS backup, a record that cannot be written does not stop the
  // tunnel.
  if (base::MkdirAll(backup_dir_, 0700)) return;
  (void)base::WriteFileAtomic(routesPath(ifname), base::json::Dump(rec), 0600);
}

void Backend::forgetRoutes(const std::string& ifname) {
  (void)base::RemoveFile(routesPath(ifname));
}

// Changing and restoring DNS share one mutex, so they cannot interleave. It is released on return,
// which lets ApplyExit and ApplyVia call their removal methods, which take it again, after a
// failure here.
base::Error Backend::lockedSetDNS(const base::Context& ctx, const std::string& ifname,
                                  const std::vector<base::Addr>& servers) {
  std::lock_guard lock(dns_mu_);
  return setDNS(ctx, ifname, servers);
}

base::Error Backend::lockedRestoreDNS(const base::Context& ctx, const std::string& ifname) {
  std::lock_guard lock(dns_mu_);
  return restoreDNS(ctx, ifname);
}

// Checks its input before touching the system, then sets the address, records the routes, adds the
// host route, adds the half routes and changes DNS last. A failure in the last two steps undoes
// the whole exit.
base::Error Backend::ApplyExit(const base::Context& ctx, const ExitConfig& x) {
  if (auto err = CheckInterfaceName(x.Interface)) return err;
  if (!x.Addr.IsValid()) return base::NewError("netcfg: public server tunnel without an address");
  if (!x.Endpoint.IsValid()) return base::NewError("netcfg: public server without an address");
  if (auto err = CheckServers(x.DNS)) return err;

  base::Addr own = x.Addr.Address();
  if (auto err = setAddress(ctx, x.Interface, base::Prefix(own, own.BitLen()), x.MTU)) return err;
  if (x.Via.IfIndex == 0) return base::NewError("no route to the public server");
  // Recorded before the first route is added, so a crash at any later point still leaves something
  // to clean up from.
  recordRoutes(x.Interface, x.Via, x.Endpoint);
  // The server's own address keeps going through the physical network, or
  // the tunnel's packets would loop into the tunnel once the halves stand.
  if (auto err = hostRoute(ctx, Op::kAdd, x)) return err;
  // Traffic the tunnel carries must not ask its names elsewhere: a DNS
  // change that fails undoes the exit as a route that fails does.
  base::Error err = halfRoutes(ctx, x.Interface, Op::kAdd);
  if (!err) err = lockedSetDNS(ctx, x.Interface, x.DNS);
  // The removal's own error is dropped so that the caller sees what went wrong first.
  if (err) (void)RemoveExit(ctx, x);
  return err;
}

// DNS and half route failures do not stop the removal or show in the result; only the host route's
// outcome decides that and whether the record is kept.
base::Error Backend::RemoveExit(const base::Context& ctx, const ExitConfig& x) {
  if (auto err = CheckInterfaceName(x.Interface)) return err;
  (void)lockedRestoreDNS(ctx, x.Interface);
  (void)halfRoutes(ctx, x.Interface, Op::kDelete);
  base::Error err;
  // Index 0 means there is no physical route to remove, so err stays empty and the record is
  // deleted.
  if (x.Via.IfIndex != 0) {
    if (!x.Endpoint.IsValid()) return base::NewError("netcfg: public server without an address");
    err = hostRoute(ctx, Op::kDelete, x);
  }
  // A host route that could not be removed is tried again at the next start.
  if (!err) forgetRoutes(x.Interface);
  return err;
}

base::Error Backend::ApplyVia(const base::Context& ctx, const ViaConfig& v) {
  if (auto err = CheckInterfaceName(v.Interface)) return err;
  if (auto err = CheckServers(v.DNS)) return err;
  // The invalid address keeps the endpoint key out of the record, which marks it as a scoped
  // default.
  recordRoutes(v.Interface, v.Via, base::Addr());
  if (auto err = scopedDefault(ctx, v.Via, Op::kAdd)) return err;
  base::Error err = halfRoutes(ctx, v.Interface, Op::kAdd);
  if (!err) err = lockedSetDNS(ctx, v.Interface, v.DNS);
  if (err) (void)RemoveVia(ctx, v);
  return err;
}

base::Error Backend::RemoveVia(const base::Context& ctx, const ViaConfig& v) {
  if (auto err = CheckInterfaceName(v.Interface)) return err;
  (void)lockedRestoreDNS(ctx, v.Interface);
  // Here the half routes decide the result and whether the record stays, while a scoped default
  // that cannot be deleted is ignored.
  base::Error err = halfRoutes(ctx, v.Interface, Op::kDelete);
  (void)scopedDefault(ctx, v.Via, Op::kDelete);
  if (!err) forgetRoutes(v.Interface);
  return err;
}

base::Error Backend::RestoreLeftoverDNS(const base::Context& ctx) {
  auto listed = Leftovers(backup_dir_, kBackupPrefix);
  if (!listed) return listed.error();
  std::vector<Leftover>& found = *listed;

  // A second tunnel's backup holds the first tunnel's settings: undo the
  // newest first so that the oldest settings are the ones left.
  std::sort(found.begin(), found.end(), [](const Leftover& a, const Leftover& b) {
    // With files written at 10 s and 20 s, the later one is restored first and the earlier one has
    // the last word. Equal times fall back to the name, so the order is always defined.
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.ifname < b.ifname;
  });
  base::Error first;
  for (const auto& l : found) {
    // One failure does not stop the others; the first error is kept for the caller.
    if (auto err = lockedRestoreDNS(ctx, l.ifname); err && !first) first = err;
  }
  return first;
}

// Deletes the routes listed in each leftover record and then the record itself, even if it was
// unreadable or a deletion failed, so each record is tried once. Only unreadable records are
// reported.
base::Error Backend::RemoveLeftoverRoutes(const base::Context& ctx) {
  auto found = Leftovers(backup_dir_, kRoutesPrefix);
  if (!found) return found.error();
  if (found->empty()) return {};
  // Not tied to an interface: it stays when the tunnel's goes.
  refuseIPv6(ctx, Op::kDelete);
  base::Error first;
  for (const auto& l : *found) {
    std::string path = routesPath(l.ifname);
    // Starts as an error, so a file that cannot be read ends up in the same branch as one that
    // does not parse.
    base::Result<base::json::Value> rec = std::unexpected(base::Error());
    if (auto text = base::ReadFile(path)) rec = base::json::Parse(*text);
    // A missing or non-string value reads as empty text. An empty via names no interface, so its
    // lookup fails and no route is deleted for that record.
    auto field = [&](const char* key) -> std::string {
      if (!rec || !rec->is_object()) return {};
      auto it = rec->find(key);
      return it != rec->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!rec || !rec->is_object()) {
      if (!first) first = base::Errorf("netcfg: unreadable route record {}", path);
    } else if (auto index = interfaces_.IndexOf(field("via"))) {
      // An interface that is gone took these routes with it.
      Route via{*index, base::ParseAddr(field("gateway")).value_or(base::Addr())};
      if (auto endpoint = base::ParseAddr(field("endpoint"))) {
        (void)hostRoute(ctx, Op::kDelete, ExitConfig{.Endpoint = *endpoint, .Via = via});
      } else {
        (void)scopedDefault(ctx, via, Op::kDelete);
      }
    }
    (void)base::RemoveFile(path);
  }
  return first;
}

std::unique_ptr<Network> NewDarwin(Options opts) {
  return std::make_unique<Darwin>(std::move(opts));
}

std::unique_ptr<Network> NewLinux(Options opts) { return std::make_unique<Linux>(std::move(opts)); }

// Both backends are compiled on either platform; only this choice depends on the system.
std::unique_ptr<Network> NewSystem(Options opts) {
#ifdef __APPLE__
  return NewDarwin(std::move(opts));
#else
  return NewLinux(std::move(opts));
#endif
}

}  // namespace zarkel::netcfg
