// The local API client's calls of the updater.
#include "internal/client/local.h"

namespace zarkel::client {

namespace {

struct AutoRequest {
  bool Auto = false;
};

}  // namespace
}  // namespace zarkel::client

namespace zarkel::base::json {
template <>
struct Record<zarkel::client::AutoRequest> {
  using R = zarkel::client::AutoRequest;
  static constexpr std::string_view name = "AutoRequest";
  static constexpr auto fields = std::tuple(F("auto", &R::Auto));
};
}  // namespace zarkel::base::json

namespace zarkel::client {

base::Result<UpdateStatus> Local::Update() const {
  UpdateStatus s;
  if (auto err = call<void, UpdateStatus>("GET", "/update", nullptr, &s)) {
    return std::unexpected(err);
  }
  return s;
}

base::Result<UpdateStatus> Local::CheckUpdate() const {
  UpdateStatus s;
  if (auto err = call<void, UpdateStatus>("POST", "/update/check", nullptr, &s)) {
    return std::unexpected(err);
  }
  return s;
}

base::Result<UpdateStatus> Local::InstallUpdate() const {
  UpdateStatus s;
  if (auto err = call<void, UpdateStatus>("POST", "/update/install", nullptr, &s)) {
    return std::unexpected(err);
  }
  return s;
}

base::Error Local::SetAutoUpdate(bool on) const {
  AutoRequest body{.Auto = on};
  return call<AutoRequest, void>("POST", "/update/auto", &body, nullptr);
}

}  // namespace zarkel::client
