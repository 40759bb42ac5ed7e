// DNS settings on Linux: /etc/resolv.conf rewritten, with the file from
// before the tunnel (its text, or where it linked to, or that there was
// none) in a backup file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/netcfg/backend.h"

namespace zarkel::netcfg {
namespace {

// What resolv.conf was: a link (systemd-resolved, NetworkManager), a file
// with its text, or absent.
struct Saved {
  std::optional<std::string> link;
  std::optional<std::string> content;
};

base::Result<Saved> ReadCurrent(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Saved{};
    return std::unexpected(base::Errno("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(base::Errno("readlink", path, errno));
    target.resize(static_cast<size_t>(n));
    return Saved{.link = target};
  }
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return Saved{.content = *text};
}

std::string EncodeSaved(const Saved& s) {
  base::json::Value obj = base::json::Value::object();
  if (s.link) {
    obj["link"] = *s.link;
  } else {
    obj["content"] = s.content ? base::json::Value(*s.content) : base::json::Value(nullptr);
  }
  return base::json::Dump(obj);
}

base::Result<Saved> DecodeSaved(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  auto bad = [] { return std::unexpected(base::NewError("json: not a resolv.conf backup")); };
  if (!v->is_object()) return bad();
  Saved s;
  if (auto it = v->find("link"); it != v->end()) {
    if (!it->is_string() || it->get<std::string>().empty()) return bad();
    s.link = it->get<std::string>();
  } else if (auto it = v->find("content"); it != v->end()) {
    if (it->is_string()) {
      s.content = it->get<std::string>();
    } else if (!it->is_null()) {
      return bad();
    }
  } else {
    return bad();
  }
  return s;
}

// Replaces path by a file with data, atomically (a link at path is
// replaced, not followed).
base::Error ReplaceFile(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, 0644);
}

// Replaces path by a symbolic link to target, atomically.
base::Error ReplaceWithLink(const std::string& path, const std::string& target) {
  std::string tmp = path + ".zarkel.tmp";
  (void)base::RemoveFile(tmp);
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return base::Errno("symlink", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    (void)base::RemoveFile(tmp);
    return base::Errno("rename", path, code);
  }
  return {};
}

// The tunnel's servers; search domains and options of the file it replaces
// stay, as they do on macOS where only the servers change.
std::string Render(const std::string& ifname, const std::vector<base::Addr>& servers,
                   std::string_view before) {
  std::string out = fmt::format(
      "# Written by zarkel while the tunnel {} carries this device's traffic;\n"
      "# the settings from before come back when it closes.\n",
      ifname);
  for (const auto& s : servers) out += "nameserver " + s.String() + "\n";
  while (!before.empty()) {
    size_t nl = before.find('\n');
    std::string_view line = base::TrimSpace(before.substr(0, nl));
    before = nl == std::string_view::npos ? std::string_view() : before.substr(nl + 1);
    for (std::string_view keyword : {"search", "domain", "options"}) {
      if (line.starts_with(keyword) && line.size() > keyword.size() &&
          base::IsSpace(line[keyword.size()])) {
        out += std::string(line) + "\n";
      }
    }
  }
  return out;
}

}  // namespace

base::Error Linux::setDNS(const base::Context&, const std::string& ifname,
                          const std::vector<base::Addr>& servers) {
  if (servers.empty()) return {};
  // A second application keeps the backup of the first: it holds what the
  // user had, the current file is already the tunnel's.
  if (!backupExists(ifname)) {
    auto saved = ReadCurrent(resolv_conf_);
    if (!saved) return saved.error();
    if (auto err = writeBackup(ifname, EncodeSaved(*saved))) return err;
  }
  // Read through a link: its target keeps the search domains.
  auto before = base::ReadFile(resolv_conf_);
  return ReplaceFile(resolv_conf_, Render(ifname, servers, before ? *before : ""));
}

base::Error Linux::restoreDNS(const base::Context&, const std::string& ifname) {
  const std::string path = backupPath(ifname);
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto saved = DecodeSaved(*text);
  if (!saved) {
    (void)base::RemoveFile(path);
    return base::Wrap(saved.error(), "netcfg: DNS backup " + path);
  }
  base::Error err;
  if (saved->link) {
    err = ReplaceWithLink(resolv_conf_, *saved->link);
  } else if (saved->content) {
    err = ReplaceFile(resolv_conf_, *saved->content);
  } else {
    err = base::RemoveFile(resolv_conf_);
  }
  // A failed restore keeps the backup: it is the only copy of the user's
  // settings, and the next start tries again.
  if (err) return err;
  (void)base::RemoveFile(path);
  return {};
}

}  // namespace zarkel::netcfg
