// The local API client's remote-desktop calls.
#include "internal/base/json.h"
#include "internal/client/local.h"

namespace zarkel::client {

namespace {

// Each body is built as a JSON object here, so that even one with a single field goes out as an
// object.
base::json::Value object() { return base::json::Value::object(); }

}  // namespace

// The result type is void and the last argument null, so the caller learns only whether the call
// failed.
base::Error Local::SetRemote(bool enabled) const {
  auto body = object();
  body["enabled"] = enabled;
  return call<base::json::Value, void>("POST", "/remote", &body, nullptr);
}

// Neither a body nor a result type: the new PIN is not handed back here.
base::Error Local::NewRemotePIN() const {
  return call<void, void>("POST", "/remote/pin", nullptr, nullptr);
}

base::Error Local::SetUnattended(std::string_view device, bool enabled) const {
  auto body = object();
  // The view is copied into a string that the JSON value can own.
  body["device"] = std::string(device);
  body["enabled"] = enabled;
  return call<base::json::Value, void>("POST", "/remote/unattended", &body, nullptr);
}

base::Error Local::RegisterAgent(int port, std::string_view token) const {
  auto body = object();
  body["port"] = port;
  body["token"] = std::string(token);
  return call<base::json::Value, void>("POST", "/remote/agent", &body, nullptr);
}

}  // namespace zarkel::client
