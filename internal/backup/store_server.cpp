/*
 * Maps source device ids to sub-folders of one root and opens a folder store for each. The id is
 * the number after the last "-" of a folder name, and the text before it is only a label, so
 * lookups go by id alone. storeFor scans the root until an id has a known path, then answers from
 * dirs_, with one shared lock per id, both under mu_. Sources reads the disk on each call, and
 * OpenLocal borrows storeFor through a short-lived Server.
 */
#include "internal/backup/store_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "internal/backup/snapshot.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace zarkel::backup {

// from_chars takes no sign or space for an unsigned type and reports 4294967296 as out of range.
// The end check refuses "7x", though out may hold 7 by then, so use out only on true.
bool ParseDeviceID(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

namespace {

// "-<decimal id>" at the end of a sub-folder name; the id when it fits in
// 32 bits.
bool SuffixID(std::string_view name, uint32_t& id, std::string_view* rest = nullptr) {
  size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' &&
         name[name.size() - 1 - digits] <= '9') {
    ++digits;
  }
  // A name of digits only, such as "123", has no character before them; the size test stops the
  // index from wrapping below zero.
  if (digits == 0 || digits + 1 > name.size() || name[name.size() - 1 - digits] != '-') {
    return false;
  }
  if (!ParseDeviceID(name.substr(name.size() - digits), id)) return false;
  if (rest) *rest = name.substr(0, name.size() - digits - 1);
  return true;
}

// The sub-folders of root in name order; a missing root has none.
base::Result<std::vector<std::string>> SubFolders(const std::string& root) {
  std::vector<std::string> out;
  DIR* d = ::opendir(root.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return std::unexpected(base::Errno("open", root, errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // Links are not followed, so a link to a folder is skipped like a plain file.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    out.emplace_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorted, "A-7" comes before "B-7", so storeFor settles on the
  // same folder in each run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string sanitize(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    }
  }
  out = std::string(base::TrimSpace(out));
  // Tested after the filter, which can itself produce these names: "/.." has become ".." by now.
  if (out.empty() || out == "." || out == "..") out = "device";
  if (out.size() > 48) out.resize(48);
  return out;
}

Server::Server(std::string root, Authorize auth, base::Clock& clock)
    : root_(std::move(root)), auth_(std::move(auth)), clock_(clock) {}

base::HTTPHandler Server::Handler() {
  return [this](base::ServerRequest& req, base::ServerResponse& res) { serve(req, res); };
}

base::Result<Server::Found> Server::storeFor(uint32_t id, std::string_view name, bool create) {
  std::lock_guard lk(mu_);
  auto& lock = locks_[id];
  if (!lock) lock = std::make_shared<SourceLock>();
  auto it = dirs_.find(id);
  if (it == dirs_.end()) {
    auto subs = SubFolders(root_);
    if (subs) {
      for (const auto& sub : *subs) {
        uint32_t sub_id = 0;
        if (SuffixID(sub, sub_id) && sub_id == id) {
          it = dirs_.emplace(id, base::JoinPath(root_, sub)).first;
          break;
        }
      }
    }
  }
  if (it == dirs_.end()) {
    if (!create) return std::unexpected(ErrNotFound);
    // The suffix is what SuffixID reads back later: "dev 7" with id 7 becomes "dev 7-7".
    std::string path = base::JoinPath(root_, sanitize(name) + "-" + std::to_string(id));
    if (auto err = base::MkdirAll(path, 0700)) return std::unexpected(err);
    it = dirs_.emplace(id, path).first;
  }
  return Found{DirStore(it->second), lock};
}

Server::Until Server::lockedUntil(const DirStore& store, std::string_view name) const {
  base::Duration lock = Lock();
  if (lock <= base::Duration::zero()) return {};
  auto stored = store.Stored(name);
  if (!stored) return {};
  Until u{.end = stored->Add(lock)};
  // Strictly before: at the very moment of end the snapshot is free.
  u.locked = clock_.Now().Before(u.end);
  return u;
}

base::Result<std::vector<Source>> Server::Sources() const {
  auto subs = SubFolders(root_);
  if (!subs) return std::unexpected(subs.error());
  std::vector<Source> out;
  for (const auto& sub : *subs) {
    Source s;
    std::string_view rest;
    if (!SuffixID(sub, s.ID, &rest)) continue;
    s.Name = std::string(rest);
    DirStore store(base::JoinPath(root_, sub));
    // A folder whose snapshots cannot be read, or that has none, is still listed, with count 0 and
    // no latest entry.
    if (auto snaps = store.Snapshots(base::Context()); snaps && !snaps->empty()) {
      s.Snapshots = static_cast<int64_t>(snaps->size());
      s.LatestName = snaps->back().Name;
      s.Latest = Base64Encode(snaps->back().Meta);
    }
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<DirStore> OpenLocal(const std::string& root, uint32_t id, std::string_view name,
                                 bool create) {
  Server local(root, nullptr);
  auto found = local.storeFor(id, name, create);
  if (!found) return std::unexpected(found.error());
  return std::move(found->store);
}

}  // namespace zarkel::backup
