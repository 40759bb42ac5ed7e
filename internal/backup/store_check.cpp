/*
 * Walks a backup store from its snapshot list down to the chunk data, and gives tests helpers for
 * folder trees. CheckStore opens a summary, then its manifest, then the chunks named by the
 * entries, collecting findings as text; a part that cannot be opened skips only what depends on
 * it. The folder helpers share one walk over regular files, on which listing, ageing and comparing
 * are built.
 */
#include "internal/backup/store_check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "internal/backup/snapshot.h"
#include "internal/base/files.h"

namespace zarkel::backup::testing {

namespace fs = std::filesystem;

std::string StoreCheck::String() const {
  // The count covers all problems even though the loop prints at most 20: with 25 found, the first
  // line says 25 and 20 lines follow.
  std::string out = fmt::format("{} snapshots, {} chunks, {} problems", Snapshots, Chunks,
                                Problems.size());
  for (size_t i = 0; i < Problems.size() && i < 20; ++i) out += "\n  " + Problems[i];
  return out;
}

StoreCheck CheckStore(const base::Context& ctx, Store& store, const Cipher& cipher,
                      const DirStore* dir) {
  StoreCheck r;
  auto problem = [&r](std::string text) { r.Problems.push_back(std::move(text)); };
  auto blobs = store.Snapshots(ctx);
  if (!blobs) {
    // Without the list there is nothing to walk, so this problem stands alone with both counts at
    // zero.
    problem(fmt::format("list snapshots: {}", blobs.error()));
    return r;
  }
  std::set<std::string> verified;
  for (const SnapshotBlob& b : *blobs) {
    // Counted before anything is opened, so a snapshot with a damaged summary or manifest still
    // shows in the total.
    r.Snapshots++;
    auto meta = OpenMeta(cipher, b.Name, b.Meta);
    if (!meta) {
      problem(fmt::format("snapshot {}: meta: {}", b.Name, meta.error()));
      continue;
    }
    // The name inside the sealed summary must match the one the store lists. A mismatch is noted,
    // but the manifest is still checked under the listed name.
    if (meta->Name != b.Name) problem(fmt::format("snapshot {}: meta names {}", b.Name, meta->Name));
    auto blob = store.GetSnapshot(ctx, b.Name);
    if (!blob) {
      problem(fmt::format("snapshot {}: manifest: {}", b.Name, blob.error()));
      continue;
    }
    auto m = OpenManifest(cipher, b.Name, *blob);
    if (!m) {
      problem(fmt::format("snapshot {}: manifest: {}", b.Name, m.error()));
      continue;
    }
    IDSet refs;
    // Stays false when Refs finds the list missing or malformed, and also when it fails, which is
    // reported. The membership test below is then skipped, as an empty refs set would flag every
    // chunk.
    bool has_refs = false;
    if (dir) {
      auto got = dir->Refs(b.Name, refs);
      if (!got) problem(fmt::format("snapshot {}: refs: {}", b.Name, got.error()));
      has_refs = got && *got;
    }
    for (const Entry& e : m->Entries) {
      int64_t size = 0;
      for (const std::string& id : e.Chunks) {
        if (has_refs && !refs.contains(id)) {
          problem(fmt::format("snapshot {}: {}: chunk {} missing from the refs", b.Name, e.Path,
                              id));
        }
        auto chunk = store.GetChunk(ctx, id);
        if (!chunk) {
          problem(fmt::format("snapshot {}: {}: chunk {}: {}", b.Name, e.Path, id, chunk.error()));
          continue;
        }
        auto data = cipher.Open(*chunk, id);
        if (!data) {
          problem(fmt::format("snapshot {}: {}: chunk {}: {}", b.Name, e.Path, id, data.error()));
          continue;
        }
        // Opening ties the blob to its id; hashing the plain data again also ties the content to
        // it.
        if (cipher.ID(*data) != id) {
          problem(fmt::format("snapshot {}: {}: chunk {} holds other data", b.Name, e.Path, id));
        }
        size += static_cast<int64_t>(data->size());
        verified.insert(id);
      }
      // Chunks that failed above add nothing to size, so one fault can give two problems: a 5-byte
      // file whose only chunk is gone also reports 0 bytes against 5.
      if (!e.Dir && size != e.Size) {
        problem(fmt::format("snapshot {}: {}: chunks hold {} bytes, the entry {}", b.Name, e.Path,
                            size, e.Size));
      }
    }
  }
  // A set, so a chunk shared by several files or snapshots counts once, though it is read at each
  // mention.
  r.Chunks = static_cast<int64_t>(verified.size());
  return r;
}

namespace {

bool endsInAny(const std::string& name, const std::vector<std::string>& suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& s) { return name.ends_with(s); });
}

template <typename F>
void eachFile(const std::string& root, F&& fn) {
  // The error code overloads keep the walk from throwing: a root that cannot be opened simply
  // yields no files.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) fn(it->path());
  }
}

}  // namespace

std::vector<std::string> FilesEndingIn(const std::string& root,
                                       const std::vector<std::string>& suffixes,
                                       base::Duration min_age) {
  std::vector<std::string> out;
  const auto now = fs::file_time_type::clock::now();
  eachFile(root, [&](const fs::path& p) {
    if (!endsInAny(p.filename().string(), suffixes)) return;
    std::error_code ec;
    auto mtime = fs::last_write_time(p, ec);
    // The comparison is strict: a file exactly min_age old is left out, as is one whose time
    // cannot be read.
    if (ec || now - mtime <= min_age) return;
    out.push_back(fs::relative(p, root, ec).string());
  });
  std::sort(out.begin(), out.end());
  return out;
}

void AgeFiles(const std::string& root, const std::vector<std::string>& suffixes,
              base::Duration age) {
  // The cast is needed because the file clock may count in another unit than base::Duration.
  const auto then = fs::file_time_type::clock::now() -
                    std::chrono::duration_cast<fs::file_time_type::duration>(age);
  eachFile(root, [&](const fs::path& p) {
    std::error_code ec;
    if (endsInAny(p.filename().string(), suffixes)) fs::last_write_time(p, then, ec);
  });
}

bool SameTree(const std::string& a, const std::string& b, std::string* why) {
  auto read = [](const std::string& root) {
    // Keyed by path relative to its own root, so that two trees in different places can compare
    // equal.
    std::map<std::string, std::string> files;
    eachFile(root, [&](const fs::path& p) {
      std::error_code ec;
      auto data = base::ReadFile(p.string());
      files[fs::relative(p, root, ec).string()] = data ? *data : "<unreadable>";
    });
    return files;
  };
  auto fa = read(a), fb = read(b);
  if (fa == fb) return true;
  if (why) {
    for (const auto& [name, data] : fa) {
      auto it = fb.find(name);
      if (it == fb.end()) {
        *why = name + " is missing from " + b;
        return false;
      }
      if (it->second != data) {
        *why = fmt::format("{} differs: {} bytes, {} bytes", name, data.size(), it->second.size());
        return false;
      }
    }
    // Reached only when b holds every file of a with the same bytes, so the difference must be a
    // file that only b has.
    for (const auto& [name, data] : fb) {
      if (!fa.contains(name)) *why = name + " is only in " + b;
    }
  }
  return false;
}

}  // namespace zarkel::backup::testing
