#include "internal/client/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/files.h"

namespace zarkel::client {
namespace {

using base::Errno;
using base::Error;
using base::JoinPath;

// One lock for every save of the process. The daemon saves under its own
// lock, but a login saves a State no daemon holds yet; without this the two
// could interleave their renames and put an older State in place.
std::mutex& saveMu() {
  static std::mutex mu;
  return mu;
}

// "state.json.tmp.<pid>.<n>": the pid keeps processes apart, n the saves of
// one process (only one is in flight at a time, under saveMu).
std::string tmpName(const std::string& folder) {
  static uint64_t next = 0;
  return JoinPath(folder, fmt::format("{}.{}.{}", kStateTmpPrefix, ::getpid(), next++));
}

// Whether name is a temporary of Save: the bare prefix (as older versions
// named it) or the prefix, a dot and a suffix.
bool isTmp(std::string_view name) {
  if (!name.starts_with(kStateTmpPrefix)) return false;
  return name.size() == kStateTmpPrefix.size() || name[kStateTmpPrefix.size()] == '.';
}

// The pid in a temporary's name; 0 for the bare name or a foreign form.
pid_t tmpOwner(std::string_view name) {
  name.remove_prefix(kStateTmpPrefix.size());
  if (!name.starts_with('.')) return 0;
  name.remove_prefix(1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() || pid <= 0) return 0;
  return pid;
}

// The names of Save's temporaries in folder; a missing folder has none.
base::Result<std::vector<std::string>> listTmps(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(Errno("open", folder, errno));
  }
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(dir)) {
    if (isTmp(e->d_name)) out.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return out;
}

// Removes temporaries no save is writing: those of processes that are gone
// (killed in the middle of a save) and our own (none is in flight while
// saveMu is held). A live process with a reused pid keeps its leftover; it
// is harmless and Delete takes it.
void sweepTmps(const std::string& folder) {
  auto names = listTmps(folder);
  if (!names) return;
  const pid_t self = ::getpid();
  for (const auto& name : *names) {
    pid_t owner = tmpOwner(name);
    bool gone = owner == 0 || owner == self || (::kill(owner, 0) != 0 && errno == ESRCH);
    if (gone) ::unlink(JoinPath(folder, name).c_str());
  }
}

// Makes the renames in folder durable. Some file systems cannot sync a
// folder and say EINVAL; there is nothing more to do on those.
Error syncDir(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", folder, errno);
  base::UniqueFD closer(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return Errno("sync", folder, errno);
  return {};
}

}  // namespace

base::Result<State> readState(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  const std::string name = base::Base(path);
  auto value = base::json::Parse(*text);
  if (!value) return std::unexpected(base::Wrap(value.error(), name));
  // The codec reads null as "nothing to change"; as a whole file it would
  // pass for a State with no identity, so it fails like any other non-object.
  if (value->is_null()) {
    return std::unexpected(base::Wrap(base::NewError("json: cannot decode null into State"), name));
  }
  State state;
  if (auto err = base::json::Codec<State>::Decode(*value, state, "")) {
    return std::unexpected(base::Wrap(err, name));
  }
  return state;
}

base::Result<State> LoadState(const std::string& folder) {
  if (folder.empty()) return std::unexpected(Errno("open", std::string(kStateFile), ENOENT));
  auto state = readState(JoinPath(folder, kStateFile));
  if (state) return state;
  if (auto backup = readState(JoinPath(folder, kStateBackup))) return backup;
  return state;
}

base::Error writeSynced(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errno("open", path, errno);
  base::UniqueFD file(fd);
  if (int code = base::WriteAll(fd, data)) return Errno("write", path, code);
  if (::fsync(fd) != 0) return Errno("sync", path, errno);
  // close can report a deferred write error (network file systems).
  if (::close(file.Release()) != 0) return Errno("close", path, errno);
  return {};
}

base::Error State::Save(const std::string& folder) const {
  if (folder.empty()) return {};
  std::lock_guard lock(saveMu());
  if (auto err = base::MkdirAll(folder, 0700)) return err;
  const std::string data = base::json::EncodeIndent(*this);
  const std::string path = JoinPath(folder, kStateFile);
  // The poll saves the same state again and again: a state.json that holds
  // it already is only made sure of (a sync of clean files waits for
  // nothing), not written, rotated and waited for each time.
  // A save killed before its rename may have left its temporary behind:
  // this path sweeps those too, or they would stay until the state changes.
  if (auto held = base::ReadFile(path); held && *held == data) {
    base::UniqueFD file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return Errno("open", path, errno);
    if (::fsync(file.Get()) != 0) return Errno("sync", path, errno);
    if (auto err = syncDir(folder)) return err;
    sweepTmps(folder);
    return {};
  }
  const std::string tmp = tmpName(folder);
  auto fail = [&](Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  if (auto err = writeSynced(tmp, data)) return fail(err);
  // Only a copy that decodes is worth keeping: a torn state.json must not
  // push the last good one out of state.json.bak.
  if (readState(path)) {
    const std::string bak = JoinPath(folder, kStateBackup);
    if (::rename(path.c_str(), bak.c_str()) != 0) return fail(Errno("rename", path, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Errno("rename", tmp, errno));
  // The new content is in place even when this fails; the error says it may
  // not survive a power loss.
  if (auto err = syncDir(folder)) return err;
  sweepTmps(folder);
  return {};
}

base::Error Delete(const std::string& folder) {
  if (folder.empty()) return {};
  if (auto err = base::RemoveFile(JoinPath(folder, kStateBackup))) return err;
  auto tmps = listTmps(folder);
  if (!tmps) return tmps.error();
  for (const auto& name : *tmps) {
    if (auto err = base::RemoveFile(JoinPath(folder, name))) return err;
  }
  return base::RemoveFile(JoinPath(folder, kStateFile));
}

base::Result<keys::PrivateKey> State::EnsureKey() {
  if (!PrivateKey.empty()) return keys::ParsePrivateKey(PrivateKey);
  auto key = keys::NewPrivateKey();
  if (!key) return std::unexpected(key.error());
  PrivateKey = key->String();
  return *key;
}

}  // namespace zarkel::client
