// The local API client's calls of the updater.
#include "internal/client/local.h"
#include "internal/client/update.h"

namespace zarkel::client {

namespace {

// Sends no body and has `call` decode the answer into `s`. On an error `s` is dropped, so a partly
// filled record never reaches the caller.
base::Result<UpdateStatus> statusCall(const Local& local, std::string_view method,
                                      std::string_view path) {
  UpdateStatus s;
  if (auto err = local.call<void, UpdateStatus>(method, path, nullptr, &s)) {
    return std::unexpected(err);
  }
  return s;
}

}  // namespace

base::Result<UpdateStatus> Local::Update() const { return statusCall(*this, "GET", "/update"); }

base::Result<UpdateStatus> Local::CheckUpdate() const {
  return statusCall(*this, "POST", "/update/check");
}

base::Result<UpdateStatus> Local::InstallUpdate() const {
  return statusCall(*this, "POST", "/update/install");
}

base::Error Local::SetAutoUpdate(bool on) const {
  AutoUpdateRequest body{.Auto = on};
  // The null output leaves the answer's body undecoded: the caller learns only success or the
  // error.
  return call<AutoUpdateRequest, void>("POST", "/update/auto", &body, nullptr);
}

}  // namespace zarkel::client
