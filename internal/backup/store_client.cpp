/*
 * Speaks to a store server over HTTP on behalf of one source. Each operation builds an address and
 * a body and passes them to request, which sends them, turns statuses into the errors shared by
 * all stores and holds the answer to a size limit; JSON answers are then decoded into their types.
 * Listing the sources takes the same path through a short-lived store object.
 */
#include "internal/backup/store_client.h"

#include <algorithm>

#include "internal/backup/cipher.h"
#include "internal/backup/snapshot.h"
#include "internal/base/json.h"

namespace zarkel::backup {
namespace {

namespace json = base::json;

const base::Error ErrBadChunkID = base::NewError("bad chunk id");

// Paths are appended with a leading slash, so a base ending in one would otherwise give a double
// slash.
std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

base::Error StoreError(std::string text) { return base::NewError("backup store: " + text); }

// Takes the whole result of a request, so that callers can nest the call: a failed request passes
// its error on unchanged and only a good body is decoded.
template <class T>
base::Result<T> DecodeAnswer(const base::Result<std::string>& body) {
  if (!body) return std::unexpected(body.error());
  return json::Decode<T>(*body);
}

}  // namespace

const base::HTTPClient& DefaultStoreClient() {
  // Built on the first call, which the language makes safe across threads, and kept until the
  // process ends, so stores may hold its address.
  static const base::HTTPClient client({.header_timeout = kStoreAnswerTimeout,
                                        .idle_timeout = kStoreIdleTimeout,
                                        .max_idle = kStoreConnections});
  return client;
}

// A client passed in is not owned and must outlive the store; null selects the shared default.
HTTPStore::HTTPStore(std::string base, uint32_t source, const base::HTTPClient* client)
    : base_(TrimSlashes(std::move(base))),
      source_(source),
      client_(client ? client : &DefaultStoreClient()) {}

// rest must begin with a slash: for source 7, "/stats" becomes the base followed by "/b/7/stats".
std::string HTTPStore::url(std::string_view rest) const {
  return base_ + "/b/" + std::to_string(source_) + std::string(rest);
}

// An absent body differs from an empty one. The body is passed as a view, not copied here, so its
// bytes must live until the call returns; temporaries in the callers' argument lists do.
base::Result<std::string> HTTPStore::request(const base::Context& ctx, std::string_view method,
                                             const std::string& url,
                                             std::optional<std::string_view> body,
                                             std::vector<base::HTTPHeader> headers,
                                             size_t limit) const {
  base::HTTPRequest req{.method = std::string(method),
                        .url = url,
                        .headers = std::move(headers),
                        .body_view = body};
  // Failure texts fit in the small cap even when the answer may be large.
  auto res = client_->Do(ctx, req, std::max(limit, kMaxSmallAnswer));
  if (!res)
    return std::unexpected(base::WrapAs(res.error(), "backup store: " + res.error().Message()));
  // These statuses become the errors that callers compare against, whatever the body says. For
  // PutRefs, a 404 thus reads as "not offered", as the Store interface has it.
  switch (res->status) {
    case 404:
      return std::unexpected(ErrNotFound);
    case 409:
      return std::unexpected(ErrExists);
    case 423:
      return std::unexpected(ErrLocked);
    default:
      break;
  }
  if (res->status >= 200 && res->status < 300) {
    // The size is tested again because the client was given the larger of limit and
    // kMaxSmallAnswer, so a body may arrive whole and still exceed limit.
    if (res->truncated || res->body.size() > limit) {
      return std::unexpected(StoreError(
          fmt::format("the answer to {} {} is larger than {} bytes", method, url, limit)));
    }
    return std::move(res->body);
  }
  // Prefers the server's own words when the body is a JSON object with a non-empty "error" string;
  // anything else falls through to the bare status below.
  if (auto v = json::Parse(res->body); v && v->is_object()) {
    auto it = v->find("error");
    if (it != v->end() && it->is_string() && !it->get<std::string>().empty()) {
      return std::unexpected(StoreError(it->get<std::string>()));
    }
  }
  return std::unexpected(StoreError(fmt::format("{} {}: {}", method, url, res->status)));
}

base::Result<StoreInfo> HTTPStore::Info(const base::Context& ctx) const {
  return DecodeAnswer<StoreInfo>(request(ctx, "GET", base_ + "/", {}, {}, kMaxSmallAnswer));
}

// A success status is not enough: the body must also decode as StoreInfo.
base::Error HTTPStore::Ping(const base::Context& ctx) const {
  auto info = Info(ctx);
  return info ? base::Error() : info.error();
}

base::Error HTTPStore::DeleteSnapshot(const base::Context& ctx, std::string_view name) {
  auto r = request(ctx, "DELETE", url("/snapshots/" + std::string(name)), {}, {}, kMaxSmallAnswer);
  return r ? base::Error() : r.error();
}

base::Result<std::string> HTTPStore::GetChunk(const base::Context& ctx, std::string_view id) {
  return request(ctx, "GET", url("/chunks/" + std::string(id)), {}, {}, kMaxChunkBody);
}

base::Result<std::string> HTTPStore::GetSnapshot(const base::Context& ctx, std::string_view name) {
  return request(ctx, "GET", url("/snapshots/" + std::string(name)), {}, {}, kMaxManifestBody);
}

base::Result<std::vector<std::string>> HTTPStore::Missing(const base::Context& ctx,
                                                          const std::vector<std::string>& ids) {
  // Starts as an array so that no ids are sent as an empty list rather than null.
  json::Value list = json::Value::array();
  for (const auto& id : ids) list.push_back(id);
  return DecodeAnswer<std::vector<std::string>>(
      request(ctx, "POST", url("/missing"), json::Dump(list),
              {{"Content-Type", "application/json"}}, kMaxMissingBody));
}

base::Error HTTPStore::Prune(const base::Context& ctx, const IDSet& keep, Pruned& out) {
  std::string body;
  // One id per line with no newline at the end, in whatever order the set gives.
  for (const auto& id : keep) {
    if (!body.empty()) body.push_back('\n');
    body += id;
  }
  auto answer = request(ctx, "POST", url("/prune"), body,
                        {{"Content-Type", "text/plain"}}, kMaxSmallAnswer);
  if (!answer) return answer.error();
  auto v = json::Parse(*answer);
  if (!v) return v.error();
  if (!v->is_object()) return base::NewError("json: cannot read the prune answer");
  // value() falls back to 0 for an absent key but throws when the key holds another type, so the
  // exception is turned into an error here.
  try {
    out.Removed = v->value("removed", int64_t{0});
    out.Freed = v->value("freed", int64_t{0});
  } catch (const std::exception& e) {
    return base::Errorf("json: cannot read the prune answer: {}", e.what());
  }
  return {};
}

base::Error HTTPStore::PutChunk(const base::Context& ctx, std::string_view id,
                                std::string_view blob) {
  auto r = request(ctx, "PUT", url("/chunks/" + std::string(id)), blob,
                   {{"Content-Type", "application/octet-stream"}}, kMaxSmallAnswer);
  return r ? base::Error() : r.error();
}

base::Error HTTPStore::PutSnapshot(const base::Context& ctx, std::string_view name,
                                   std::string_view meta, std::string_view manifest) {
  // The manifest is the body and the summary goes along in a header, so one request carries both.
  // Base64 is needed because sealed bytes are not valid header text.
  auto r =
      request(ctx, "PUT", url("/snapshots/" + std::string(name)), manifest,
              {{"Content-Type", "application/octet-stream"}, {"X-ZKL-Meta", Base64Encode(meta)}},
              kMaxSmallAnswer);
  return r ? base::Error() : r.error();
}

base::Result<std::vector<SnapshotBlob>> HTTPStore::Snapshots(const base::Context& ctx) {
  auto body = request(ctx, "GET", url("/snapshots"), {}, {}, kMaxListAnswer);
  if (!body) return std::unexpected(body.error());
  return DecodeSnapshotBlobs(*body);
}

base::Result<backup::Stats> HTTPStore::Stats(const base::Context& ctx) {
  return DecodeAnswer<backup::Stats>(request(ctx, "GET", url("/stats"), {}, {}, kMaxSmallAnswer));
}

base::Error HTTPStore::PutRefs(const base::Context& ctx, std::string_view name,
                               const std::vector<std::string>& ids) {
  std::vector<std::string> sorted = ids;
  // unique drops only neighbours that are equal, so the sort must come first; it also gives the
  // order that the refs layout asks for.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string body;
  body.reserve(sorted.size() * 32);
  for (const auto& id : sorted) {
    std::string raw;
    // Each id must be 64 hex digits, giving 32 raw bytes: three ids with one repeated make a body
    // of 64 bytes. A malformed id ends the call before anything is sent.
    if (!HexDecode(id, raw) || raw.size() != 32) return ErrBadChunkID;
    body += raw;
  }
  auto r = request(ctx, "PUT", url("/refs/" + std::string(name)), body,
                   {{"Content-Type", "application/octet-stream"}}, kMaxSmallAnswer);
  return r ? base::Error() : r.error();
}

base::Result<std::vector<backup::Source>> ListSources(const base::Context& ctx,
                                                      const base::HTTPClient* client,
                                                      std::string base) {
  // The source number 0 is never used, as the address is built from Base() and not url(). The
  // object serves to trim the base, choose the client and reach request.
  HTTPStore store(std::move(base), 0, client);
  return DecodeAnswer<std::vector<backup::Source>>(
      store.request(ctx, "GET", store.Base() + "/sources", {}, {}, kMaxListAnswer));
}

}  // namespace zarkel::backup
