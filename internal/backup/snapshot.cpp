/*
 * Turns snapshot summaries and full manifests into JSON and sealed blobs, opens them again, and
 * answers questions about a manifest's listing. Both kinds of blob are sealed under a prefix and
 * the snapshot's name, so opening one takes the same name as sealing it. Manifests are written and
 * read through the manifest JSON helpers, with the codecs here decoding each entry and the
 * remaining members. Children and Select try a path as spelled first and compare more loosely only
 * if that finds nothing.
 */
#include "internal/backup/snapshot.h"

#include <algorithm>
#include <unordered_set>

#include "internal/backup/manifest_json.h"

namespace zarkel::base::json {
template <>
struct Record<backup::Entry> {
  static constexpr std::string_view name = "Entry";
  // These keys are the stored format, so renaming one would lose that member of older manifests.
  // Only "p" is written whatever its value; for the others, a missing key stands for false, zero
  // or no chunks.
  static constexpr auto fields = std::tuple(
      F("p", &backup::Entry::Path), F("d", &backup::Entry::Dir, kOmitEmpty),
      F("s", &backup::Entry::Size, kOmitEmpty), F("m", &backup::Entry::ModTime, kOmitEmpty),
      F("c", &backup::Entry::Chunks, kOmitEmpty), F("x", &backup::Entry::Look, kOmitEmpty));
};

// The summary's members inline, then the listing.
template <>
struct Codec<backup::Manifest> {
  static Value Encode(const backup::Manifest& m) {
    Value out = Codec<backup::Snapshot>::Encode(m);
    // Written even when the listing is empty, unlike the skips.
    out["entries"] = Codec<std::vector<backup::Entry>>::Encode(m.Entries);
    if (!m.Skips.empty()) out["skips"] = Codec<std::vector<backup::Skip>>::Encode(m.Skips);
    return out;
  }
  static Error Decode(const Value& v, backup::Manifest& out, std::string_view where) {
    // The summary's members lie in the same object as the listing, so its codec reads v first and
    // the loop then picks out the two lists.
    if (auto err = Codec<backup::Snapshot>::Decode(v, out, where)) return err;
    if (!v.is_object()) return {};
    for (const auto& [key, value] : v.items()) {
      if (detail::KeyMatches(key, "entries", false)) {
        if (auto err =
                Codec<std::vector<backup::Entry>>::Decode(value, out.Entries, "Manifest.entries")) {
          return err;
        }
      } else if (detail::KeyMatches(key, "skips", false)) {
        if (auto err =
                Codec<std::vector<backup::Skip>>::Decode(value, out.Skips, "Manifest.skips")) {
          return err;
        }
      }
    }
    return {};
  }
  // A manifest is never left out as an empty value, whatever it holds.
  static bool Empty(const backup::Manifest&) { return false; }
};
}  // namespace zarkel::base::json

