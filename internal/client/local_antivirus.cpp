// The local API client's antivirus calls.
#include "internal/client/local.h"

namespace zarkel::client {

// The request type is spelled out as void because there is no body to send, and a bare nullptr
// gives template deduction no type to work from.
base::Result<AVView> Local::AntivirusCheck() const {
  AVView v;
  if (auto err = call<void, AVView>("POST", "/antivirus/check", nullptr, &v)) {
    return std::unexpected(err);
  }
  return v;
}

base::Result<AVView> Local::AntivirusRun(std::string_view action, std::string_view path) const {
  // The views are copied into strings here, before the request is encoded.
  AVRequest req{std::string(action), std::string(path)};
  AVView v;
  if (auto err = call("POST", "/antivirus/run", &req, &v)) return std::unexpected(err);
  return v;
}

base::Error Local::SetAntivirusAuto(bool on) const {
  AVAutoRequest req{on};
  return call<AVAutoRequest, void>("POST", "/antivirus/auto", &req, nullptr);
}

}  // namespace zarkel::client
