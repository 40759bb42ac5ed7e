/*
 * Defines the store's shared errors and the JSON form in which lists of sealed snapshot summaries
 * travel. Each blob is binary, so it passes through Base64Encode on the way out and Base64Decode
 * on the way in. Decoding stops at the first malformed item and returns an error instead of a
 * partial list.
 */
#include "internal/backup/store.h"

#include <sodium.h>

namespace zarkel::backup {

const base::Error ErrNotFound = base::NewError("not found in the backup store");
const base::Error ErrExists = base::NewError("a backup of that name is stored already");
const base::Error ErrLocked = base::NewError("the backup is locked and cannot be deleted yet");
const base::Error ErrChunksGone =
    base::NewError("the store no longer holds pieces this backup needs");

// Ignores its arguments and reports ErrNotFound.
base::Error Store::PutRefs(const base::Context&, std::string_view,
                           const std::vector<std::string>&) {
  return ErrNotFound;
}

std::string Base64Encode(std::string_view bytes) {
  // The computed length includes a terminating NUL: 3 bytes need 4 characters, so 5 are reserved
  // and the last is cut off below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  // Four characters hold three bytes; the extra 3 cover a remainder lost in the division.
  std::string res(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at the first foreign character without failing, so the end
  // must be compared too. out changes only on success.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(res.data()), res.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  res.resize(len);
  out = std::move(res);
  return true;
}

std::string EncodeSnapshotBlobs(const std::vector<SnapshotBlob>& list) {
  base::json::Value arr = base::json::Value::array();
  for (const auto& s : list) {
    base::json::Value o = base::json::Value::object();
    o["name"] = s.Name;
    o["meta"] = Base64Encode(s.Meta);
    arr.push_back(std::move(o));
  }
  return base::json::Dump(arr);
}

base::Result<std::vector<SnapshotBlob>> DecodeSnapshotBlobs(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  std::vector<SnapshotBlob> out;
  // A JSON null stands for an empty list.
  if (v->is_null()) return out;
  if (!v->is_array()) return std::unexpected(base::NewError("json: snapshot list is not a list"));
  for (const auto& item : *v) {
    if (!item.is_object()) {
      return std::unexpected(base::NewError("json: snapshot list entry is not an object"));
    }
    SnapshotBlob s;
    for (const auto& [key, value] : item.items()) {
      bool name = base::json::detail::KeyMatches(key, "name", false);
      bool meta = base::json::detail::KeyMatches(key, "meta", false);
      // Unknown keys are skipped, and a null value leaves its field as it was.
      if (!name && !meta) continue;
      if (value.is_null()) continue;
      if (!value.is_string()) {
        return std::unexpected(base::Errorf("json: snapshot list: {} is not text", key));
      }
      if (name) {
        s.Name = value.get<std::string>();
      } else if (!Base64Decode(value.get<std::string>(), s.Meta)) {
        return std::unexpected(base::NewError("json: snapshot list: meta is not base64"));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zarkel::backup
