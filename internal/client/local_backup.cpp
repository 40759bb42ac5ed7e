// The local API client's backup calls.
#include "internal/client/local.h"

namespace zarkel::client {

namespace {

// Decoding target for the listing: the array arrives inside an object under "snapshots", and
// callers only get the vector.
struct snapshotList {
  std::vector<backup::Snapshot> Snapshots;
};

}  // namespace
}  // namespace zarkel::client

namespace zarkel::base::json {

// A specialization belongs to the namespace of its primary template, hence the closing and
// reopening of the client namespace. It has to stand before BackupSnapshots, whose call decodes a
// snapshotList.
template <>
struct Record<zarkel::client::snapshotList> {
  using R = zarkel::client::snapshotList;
  static constexpr std::string_view name = "snapshotList";
  static constexpr auto fields = std::tuple(F("snapshots", &R::Snapshots));
};

}  // namespace zarkel::base::json

namespace zarkel::client {

base::Result<BackupView> Local::Backup() const {
  BackupView v;
  if (auto err = call<void, BackupView>("GET", "/backup", nullptr, &v)) {
    return std::unexpected(err);
  }
  return v;
}

base::Error Local::BackupNow() const {
  return call<void, void>("POST", "/backup/run", nullptr, nullptr);
}

base::Result<std::vector<backup::Snapshot>> Local::BackupSnapshots(uint32_t source) const {
  snapshotList list;
  if (auto err = call<void, snapshotList>("GET", "/backup/snapshots?source=" + std::to_string(source),
                                          nullptr, &list)) {
    return std::unexpected(err);
  }
  // A member of a local variable is not moved implicitly on return; without std::move the whole
  // vector would be copied.
  return std::move(list.Snapshots);
}

base::Error Local::BackupRestore(const RestoreRequest& req) const {
  return call<RestoreRequest, void>("POST", "/backup/restore", &req, nullptr);
}

}  // namespace zarkel::client