namespace zarkel::backup {

namespace {

// Seal and Open must be given the same string, which ties a blob to its kind and its name.
std::string withPrefix(std::string_view prefix, std::string_view name) {
  std::string ad(prefix);
  ad.append(name);
  return ad;
}

// Opens the blob, with max as the limit handed to the cipher, then decodes the text. A cipher
// error is returned unchanged; a decoding error gets the snapshot's name in front.
template <class T>
base::Result<T> openRecord(const Cipher& c, std::string_view prefix, std::string_view name,
                           std::string_view blob, size_t max,
                           base::Error (*decode)(std::string_view, T&)) {
  auto data = c.Open(blob, withPrefix(prefix, name), max);
  if (!data) return std::unexpected(data.error());
  T out{};
  if (auto err = decode(*data, out)) {
    return std::unexpected(base::Wrap(err, "snapshot " + std::string(name)));
  }
  return out;
}

}  // namespace

std::string EncodeSnapshot(const Snapshot& s) { return base::json::Encode(s); }

std::string EncodeManifest(const Manifest& m) {
  // Only the Snapshot part goes through the generic encoder; the two lists are handed over as they
  // are.
  return encodeManifestJSON(base::json::Encode<Snapshot>(m), m.Entries, m.Skips);
}

namespace {

base::Error decodeManifest(std::string_view text, Manifest& out) {
  base::json::Value head;
  auto entry = [](const base::json::Value& v, Entry& e) {
    return base::json::Codec<Entry>::Decode(v, e, "Manifest.entries");
  };
  // Entries are decoded one by one straight into out.Entries, and head receives the other members.
  // The codec call below therefore has to come second.
  if (auto err = decodeManifestJSON(text, head, out.Entries, entry)) return err;
  return base::json::Codec<Manifest>::Decode(head, out, "");
}

}  // namespace

base::Result<std::string> sealMeta(const Cipher& c, const Snapshot& s) {
  return c.Seal(EncodeSnapshot(s), withPrefix(kMetaPrefix, s.Name));
}

base::Result<Snapshot> OpenMeta(const Cipher& c, std::string_view name, std::string_view blob) {
  // The limit is fixed for meta data, while a manifest's grows out of the size of its blob.
  return openRecord<Snapshot>(c, kMetaPrefix, name, blob, kMaxMetaData,
                              [](std::string_view t, Snapshot& s) {
                                return base::json::DecodeInto(t, s);
                              });
}

base::Result<std::string> sealManifest(const Cipher& c, const Manifest& m) {
  return c.Seal(EncodeManifest(m), withPrefix(kManifestPrefix, m.Name));
}

base::Result<Manifest> OpenManifest(const Cipher& c, std::string_view name, std::string_view blob) {
  return openRecord<Manifest>(c, kManifestPrefix, name, blob, ManifestDataCap(blob.size()),
                              decodeManifest);
}

std::vector<Entry> Manifest::Children(std::string_view folder) const {
  // The index is built on the first call and kept, so Roots and Entries must not change after
  // that. It holds positions in Entries, not copies.
  if (!children_) {
    auto& index = children_.emplace();
    std::unordered_set<std::string> roots;
    for (const auto& r : Roots) roots.insert(pathKey(r));
    for (size_t i = 0; i < Entries.size(); ++i) {
      std::string key = pathKey(Entries[i].Path);
      if (roots.contains(key)) {
        // A root is listed at the top even if its parent folder is in the manifest too: with roots
        // /s and /s/a, /s/a appears beside /s and not inside it.
        index[""].push_back(i);
      } else {
        index[trimPath(parentOf(Entries[i].Path))].push_back(i);
      }
    }
  }
  std::vector<size_t> found;
  std::string exact = folder.empty() ? "" : trimPath(folder);
  if (auto it = children_->find(exact); it != children_->end()) {
    found = it->second;
  } else if (!folder.empty()) {
    // Reached only if no folder has this exact spelling. Several spellings can share one key, so
    // their lists are joined; the top level's empty path is passed over.
    const std::string key = pathKey(folder);
    for (const auto& [path, list] : *children_) {
      if (!path.empty() && pathKey(path) == key) found.insert(found.end(), list.begin(), list.end());
    }
    // Back into manifest order, whatever order the index was walked in, so that the stable sort
    // below settles ties the same way each time.
    std::sort(found.begin(), found.end());
  }
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(found.size());
  for (size_t i : found) order.emplace_back(lowerUnicode(baseOf(Entries[i].Path)), i);
  // Folders first, then by lower-case name. Names that differ only in case, such as Report.txt and
  // report.txt, compare equal and keep their manifest order.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    bool da = Entries[a.second].Dir, db = Entries[b.second].Dir;
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<Entry> out;
  for (const auto& [name, i] : order) out.push_back(Entries[i]);
  return out;
}

std::vector<Entry> Manifest::Select(const std::vector<std::string>& paths) const {
  if (paths.empty()) return Entries;
  // Per path: whether it names something as the manifest spells it.
  std::vector<bool> fold(paths.size(), true);
  for (size_t k = 0; k < paths.size(); ++k) {
    // True only if no entry lies under the path as spelled. With both Report.txt and report.txt in
    // the manifest, asking for report.txt therefore gives that one alone.
    fold[k] = std::none_of(Entries.begin(), Entries.end(),
                           [&](const Entry& e) { return under(e.Path, paths[k], false); });
  }
  std::vector<Entry> out;
  for (const auto& e : Entries) {
    for (size_t k = 0; k < paths.size(); ++k) {
      if (under(e.Path, paths[k], fold[k])) {
        out.push_back(e);
        // An entry under several of the paths is taken once, and the result keeps the manifest's
        // order, not that of paths.
        break;
      }
    }
  }
  return out;
}

}  // namespace zarkel::backup
