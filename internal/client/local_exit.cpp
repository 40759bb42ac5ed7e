// The local API client's calls of public servers, via and sharing.
#include "internal/client/local.h"

namespace zarkel::client {

base::Result<std::vector<control::Exit>> Local::Exits() const {
  control::ExitList list;
  if (auto err = call<void, control::ExitList>("GET", "/exits", nullptr, &list)) {
    return std::unexpected(err);
  }
  // Moves the vector out of the decoded wrapper; returning the member plainly would copy it.
  return std::move(list.Exits);
}

base::Result<Status> Local::SetExit(int64_t id, std::string_view country_code,
                                    std::string_view city) const {
  // All three fields are passed on as given, with no check here of which of them are set.
  control::Exit body{id, std::string(country_code), std::string(city)};
  Status st;
  if (auto err = call("POST", "/exit", &body, &st)) return std::unexpected(err);
  return st;
}

base::Result<Status> Local::SetVia(uint32_t id) const {
  // Built as a bare JSON object, so id 7 goes out as {"id": 7} without a request struct.
  base::json::Value body = base::json::Value::object();
  body["id"] = id;
  Status st;
  if (auto err = call("POST", "/via", &body, &st)) return std::unexpected(err);
  return st;
}

base::Error Local::SetShare(bool on) const {
  base::json::Value body = base::json::Value::object();
  body["enabled"] = on;
  // With void as the response type only the error comes back, while SetVia decodes the new Status.
  return call<base::json::Value, void>("POST", "/share", &body, nullptr);
}

}  // namespace zarkel::client
