// The manifest's JSON without a document tree of its entries (internal to
// the package; snapshot.cpp supplies the record codecs).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/snapshot.h"
#include "internal/base/json.h"

namespace zarkel::backup {

// head: the summary as the codec writes it (an object). Returns head with
// "entries" (null when empty) and "skips" (left out when empty) added, as
// the codec would write the whole manifest.
std::string encodeManifestJSON(std::string head, const std::vector<Entry>& entries,
                               const std::vector<Skip>& skips);

using EntryDecoder = std::function<base::Error(const base::json::Value&, Entry&)>;

// Parses a manifest: every element of the top-level "entries" list goes
// through decode_entry into entries as soon as it is read; head gets the
// rest of the object. Errors are the codec's.
base::Error decodeManifestJSON(std::string_view text, base::json::Value& head,
                               std::vector<Entry>& entries, const EntryDecoder& decode_entry);

}  // namespace zarkel::backup
