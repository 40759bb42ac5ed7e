/*
 * Keeps a backup store in a folder, with chunks filed by the first two characters of their id and
 * up to three files per snapshot: .refs, .full and .meta. A ChunkWriter fills a temporary file and
 * hands it to the ChunkBatch of the same root, which names it later, so lookups ask both the disk
 * and the batch. The .meta is what makes a snapshot exist: PutSnapshot writes it last and
 * DeleteSnapshot removes it first. PutRefs or PutRefsRaw has to run before PutSnapshot, which
 * checks the listed chunks. Pruning deletes chunks the caller does not keep and leftovers that
 * have grown old.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "internal/backup/chunk_batch.h"
#include "internal/backup/platform.h"
#include "internal/backup/snapshot.h"
#include "internal/backup/store.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"

namespace zarkel::backup {

namespace {

const base::Error ErrBadID = base::NewError("bad chunk id");
const base::Error ErrBadName = base::NewError("bad snapshot name");
const base::Error ErrBadList = base::NewError("bad chunk list");

// The size test comes first because the subtraction would wrap around for a string shorter than
// the suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Names in a folder; a missing folder is empty, other failures an error.
base::Result<std::vector<std::string>> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    return std::unexpected(base::Errno("open", path, errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes walks over a folder repeatable. Since the names are
  // copied out, callers may delete files while they go through them.
  std::sort(names.begin(), names.end());
  return names;
}

// Age of a file by its modification time; none when it cannot be read.
std::optional<base::Duration> ageOf(const struct stat& st) {
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ModTimeNs(st))));
  // A modification time in the future gives a negative age, which never exceeds kStaleAge, so such
  // a file is left in place.
  return std::chrono::duration_cast<base::Duration>(std::chrono::system_clock::now() - mtime);
}

// Answers false when the file cannot be examined: in doubt nothing is deleted.
bool stale(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto age = ageOf(st);
  return age && *age > kStaleAge;
}

// Creates a chunk's temporary file: a unique name beside path.
base::Result<base::UniqueFD> createTemp(const std::string& path, std::string& tmp) {
  // The counter separates writers within the process, threads included, and the process number
  // separates processes that share the folder.
  static std::atomic<uint64_t> counter{0};
  static const std::string pid = std::to_string(::getpid());
  // A name left by an earlier process of the same number is skipped.
  for (int tries = 0;; ++tries) {
    tmp = path + "." + pid + "." + std::to_string(counter++) + ".tmp";
    // O_EXCL fails on an existing name, so two writers can never share a temporary file. The .tmp
    // ending is what PruneKeeping recognises.
    base::UniqueFD fd(::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (fd) return fd;
    // A taken name is tried again with the next number, up to 101 attempts. Other errors return at
    // once; BeginChunk relies on the one for a missing folder.
    if (errno != EEXIST || tries == 100) {
      return std::unexpected(base::Errno("open", path, errno));
    }
  }
}

// Syncing a folder makes the renames and removals in it durable. This is best effort: a failure is
// not reported.
void syncPath(const std::string& path) {
  base::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.Get());
}

// The whole file, refused when larger than cap; a missing file matches
// ErrNotExist.
base::Result<std::string> readCapped(const std::string& path, int64_t cap) {
  base::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::Errno("open", path, errno));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(base::Errno("stat", path, errno));
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (st.st_size > cap) {
    return std::unexpected(base::Errorf("backup store: {} is too large", path));
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.Get(), out.data() + got, out.size() - got);
    // A signal may interrupt the read before it transfers anything; the same position is then read
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Errno("read", path, errno));
    if (n == 0) break;  // shrank while we read
    got += static_cast<size_t>(n);
  }
  // Cuts off the unread zero bytes if the file shrank. Bytes appended after the fstat are not
  // read.
  out.resize(got);
  return out;
}

}  // namespace

DirStore::DirStore(std::string root) : root_(std::move(root)) {}

// An id starting with ab goes to chunks/ab/ under its full name. There is no check here: the
// callers below pass ids that went through ValidID or came from HexEncode.
std::string DirStore::ChunkPath(std::string_view id) const {
  std::string p = root_;
  p += "/chunks/";
  p += id.substr(0, 2);
  p += '/';
  p += id;
  return p;
}

std::string DirStore::SnapshotPath(std::string_view name, std::string_view ext) const {
  std::string p = root_;
  p += "/snapshots/";
  p += name;
  p += ext;
  return p;
}

// Any failure of stat reads as "not there". Where that mistake would cost data, Absent is used,
// which tells the two apart.
bool DirStore::Has(std::string_view name) const {
  struct stat st;
  return ::stat(SnapshotPath(name, ".meta").c_str(), &st) == 0;
}

// The .meta is written last, so its modification time is the moment the snapshot became complete.
std::optional<base::Time> DirStore::Stored(std::string_view name) const {
  struct stat st;
  if (::stat(SnapshotPath(name, ".meta").c_str(), &st) != 0) return std::nullopt;
  return base::Time::Unix(0, ModTimeNs(st)).Local();
}

base::Result<std::vector<std::string>> DirStore::Missing(const base::Context&,
                                                         const std::vector<std::string>& ids) {
  // All ids are checked before the first lookup, so one bad id fails the whole call and not a part
  // of it.
  for (const auto& id : ids) {
    if (!ValidID(id)) return std::unexpected(ErrBadID);
  }
  std::vector<std::string> out;
  struct stat st;
  auto batch = ChunkBatch::For(root_);
  for (const auto& id : ids) {
    std::string path = ChunkPath(id);
    // A chunk waiting in the batch is not missing, though it has no file under its own name yet.
    // The answer keeps the order of ids and repeats duplicates.
    if (::stat(path.c_str(), &st) != 0 && !batch->Waiting(path)) out.push_back(id);
  }
  return out;
}

namespace {

// Whether the folder at root holds the chunk file path, or will once its
// batch is flushed.
bool holds(const std::string& root, const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || ChunkBatch::For(root)->Waiting(path);
}

}  // namespace

base::Error DirStore::PutChunk(const base::Context&, std::string_view id, std::string_view blob) {
  if (!ValidID(id)) return ErrBadID;
  // A chunk already held is a success; blob is neither written nor compared with what is there.
  if (holds(root_, ChunkPath(id))) return {};
  auto writer = BeginChunk(id);
  if (!writer) return writer.error();
  // On an early return the writer's destructor removes the temporary file.
  if (auto err = writer->Write(blob)) return err;
  return writer->Commit();
}

base::Result<ChunkWriter> DirStore::BeginChunk(std::string_view id) {
  if (!ValidID(id)) return std::unexpected(ErrBadID);
  ChunkWriter w;
  w.root_ = root_;
  w.path_ = ChunkPath(id);
  auto fd = createTemp(w.path_, w.tmp_);
  // The chunk's folder is created only after a first attempt fails for lack of it, which spares
  // the usual case an extra call.
  if (!fd && base::Is(fd.error(), base::ErrNotExist)) {
    if (auto mk = base::MkdirAll(base::Dir(w.path_), 0700)) return std::unexpected(mk);
    fd = createTemp(w.path_, w.tmp_);
  }
  if (!fd) {
    // After a failure tmp_ still holds the last name tried, which may be another writer's file.
    // Left set, the destructor would delete that file.
    w.tmp_.clear();
    return std::unexpected(fd.error());
  }
  w.fd_ = std::move(*fd);
  return w;
}

// The old writer's tmp_ is emptied explicitly, since a moved-from string may keep its value and
// the old destructor would then delete the file the new writer is filling.
ChunkWriter::ChunkWriter(ChunkWriter&& other) noexcept
    : root_(std::move(other.root_)),
      path_(std::move(other.path_)),
      tmp_(std::exchange(other.tmp_, "")),
      fd_(std::move(other.fd_)) {}

ChunkWriter::~ChunkWriter() { discard(); }

// May run any number of times: a second call finds no descriptor and no name. After a successful
// Commit it does nothing, as tmp_ is empty by then.
void ChunkWriter::discard() {
  fd_.Reset();
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

base::Error ChunkWriter::Write(std::string_view part) {
  if (!fd_) return base::NewError("backup store: chunk writer closed");
  if (int code = base::WriteAll(fd_.Get(), part)) {
    // Closes the descriptor as well, so a later Write or Commit reports a closed writer and a
    // partly written chunk cannot be committed.
    discard();
    return base::Errno("write", path_, code);
  }
  return {};
}

base::Error ChunkWriter::Commit() {
  if (!fd_) return base::NewError("backup store: chunk writer closed");
  // Write-back starts now; ChunkBatch makes the file durable and names it.
  StartWriteBack(fd_.Get());
  // Closed by hand because close can report a write error that a destructor would swallow. Release
  // gives up the descriptor first, so it is not closed twice.
  if (::close(fd_.Release()) != 0) {
    int code = errno;
    discard();
    return base::Errno("close", path_, code);
  }
  // Decided now, not when the writer began: whoever commits under the
  // source's lock sees the folder as a prune left it.
  auto batch = ChunkBatch::For(root_);
  // If another writer brought the same chunk meanwhile, this copy is dropped and the commit still
  // succeeds.
  if (holds(root_, path_) || !batch->Add(path_, tmp_)) {
    discard();
    return {};
  }
  // The temporary file now belongs to the batch; with the name still set, the destructor would
  // delete it before it is renamed.
  tmp_.clear();
  return batch->FlushIfFull();
}

// Looks under the final name first, then at the waiting temporary file, then under the final name
// again once a running flush has settled. An absent chunk becomes ErrNotFound; other errors pass
// through unchanged.
base::Result<std::string> DirStore::GetChunk(const base::Context&, std::string_view id) {
  if (!ValidID(id)) return std::unexpected(ErrBadID);
  std::string path = ChunkPath(id);
  auto data = readCapped(path, kMaxChunkBlob);
  if (!data && base::Is(data.error(), base::ErrNotExist)) {
    auto batch = ChunkBatch::For(root_);
    if (auto tmp = batch->Waiting(path)) {
      data = readCapped(*tmp, kMaxChunkBlob);
    } else {
      // It may be between its two names in a flush right now.
      batch->Settle();
      data = readCapped(path, kMaxChunkBlob);
    }
    if (!data && base::Is(data.error(), base::ErrNotExist)) return std::unexpected(ErrNotFound);
  }
  return data;
}

base::Error DirStore::PutRefs(const base::Context&, std::string_view name,
                              const std::vector<std::string>& ids) {
  if (!ValidName(name)) return ErrBadName;
  // The list of a complete snapshot is never replaced. Without a .meta an earlier attempt was not
  // finished, and its list may be overwritten.
  if (Has(name)) return ErrExists;
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  // Removes neighbours that are equal, which works because the list was just sorted. An id used by
  // many files is stored once.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string raw;
  raw.reserve(sorted.size() * 32);
  std::string bytes;
  for (const auto& id : sorted) {
    // Ids are stored as 32 raw bytes each with no separator, so 1,000 distinct ids make 32,000
    // bytes. The readers depend on this and refuse other lengths.
    if (!ValidID(id) || !HexDecode(id, bytes)) return ErrBadID;
    raw += bytes;
  }
  if (auto err = base::MkdirAll(root_ + "/snapshots", 0700)) return err;
  // The folder is synced with the snapshot's .full, before its .meta.
  return base::WriteFileAtomic(SnapshotPath(name, ".refs"), raw, 0600, false);
}

base::Error DirStore::PutRefsRaw(std::string_view name, std::string_view raw) {
  if (!ValidName(name)) return ErrBadName;
  // Takes the packed form as it is, without sorting or removing duplicates; only whole 32-byte
  // records can be split again. An empty list passes.
  if (raw.size() % 32 != 0) return ErrBadList;
  if (Has(name)) return ErrExists;
  if (auto err = base::MkdirAll(root_ + "/snapshots", 0700)) return err;
  return base::WriteFileAtomic(SnapshotPath(name, ".refs"), raw, 0600, false);
}

// Adds to into without clearing it, so the lists of several snapshots can be gathered in one set.
// False means there is no usable list, and into is then unchanged.
base::Result<bool> DirStore::Refs(std::string_view name, IDSet& into) const {
  std::string raw;
  auto usable = RefsRaw(name, raw);
  if (!usable || !*usable) return usable;
  for (size_t i = 0; i < raw.size(); i += 32) {
    into.insert(HexEncode(std::string_view(raw).substr(i, 32)));
  }
  return true;
}

// Has three results: true with raw filled, false for a list that is missing or cut off within a
// record, and an error when it could not be read. In the last two raw is left as it was.
base::Result<bool> DirStore::RefsRaw(std::string_view name, std::string& raw) const {
  auto data = readCapped(SnapshotPath(name, ".refs"), kMaxRefsBytes);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return false;
    return std::unexpected(data.error());
  }
  if (data->size() % 32 != 0) return false;
  raw = std::move(*data);
  return true;
}

base::Result<bool> DirStore::Absent(std::string_view name) const {
  const std::string meta = SnapshotPath(name, ".meta");
  struct stat st;
  if (::stat(meta.c_str(), &st) == 0) return false;
  // Only ENOENT proves absence. A refused or failing stat returns an error, so that PruneKeeping
  // does not take a snapshot's files for leftovers.
  if (errno == ENOENT) return true;
  return std::unexpected(base::Errno("stat", meta, errno));
}

base::Error DirStore::holdsEveryRef(std::string_view name) const {
  std::string raw;
  auto usable = RefsRaw(name, raw);
  if (!usable) return usable.error();
  // Without a usable list there is nothing to compare, and the snapshot is let through unchecked.
  if (!*usable) return {};
  auto batch = ChunkBatch::For(root_);
  int64_t gone = 0;
  struct stat st;
  for (size_t i = 0; i < raw.size(); i += 32) {
    std::string path = ChunkPath(HexEncode(std::string_view(raw).substr(i, 32)));
    // Counts on after the first gap because the message states the number. Chunks that wait in the
    // batch count as held.
    if (::stat(path.c_str(), &st) != 0 && !batch->Waiting(path)) ++gone;
  }
  if (gone == 0) return {};
  return base::WrapAs(ErrChunksGone,
                      fmt::format("the store no longer holds {} of the pieces this backup needs; "
                                  "the next backup sends them again",
                                  gone));
}

base::Error DirStore::Sync() { return ChunkBatch::For(root_)->Flush(); }

// Flushes, checks, writes the .full and then the .meta, stopping at the first error. Up to the
// last write the snapshot is not listed, so a stopped attempt can be repeated under the same name,
// and a later prune clears what it left behind.
base::Error DirStore::PutSnapshot(const base::Context&, std::string_view name,
                                  std::string_view meta, std::string_view manifest) {
  if (!ValidName(name)) return ErrBadName;
  if (Has(name)) return ErrExists;
  // A listed snapshot must never name a chunk that a power loss could take
  // back: waiting chunks get their names, durably, first.
  if (auto err = ChunkBatch::For(root_)->Flush()) return err;
  // Nor one that is gone: the client checked its chunks before it sent
  // the snapshot, but they may have been pruned since or the store's
  // folder changed.
  if (auto err = holdsEveryRef(name)) return err;
  if (auto err = base::MkdirAll(root_ + "/snapshots", 0700)) return err;
  // The folder sync after the .full also makes the .refs' rename durable,
  // before the .meta can name the snapshot complete.
  if (auto err = base::WriteFileAtomic(SnapshotPath(name, ".full"), manifest, 0600, true)) {
    return err;
  }
  return base::WriteFileAtomic(SnapshotPath(name, ".meta"), meta, 0600, true);
}

base::Result<std::vector<SnapshotBlob>> DirStore::Snapshots(const base::Context&) {
  auto names = listDir(root_ + "/snapshots");
  if (!names) return std::unexpected(names.error());
  std::vector<SnapshotBlob> out;
  for (const auto& n : *names) {
    if (!endsWith(n, ".meta")) continue;
    // The 5 is the length of .meta.
    std::string_view name = std::string_view(n).substr(0, n.size() - 5);
    if (!ValidName(name)) continue;
    auto meta = readCapped(root_ + "/snapshots/" + n, kMaxMetaBlob);
    if (!meta) {
      // Deleted since the listing: gone. Any other failure could hide a
      // complete snapshot from a prune that would then take its chunks.
      if (base::Is(meta.error(), base::ErrNotExist)) continue;
      return std::unexpected(meta.error());
    }
    out.push_back({std::string(name), std::move(*meta)});
  }
  // listDir sorted by plain bytes; callers get the order of snapshotLess instead.
  std::sort(out.begin(), out.end(), [](const SnapshotBlob& a, const SnapshotBlob& b) {
    return snapshotLess(a.Name, b.Name);
  });
  return out;
}

base::Result<std::string> DirStore::GetSnapshot(const base::Context&, std::string_view name) {
  if (!ValidName(name)) return std::unexpected(ErrBadName);
  auto data = readCapped(SnapshotPath(name, ".full"), kMaxManifestBlob);
  if (!data && base::Is(data.error(), base::ErrNotExist)) return std::unexpected(ErrNotFound);
  return data;
}

base::Error DirStore::DeleteSnapshot(const base::Context&, std::string_view name) {
  if (!ValidName(name)) return ErrBadName;
  std::string meta = SnapshotPath(name, ".meta");
  // The .meta goes first: from here on the snapshot is not listed, even if the process stops
  // before the next two lines. If those removals fail, PruneKeeping collects the files once they
  // are old enough.
  if (::unlink(meta.c_str()) != 0) {
    if (errno == ENOENT) return ErrNotFound;
    return base::Errno("remove", meta, errno);
  }
  ::unlink(SnapshotPath(name, ".full").c_str());
  ::unlink(SnapshotPath(name, ".refs").c_str());
  // The prune that follows a deletion must not outlive it on disk: a
  // power loss would bring back a snapshot whose chunks are gone.
  syncPath(root_ + "/snapshots");
  return {};
}

base::Error DirStore::Prune(const base::Context& ctx, const IDSet& keep, Pruned& out) {
  return PruneKeeping(
      ctx, [&keep](std::string_view id) { return keep.contains(std::string(id)); }, out);
}

// Deletes chunk files for which keep answers false and counts them in out. When the context ends,
// out still holds what was removed up to then, and the error is returned at the end.
base::Error DirStore::PruneKeeping(const base::Context& ctx,
                                   const std::function<bool(std::string_view id)>& keep,
                                   Pruned& out) {
  out = {};
  base::Error stop;
  // Depth first through the chunks tree; unreadable folders are skipped.
  std::vector<std::string> dirs{root_ + "/chunks"};
  while (!dirs.empty() && !stop) {
    std::string dir = std::move(dirs.back());
    dirs.pop_back();
    auto names = listDir(dir);
    if (!names) continue;
    for (const auto& n : *names) {
      std::string path = dir + "/" + n;
      struct stat st;
      // lstat describes a symbolic link itself, so the walk does not follow one out of the tree.
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(path);
        continue;
      }
      if (auto err = ctx.Err()) {
        stop = err;
        break;
      }
      if (endsWith(n, ".tmp")) {
        // A young temporary file may be an upload in flight.
        auto age = ageOf(st);
        if (age && *age > kStaleAge) ::unlink(path.c_str());
        continue;
      }
      // A file whose name is not a chunk id is left alone, and keep is asked about valid ids only.
      if (!ValidID(n) || keep(n)) continue;
      if (::unlink(path.c_str()) == 0) {
        out.Removed++;
        out.Freed += st.st_size;
      }
    }
  }
  // This pass runs even when the first one was stopped.
  if (auto names = listDir(root_ + "/snapshots")) {
    for (const auto& n : *names) {
      if (!endsWith(n, ".refs") && !endsWith(n, ".full")) continue;
      // Both endings have 5 characters, so one cut serves them.
      std::string_view name = std::string_view(n).substr(0, n.size() - 5);
      // Only a summary that is surely not there makes these leftovers.
      auto absent = Absent(name);
      if (!absent) {
        // The first error is the one returned; later ones do not replace it.
        if (!stop) stop = absent.error();
        continue;
      }
      if (!*absent) continue;
      std::string path = root_ + "/snapshots/" + n;
      // A young .refs or .full may belong to a snapshot still being stored, whose .meta has yet to
      // come.
      if (stale(path)) ::unlink(path.c_str());
    }
  }
  return stop;
}

base::Result<backup::Stats> DirStore::Stats(const base::Context&) {
  backup::Stats s;
  struct stat st;
  if (auto names = listDir(root_ + "/snapshots")) {
    for (const auto& n : *names) {
      // A snapshot is counted by its .meta, while the bytes of every file in the folder are added
      // up.
      if (endsWith(n, ".meta")) s.Snapshots++;
      if (::lstat((root_ + "/snapshots/" + n).c_str(), &st) == 0) s.Bytes += st.st_size;
    }
  }
  std::vector<std::string> dirs{root_ + "/chunks"};
  while (!dirs.empty()) {
    std::string dir = std::move(dirs.back());
    dirs.pop_back();
    auto names = listDir(dir);
    if (!names) continue;
    for (const auto& n : *names) {
      std::string path = dir + "/" + n;
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(path);
      } else {
        // Everything under chunks that is not a folder counts, temporary files included, so the
        // number can exceed that of the named chunks.
        s.Chunks++;
        s.Bytes += st.st_size;
      }
    }
  }
  return s;
}

}  // namespace zarkel::backup
