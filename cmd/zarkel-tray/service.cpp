// The tray's service: the local API through its client.
#include "cmd/zarkel-tray/tray.h"
#include "internal/client/local.h"

namespace zarkel::tray {
namespace {

// Turns each request of the tray into one HTTP-style call on the local API and hands back the
// decoded reply or the error. The small structs are JSON bodies, and their Record specialisations
// tell the encoder which key goes with which field. LocalService keeps nothing between calls
// except its client, so every answer is as fresh as the service's reply.
struct ExitList {
  std::vector<control::Exit> Exits;
};
struct ViaRequest {
  uint32_t ID = 0;
};
struct AgentRequest {
  int64_t Port = 0;
  std::string Token;
};

}  // namespace
}  // namespace zarkel::tray

namespace zarkel::base::json {
// A specialisation has to sit in the namespace of its template and be seen before the first call
// that encodes or decodes the type, so these stand between the structs and LocalService.
template <>
struct Record<zarkel::tray::ExitList> {
  using R = zarkel::tray::ExitList;
  static constexpr std::string_view name = "ExitList";
  static constexpr auto fields = std::tuple(F("exits", &R::Exits));
};
template <>
struct Record<zarkel::tray::ViaRequest> {
  using R = zarkel::tray::ViaRequest;
  static constexpr std::string_view name = "ViaRequest";
  static constexpr auto fields = std::tuple(F("id", &R::ID));
};
template <>
struct Record<zarkel::tray::AgentRequest> {
  using R = zarkel::tray::AgentRequest;
  static constexpr std::string_view name = "AgentRequest";
  static constexpr auto fields = std::tuple(F("port", &R::Port), F("token", &R::Token));
};
}  // namespace zarkel::base::json

namespace zarkel::tray {
namespace {

class LocalService : public Service {
 public:
  explicit LocalService(std::string_view addr) : local_(client::NewLocal(addr)) {}

  base::Result<client::Status> Status() override { return local_.GetStatus(); }

  base::Result<std::vector<control::Exit>> Exits() override {
    ExitList list;
    // The void type argument and the null pointer mean that the request carries no body.
    if (auto err = local_.call<void>("GET", "/exits", nullptr, &list)) return std::unexpected(err);
    // A member of a local is not moved on return by itself; without the move the whole vector
    // would be copied.
    return std::move(list.Exits);
  }

  base::Result<BackupView> Backup() override {
    BackupView view;
    if (auto err = local_.call<void>("GET", "/backup", nullptr, &view)) {
      return std::unexpected(err);
    }
    return view;
  }

  base::Error Up() override { return local_.Up(); }
  base::Error Down() override { return local_.Down(); }

  base::Result<client::Status> SetExit(const control::Exit& location) override {
    return post("/exit", &location);
  }

  base::Result<client::Status> SetVia(uint32_t id) override {
    // The body lives on this stack frame, which is enough because post returns only after the
    // reply is decoded.
    ViaRequest body{id};
    return post("/via", &body);
  }

  base::Error InstallUpdate() override {
    return local_.call<void, void>("POST", "/update/install", nullptr, nullptr);
  }

  base::Result<client::Status> Login(const std::string& server, const std::string& email,
                                     const std::string& password,
                                     const std::string& device_name) override {
    return local_.Login(server, email, password, device_name);
  }

  base::Error Logout() override { return local_.Logout(); }

  base::Error RegisterAgent(uint16_t port, const std::string& token) override {
    // The 16-bit port widens to the struct's 64-bit field, so the braces accept it without a cast.
    AgentRequest body{port, token};
    return local_.call<AgentRequest, void>("POST", "/remote/agent", &body, nullptr);
  }

 private:
  // Shared by the calls that change a setting and get the resulting status back; the caller can
  // draw that status without asking again.
  template <class In>
  base::Result<client::Status> post(std::string_view path, const In* body) {
    client::Status st;
    if (auto err = local_.call("POST", path, body, &st)) {
      return std::unexpected(err);
    }
    return st;
  }

  client::Local local_;
};

}  // namespace

std::unique_ptr<Service> NewLocalService(std::string_view local_api) {
  return std::make_unique<LocalService>(local_api);
}

}  // namespace zarkel::tray
