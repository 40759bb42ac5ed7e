// Backup stores: where chunk blobs and sealed snapshots go.
//
// Every store holds chunk blobs named by their id and, per snapshot, a
// sealed summary (meta), a sealed manifest and the list of chunks it uses
// (refs). A store never decrypts: it checks names, keeps files safe against
// half-written states and removes what nothing needs. DirStore is the store
// in a folder; the store server keeps one per source device, so its layout
// is permanent:
//
//   chunks/<first two characters of the id>/<id>   one chunk blob
//   snapshots/<name>.meta    sealed Snapshot; its presence = complete
//   snapshots/<name>.full    sealed Manifest
//   snapshots/<name>.refs    the ids used, sorted, each once, 32 raw bytes
//   any of them + a suffix ending in ".tmp"          a file being written
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zarkel::backup {

// "not found in the backup store": no such chunk, snapshot or source.
extern const base::Error ErrNotFound;
// "a backup of that name is stored already".
extern const base::Error ErrExists;
// "the backup is locked and cannot be deleted yet" (HTTP stores only).
extern const base::Error ErrLocked;
// A snapshot refused because its reference list names chunks the store
// does not hold (removed since the client asked, or a store folder that
// changed): "the store no longer holds N of the pieces this backup needs;
// the next backup sends them again".
extern const base::Error ErrChunksGone;

// A complete snapshot as a store lists it.
struct SnapshotBlob {
  std::string Name;
  std::string Meta;  // the sealed meta; JSON: standard base64 with padding
  friend bool operator==(const SnapshotBlob&, const SnapshotBlob&) = default;
};

struct Stats {
  int64_t Snapshots = 0;
  int64_t Chunks = 0;
  int64_t Bytes = 0;
  friend bool operator==(const Stats&, const Stats&) = default;
};

// What a prune removed.
struct Pruned {
  int64_t Removed = 0;  // chunk files
  int64_t Freed = 0;    // their bytes
};

using IDSet = std::unordered_set<std::string>;

// The operations every store offers. Implementations are safe for several
// threads at once where the upload workers need it (Missing, PutChunk,
// GetChunk with distinct ids); writes of refs and snapshots, deletions and
// prunes are serialised by their callers.
class Store {
 public:
  virtual ~Store() = default;

  // Removes the snapshot; ErrNotFound when absent; ErrLocked (HTTP stores)
  // when the store refuses yet.
  virtual base::Error DeleteSnapshot(const base::Context& ctx, std::string_view name) = 0;
  // The chunk blob; ErrNotFound when absent.
  virtual base::Result<std::string> GetChunk(const base::Context& ctx, std::string_view id) = 0;
  // The manifest blob; ErrNotFound when absent.
  virtual base::Result<std::string> GetSnapshot(const base::Context& ctx,
                                                std::string_view name) = 0;
  // Those of ids the store lacks, in the given order (duplicates stay).
  virtual base::Result<std::vector<std::string>> Missing(const base::Context& ctx,
                                                         const std::vector<std::string>& ids) = 0;
  // Removes every chunk not in keep. out gets the counts, also when an
  // error (a cancelled context) stops it early.
  virtual base::Error Prune(const base::Context& ctx, const IDSet& keep, Pruned& out) = 0;
  // Stores the blob; an id already held keeps its blob and succeeds.
  virtual base::Error PutChunk(const base::Context& ctx, std::string_view id,
                               std::string_view blob) = 0;
  // Stores a snapshot; ErrExists when a complete one of that name is there.
  virtual base::Error PutSnapshot(const base::Context& ctx, std::string_view name,
                                  std::string_view meta, std::string_view manifest) = 0;
  // Every complete snapshot, oldest first (snapshotLess). A summary that
  // cannot be read is an error, never a snapshot left out.
  virtual base::Result<std::vector<SnapshotBlob>> Snapshots(const base::Context& ctx) = 0;
  virtual base::Result<backup::Stats> Stats(const base::Context& ctx) = 0;

  // Records the chunks the snapshot about to be stored uses, before
  // PutSnapshot; ErrExists when it is complete already. A store without
  // reference lists answers ErrNotFound (this default), which callers take
  // as "not offered".
  virtual base::Error PutRefs(const base::Context& ctx, std::string_view name,
                              const std::vector<std::string>& ids);
};

// A chunk blob written into a folder store as it arrives, so that a blob
// received over the network is never held whole (DirStore::BeginChunk).
// Write appends to its temporary file; Commit hands the file to the store
// as PutChunk does. A writer dropped before Commit, or whose Write or
// Commit failed, removes its file: nothing half-written ever takes the
// chunk's name.
class ChunkWriter {
 public:
  ChunkWriter(ChunkWriter&& other) noexcept;
  ChunkWriter& operator=(ChunkWriter&&) = delete;
  ~ChunkWriter();

  base::Error Write(std::string_view part);
  // An id the store holds by now (another writer's, or stored before)
  // keeps that blob and succeeds.
  base::Error Commit();

 private:
  friend class DirStore;
  ChunkWriter() = default;
  void discard();

  std::string root_;  // of the store
  std::string path_;  // the chunk's
  std::string tmp_;   // the file being written; empty once handed over
  base::UniqueFD fd_;
};

// The store in a folder. Holds no state of its own (waiting chunks are in
// the folder's ChunkBatch); looks at the context only in Prune. Several
// threads may write different chunk ids at once (temporary files have
// unique names). Chunks become durable and get their names in batches: at
// PutSnapshot and every few thousand chunks (see Sync), not one flush per
// chunk, which would cost a journal commit each. Files larger than the caps
// below are refused when read ("backup store: <path> is too large"), so a
// damaged store cannot make a reader hold gigabytes.
class DirStore final : public Store {
 public:
  explicit DirStore(std::string root);
  const std::string& Root() const { return root_; }

  base::Error DeleteSnapshot(const base::Context& ctx, std::string_view name) override;
  base::Result<std::string> GetChunk(const base::Context& ctx, std::string_view id) override;
  base::Result<std::string> GetSnapshot(const base::Context& ctx, std::string_view name) override;
  base::Result<std::vector<std::string>> Missing(const base::Context& ctx,
                                                 const std::vector<std::string>& ids) override;
  // Also removes ".tmp" files of the chunks tree older than kStaleAge, and
  // .full/.refs files without a .meta older than kStaleAge (a .meta that
  // cannot be looked at keeps them and the error is returned).
  base::Error Prune(const base::Context& ctx, const IDSet& keep, Pruned& out) override;
  // The same, keeping every chunk whose id keep answers true for.
  base::Error PruneKeeping(const base::Context& ctx,
                           const std::function<bool(std::string_view id)>& keep, Pruned& out);
  base::Error PutChunk(const base::Context& ctx, std::string_view id,
                       std::string_view blob) override;
  // A writer for the blob of id, to be sent in parts. Whether the store
  // holds id already is seen at Commit. "bad chunk id" for a malformed id.
  base::Result<ChunkWriter> BeginChunk(std::string_view id);
  // Makes the chunks stored so far durable first (Sync), so a listed
  // snapshot never names chunks a power loss could take back; refuses it
  // with ErrChunksGone when its reference list names a chunk the store does
  // not hold (a snapshot without a list cannot be checked); then the
  // .full, then the .meta.
  base::Error PutSnapshot(const base::Context& ctx, std::string_view name, std::string_view meta,
                          std::string_view manifest) override;
  base::Result<std::vector<SnapshotBlob>> Snapshots(const base::Context& ctx) override;
  base::Result<backup::Stats> Stats(const base::Context& ctx) override;
  base::Error PutRefs(const base::Context& ctx, std::string_view name,
                      const std::vector<std::string>& ids) override;

  // The store makes its chunks durable and names them at PutSnapshot and
  // every few thousand chunks; until then Missing and GetChunk see them
  // through a record shared by every DirStore of the folder in this
  // process. Sync does it now. A waiting chunk whose temporary file is gone
  // is forgotten (Missing again) and reported as an error, so no snapshot
  // can be stored over it.
  base::Error Sync();

  // For the store server. PutRefsRaw writes refs bytes as they came ("bad
  // snapshot name", "bad chunk list" for a length not a multiple of 32,
  // ErrExists). Refs adds the snapshot's ids (hex) to into; RefsRaw gives
  // the file's 32-byte ids as they are. Both: false when the file is
  // missing or malformed, an error when it cannot be read (a prune must
  // then stop rather than forget the snapshot's chunks). Has: whether the
  // .meta exists. Absent: whether it surely does not (an error when that
  // cannot be told). Stored: the .meta's modification time, when the
  // snapshot was stored here.
  base::Error PutRefsRaw(std::string_view name, std::string_view raw);
  base::Result<bool> Refs(std::string_view name, IDSet& into) const;
  base::Result<bool> RefsRaw(std::string_view name, std::string& raw) const;
  base::Result<bool> Absent(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::optional<base::Time> Stored(std::string_view name) const;

  // Paths of the layout.
  std::string ChunkPath(std::string_view id) const;
  std::string SnapshotPath(std::string_view name, std::string_view ext) const;

 private:
  // ErrChunksGone when the snapshot's reference list names chunks not here.
  base::Error holdsEveryRef(std::string_view name) const;

  std::string root_;
};

// Largest objects a store accepts or hands out: a sealed chunk of at most
// 8 MiB stays under the first; the others bound what a reader must hold.
inline constexpr int64_t kMaxChunkBlob = 9 << 20;             // 9,437,184
inline constexpr int64_t kMaxRefsBytes = int64_t{256} << 20;  // 268,435,456
inline constexpr int64_t kMaxManifestBlob = int64_t{1} << 30;
inline constexpr int64_t kMaxMetaBlob = 1 << 20;

// Age after which Prune takes an unfinished file for abandoned.
inline constexpr base::Duration kStaleAge = std::chrono::hours(24);

}  // namespace zarkel::backup

namespace zarkel::base::json {
template <>
struct Record<backup::Stats> {
  static constexpr std::string_view name = "Stats";
  static constexpr auto fields =
      std::tuple(F("snapshots", &backup::Stats::Snapshots), F("chunks", &backup::Stats::Chunks),
                 F("bytes", &backup::Stats::Bytes));
};
// SnapshotBlob's meta travels as base64: use EncodeSnapshotBlobs and
// DecodeSnapshotBlobs below rather than a Record.
}  // namespace zarkel::base::json

namespace zarkel::backup {
// JSON list of SnapshotBlob ({"name", "meta" in standard base64}); null for
// none is never written: an empty list is "[]".
std::string EncodeSnapshotBlobs(const std::vector<SnapshotBlob>& list);
base::Result<std::vector<SnapshotBlob>> DecodeSnapshotBlobs(std::string_view text);
// Standard base64 with padding (libsodium's original variant).
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string& out);
}  // namespace zarkel::backup
