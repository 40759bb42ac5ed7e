// The store protocol's client: a Store on another device's store server.
//
// Each operation is one request; answers come back as blobs, records and
// the shared errors (404 is ErrNotFound, 409 ErrExists, 423 ErrLocked,
// whatever the body says), other failures as "backup store: <text>".
// Nothing is retried here. Every answer is read up to a cap that fits what
// it can hold; a larger one is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/store.h"
#include "internal/backup/store_server.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"

namespace zarkel::backup {

// Answer caps beside the protocol's body caps.
inline constexpr size_t kMaxListAnswer = 64 << 20;  // snapshot and source lists
inline constexpr size_t kMaxSmallAnswer = 1 << 20;  // info, stats, prune, errors

// Connections a store client keeps: as many as a run's upload workers.
inline constexpr size_t kStoreConnections = 24;
// Longest wait for a store's answer (and longest pause within one); idle
// connections are closed after kStoreIdleTimeout.
inline constexpr base::Duration kStoreAnswerTimeout = std::chrono::seconds(120);
inline constexpr base::Duration kStoreIdleTimeout = std::chrono::seconds(90);

// The client every HTTPStore without its own uses.
const base::HTTPClient& DefaultStoreClient();

class HTTPStore final : public Store {
 public:
  // base: the server's address, e.g. "http://100.64.0.2:41822" (trailing
  // slashes dropped); source: the device whose sub-folder is used; client:
  // not owned, must outlive the store; nullptr means DefaultStoreClient().
  HTTPStore(std::string base, uint32_t source, const base::HTTPClient* client = nullptr);

  const std::string& Base() const { return base_; }
  uint32_t Source() const { return source_; }

  // GET /: whether the store answers, and its lock days.
  base::Result<StoreInfo> Info(const base::Context& ctx) const;
  // Info without the answer.
  base::Error Ping(const base::Context& ctx) const;

  base::Error DeleteSnapshot(const base::Context& ctx, std::string_view name) override;
  base::Result<std::string> GetChunk(const base::Context& ctx, std::string_view id) override;
  base::Result<std::string> GetSnapshot(const base::Context& ctx, std::string_view name) override;
  base::Result<std::vector<std::string>> Missing(const base::Context& ctx,
                                                 const std::vector<std::string>& ids) override;
  // ErrLocked when the server waits for an old snapshot's lock first.
  base::Error Prune(const base::Context& ctx, const IDSet& keep, Pruned& out) override;
  base::Error PutChunk(const base::Context& ctx, std::string_view id,
                       std::string_view blob) override;
  base::Error PutSnapshot(const base::Context& ctx, std::string_view name, std::string_view meta,
                          std::string_view manifest) override;
  base::Result<std::vector<SnapshotBlob>> Snapshots(const base::Context& ctx) override;
  base::Result<backup::Stats> Stats(const base::Context& ctx) override;
  // Sorted, each id once, as 32 raw bytes each; "bad chunk id" (nothing
  // sent) for an id that is not 64 hexadecimal characters.
  base::Error PutRefs(const base::Context& ctx, std::string_view name,
                      const std::vector<std::string>& ids) override;

  // One request of the protocol: the answer's body for a 2xx status, at
  // most limit bytes, else the mapped error.
  base::Result<std::string> request(const base::Context& ctx, std::string_view method,
                                    const std::string& url, std::optional<std::string_view> body,
                                    std::vector<base::HTTPHeader> headers, size_t limit) const;

 private:
  std::string url(std::string_view rest) const;

  std::string base_;
  uint32_t source_;
  const base::HTTPClient* client_;
};

// GET base + "/sources": the sources a store keeps. client as HTTPStore's.
base::Result<std::vector<backup::Source>> ListSources(const base::Context& ctx,
                                                      const base::HTTPClient* client,
                                                      std::string base);

}  // namespace zarkel::backup
