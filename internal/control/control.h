// The control-server client and the helpers around its records.
//
// Client is the only way the system talks to its control server: JSON over
// HTTPS under "/api/v1/", authenticated per device by a bearer node token.
// A Client has no mutable state; one is shared by every task that holds it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/control/records.h"

namespace zarkel::control {

// Every 401 or 403 answer wraps it: "control: unauthorized".
extern const base::Error ErrUnauthorized;
// Matched by a StatusError with code 503: "control: unavailable".
extern const base::Error ErrUnavailable;

// A call that got an answer other than 2xx, 401 or 403.
struct StatusError {
  std::string Method;
  std::string Path;  // the API path ("/api/v1/map"), not the full URL
  int64_t Code = 0;
  std::string Text;  // the server's error text, the start of its body, or the reason phrase

  // "control: POST /api/v1/map: 503 Service Unavailable"
  std::string Message() const;
  bool Is(const base::Error& target) const { return Code == 503 && target.SameAs(ErrUnavailable); }
};

// The operating-system word this client registers with.
#ifdef __APPLE__
inline constexpr std::string_view kOS = "darwin";
#else
inline constexpr std::string_view kOS = "linux";
#endif

class Client {
 public:
  // The server URL with every trailing "/" removed; API paths are appended.
  const std::string BaseURL;
  // Certificates checked against the system's trust store; 30 s per call.
  const base::HTTPClient HTTP;

  Client(std::string_view server_url, base::HTTPClientOptions options);

  base::Result<RegisterResponse> Register(const base::Context& ctx,
                                          const RegisterRequest& req) const;
  base::Result<MapResponse> Map(const base::Context& ctx, std::string_view token,
                                const MapRequest& req) const;
  base::Result<ExitList> Exits(const base::Context& ctx, std::string_view token) const;
  base::Result<ExitConfig> ExitConnect(const base::Context& ctx, std::string_view token,
                                       int64_t id) const;
  // Logs out but keeps the device registered without an account.
  base::Result<RegisterResponse> LogoutAnonymous(const base::Context& ctx,
                                                 std::string_view token) const;
  base::Error Logout(const base::Context& ctx, std::string_view token) const;
  base::Error Rename(const base::Context& ctx, std::string_view token, std::string_view name) const;
  base::Result<Session> RemoteSession(const base::Context& ctx, std::string_view token,
                                      const SessionRequest& req) const;
  base::Result<Session> BeatSession(const base::Context& ctx, std::string_view token,
                                    int64_t id) const;
  base::Error EndSession(const base::Context& ctx, std::string_view token, int64_t id) const;
  base::Result<BackupKeyList> BackupKeys(const base::Context& ctx, std::string_view token) const;
  base::Error PutBackupKey(const base::Context& ctx, std::string_view token, std::string_view key,
                           std::string_view name) const;

 private:
  // No request body, or no answer to read.
  struct None {};
  // One call: `in` (when not null) sent as JSON, the 2xx answer decoded into
  // an Out. Errors: transport failures as they are; 401/403 wrapping
  // ErrUnauthorized; other non-2xx answers a StatusError; an answer that
  // does not decode.
  template <class Out, class In>
  base::Result<Out> Call(const base::Context& ctx, std::string_view method, std::string_view path,
                         std::string_view token, const In* in) const;
};

// A client for the server URL with a 30 s time-out per call; options other
// than the time-out (a CA file in tests) come from `options`.
std::shared_ptr<const Client> NewClient(std::string_view server_url,
                                        base::HTTPClientOptions options = {});

// The body answered for a failed call: the server's "error" text, else the
// trimmed body's first 200 bytes unless it is empty or markup, else the
// reason phrase of the status.
std::string ErrorText(int status, std::string_view body);

// Cleans and checks a program a user wants to share; the first failing check
// gives its message. See service.cpp for the rules.
base::Result<Service> NormalizeService(const Service& in);

// The remote-desktop PIN proof: lower-case hexadecimal SHA-256 of the
// system's fixed label, the salt, ":" and the PIN. The control server
// computes the same.
std::string PINHash(std::string_view salt, std::string_view pin);

// A typed Vrin ID: spaces, hyphens and dots are skipped, digits kept, any
// other character gives ("", false). ok only for exactly nine digits.
std::pair<std::string, bool> NormalizeVrinID(std::string_view text);

// "123456789" -> "123 456 789"; any text that is not 9 bytes long stays as it is.
std::string FormatVrinID(std::string_view id);

}  // namespace zarkel::control
