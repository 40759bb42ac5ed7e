// The store protocol's server: a device that keeps backups for the other
// devices of the network serves one folder store per source device over
// plain HTTP on port 41822 of its private address.
//
// A source writes only into its own sub-folder ("<sanitized name>-<id>");
// any device may read any sub-folder. The server never sees a key. A
// snapshot cannot be deleted before the deletion lock has run out since it
// was stored. Each source has a reader/writer lock: chunk uploads and
// "missing" share it, the routes that change snapshots (refs, snapshot
// upload, deletion, prune) hold it alone, so a prune never races an upload.
// Every request body and answer has a size cap; manifests and reference
// lists are streamed through temporary files, never held whole.
//
// Serving it, with any listener (the private network's, or loopback):
//   Server store(root, authorize);
//   base::HTTPServer http(store.Handler());
//   http.Start(std::move(listener));
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/source_lock.h"
#include "internal/backup/store.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_server.h"
#include "internal/base/json.h"

namespace zarkel::backup {

inline constexpr uint16_t kStorePort = 41822;
inline constexpr int kStoreProtocol = 2;

// Body caps of the protocol.
inline constexpr size_t kMaxMissingBody = 4 << 20;           // JSON list of ids
inline constexpr size_t kMaxChunkBody = 9 << 20;             // one sealed chunk
inline constexpr size_t kMaxRefsBody = 256 << 20;            // 32-byte ids
inline constexpr size_t kMaxManifestBody = size_t{1} << 30;  // one sealed manifest
// Ids to keep, one per line: as many as one reference list may hold, each
// with room for a "\r\n".
inline constexpr size_t kMaxKeepIDs = size_t{kMaxRefsBytes} / 32;  // 8,388,608
inline constexpr size_t kMaxKeepBody = kMaxKeepIDs * 66;
inline constexpr size_t kMaxKeepLine = 64 << 10;

// A chunk id as its 32 bytes; sorted in the byte order of its hex text.
using RawID = std::array<uint8_t, 32>;
static_assert(sizeof(RawID) == 32);

// The ids of a prune's body, fed in pieces as they arrive: one per line
// with white space around, lines of at most kMaxKeepLine, at most
// kMaxKeepIDs ids. A line that is not a chunk id names no chunk and is
// passed over.
class KeepListReader {
 public:
  // An error ("line too long", "too many ids") ends the list.
  base::Error Add(std::string_view part);
  // After the last part: the ids, sorted, each once.
  base::Result<std::vector<RawID>> Finish();

 private:
  base::Error take();

  std::string line_;
  std::vector<RawID> ids_;
};

// The answer of GET /.
struct StoreInfo {
  bool OK = false;
  int Protocol = 0;
  int64_t LockDays = 0;
};

// One source device of GET /sources.
struct Source {
  uint32_t ID = 0;
  std::string Name;        // the sub-folder's name without "-<id>"
  int64_t Snapshots = 0;   // complete snapshots
  std::string LatestName;  // the newest snapshot, if any
  std::string Latest;      // its sealed meta, standard base64
  friend bool operator==(const Source&, const Source&) = default;
};

// Who is calling: the device's name and whether the call is allowed. With
// id 0 any device of the network is allowed; with another id only that
// device. The service's hook tells devices apart by the remote address.
struct Caller {
  std::string Name;
  bool Allowed = false;
};
using Authorize = std::function<Caller(const base::ServerRequest& req, uint32_t id)>;

// The protocol's {src}: an unsigned decimal number of at most 32 bits.
bool ParseDeviceID(std::string_view s, uint32_t& out);

// A device name made safe as a folder name: a-z, A-Z, 0-9, space, "-",
// "." and "_" kept, trimmed, "device" for "", "." and "..", at most 48 bytes.
std::string sanitize(std::string_view name);

class Server {
 public:
  // root holds the source sub-folders; clock gives "now" for the deletion
  // lock (the .meta's modification time is when a snapshot was stored).
  Server(std::string root, Authorize auth, base::Clock& clock = base::SystemClock());
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The deletion lock; zero or less: none. Applies from the next request.
  void SetLock(base::Duration d) { lock_.store(d.count()); }
  base::Duration Lock() const { return base::Duration(lock_.load()); }

  // The handler of every route. The server must outlive it.
  base::HTTPHandler Handler();

  // Every source sub-folder of root, in name order, with its snapshot
  // count and newest snapshot. A missing root has none.
  base::Result<std::vector<Source>> Sources() const;

  // The folder store of a source, its sub-folder found by "-<id>" (a
  // renamed device keeps its first folder) or, with create, made as
  // sanitize(name) + "-" + id. ErrNotFound when absent without create.
  struct Found {
    DirStore store;
    std::shared_ptr<SourceLock> lock;
  };
  base::Result<Found> storeFor(uint32_t id, std::string_view name, bool create);

  // When the lock of a stored snapshot ends, and whether that is still ahead.
  struct Until {
    base::Time end;
    bool locked = false;
  };
  Until lockedUntil(const DirStore& store, std::string_view name) const;

 private:
  void serve(base::ServerRequest& req, base::ServerResponse& res);

  std::string root_;
  Authorize auth_;
  base::Clock& clock_;
  std::atomic<int64_t> lock_{0};
  std::mutex mu_;
  std::map<uint32_t, std::string> dirs_;                   // guarded by mu_
  std::map<uint32_t, std::shared_ptr<SourceLock>> locks_;  // guarded by mu_
};

// The folder store of one source under a local folder, in the server's
// layout. ErrNotFound when its sub-folder is absent and create is off.
base::Result<DirStore> OpenLocal(const std::string& root, uint32_t id, std::string_view name,
                                 bool create);

}  // namespace zarkel::backup

namespace zarkel::base::json {
template <>
struct Record<backup::StoreInfo> {
  static constexpr std::string_view name = "StoreInfo";
  static constexpr auto fields =
      std::tuple(F("ok", &backup::StoreInfo::OK), F("protocol", &backup::StoreInfo::Protocol),
                 F("lock_days", &backup::StoreInfo::LockDays));
};
template <>
struct Record<backup::Source> {
  static constexpr std::string_view name = "Source";
  static constexpr auto fields =
      std::tuple(F("id", &backup::Source::ID), F("name", &backup::Source::Name),
                 F("snapshots", &backup::Source::Snapshots),
                 F("latest_name", &backup::Source::LatestName, kOmitEmpty),
                 F("latest", &backup::Source::Latest, kOmitEmpty));
};
}  // namespace zarkel::base::json
