/*
 * Turns each control-server operation into one JSON request over HTTP, and its answer into a value
 * or an error. The public methods pick a verb, a path and the answer type, then hand over to the
 * Call template, which builds the request, sends it, sorts failures and decodes the body.
 * Transport errors pass through unchanged, 401 and 403 become an error matching ErrUnauthorized,
 * and other statuses outside 200 to 299 become a StatusError. Tokens come from the caller with
 * each call and are not kept here.
 */
#include <fmt/format.h>

#include <chrono>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/control/control.h"

namespace zarkel::control {

// Match it with base::Is, not by text: Call wraps it under a message that carries the server's own
// reason.
const base::Error ErrUnauthorized = base::NewError("control: unauthorized");
// Call does not wrap this one. A 503 comes back as a StatusError, which base::Is is expected to
// match to this value.
const base::Error ErrUnavailable = base::NewError("control: unavailable");

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(30);
// Answers longer than this are cut (and then fail to decode).
constexpr size_t kMaxAnswer = 4 << 20;
// The part of a plain-text error body that reaches users.
constexpr size_t kMaxErrorText = 200;

std::string TrimSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Replaces a timeout the caller may have set in the options. A shorter limit for one call has to
// come from its Context.
base::HTTPClientOptions WithTimeout(base::HTTPClientOptions options) {
  options.timeout = kCallTimeout;
  return options;
}

// The outcome of a call whose answer is not read.
template <class T>
base::Error ErrorOf(const base::Result<T>& r) {
  // The senses are opposite: a Result is true on success, while an Error is true on failure.
  return r ? base::Error() : r.error();
}

}  // namespace

std::string StatusError::Message() const {
  return fmt::format("control: {} {}: {} {}", Method, Path, Code, Text);
}

// Tries three sources in order: the JSON error field, the trimmed body as plain text, then the
// standard phrase for the status. A body of {"error":""} fails the first step and is shown as it
// stands by the second.
std::string ErrorText(int status, std::string_view body) {
  auto resp = base::json::Decode<ErrorResponse>(body);
  if (resp && !resp->Error.empty()) return resp->Error;
  std::string_view text = base::TrimSpace(body);
  // A leading '<' is taken for an HTML page, so a 502 with such a body reads "Bad Gateway" instead
  // of markup.
  if (!text.empty() && text[0] != '<') return std::string(text.substr(0, kMaxErrorText));
  return std::string(base::StatusText(status));
}

Client::Client(std::string_view server_url, base::HTTPClientOptions options)
    : BaseURL(TrimSlashes(server_url)), HTTP(WithTimeout(std::move(options))) {}

std::shared_ptr<const Client> NewClient(std::string_view server_url,
                                        base::HTTPClientOptions options) {
  return std::make_shared<const Client>(server_url, std::move(options));
}

// None as In sends no body, and None as Out ignores the one that comes back. The template is
// defined in this source file, so new combinations of types have to be instantiated here.
template <class Out, class In>
base::Result<Out> Client::Call(const base::Context& ctx, std::string_view method,
                               std::string_view path, std::string_view token, const In* in) const {
  base::HTTPRequest req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  if constexpr (!std::is_same_v<In, None>) {
    if (in) req.body = base::json::Encode(*in);
  }

  auto resp = HTTP.Do(ctx, req, kMaxAnswer);
  if (!resp) return std::unexpected(resp.error());
  // Has to come before the general status check, which would otherwise turn these two into a
  // StatusError that does not say the token was refused.
  if (resp->status == 401 || resp->status == 403) {
    return std::unexpected(base::WrapAs(
        ErrUnauthorized, "control: unauthorized: " + ErrorText(resp->status, resp->body)));
  }
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(
        base::Make(StatusError{std::string(method), std::string(path), resp->status,
                               ErrorText(resp->status, resp->body)}));
  }
  Out out{};
  // With None the body is not looked at, so an empty 204 or a 200 with stray text still succeeds.
  if constexpr (!std::is_same_v<Out, None>) {
    if (auto err = base::json::DecodeInto(resp->body, out)) return std::unexpected(err);
  }
  return out;
}

base::Result<RegisterResponse> Client::Register(const base::Context& ctx,
                                                const RegisterRequest& req) const {
  // The node token travels in the body, never as a bearer token.
  return Call<RegisterResponse>(ctx, "POST", "/api/v1/register", "", &req);
}

base::Result<MapResponse> Client::Map(const base::Context& ctx, std::string_view token,
                                      const MapRequest& req) const {
  return Call<MapResponse>(ctx, "POST", "/api/v1/map", token, &req);
}

base::Result<ExitList> Client::Exits(const base::Context& ctx, std::string_view token) const {
  // In is named because a bare nullptr gives the compiler nothing to deduce it from.
  return Call<ExitList, None>(ctx, "GET", "/api/v1/exits", token, nullptr);
}

base::Result<ExitConfig> Client::ExitConnect(const base::Context& ctx, std::string_view token,
                                             int64_t id) const {
  ExitConnectRequest req{id};
  return Call<ExitConfig>(ctx, "POST", "/api/v1/exits/connect", token, &req);
}

base::Result<RegisterResponse> Client::LogoutAnonymous(const base::Context& ctx,
                                                       std::string_view token) const {
  // Same path as Logout; the body is what asks the server to keep the device without its account.
  LogoutRequest req{true};
  return Call<RegisterResponse>(ctx, "POST", "/api/v1/logout", token, &req);
}

base::Error Client::Logout(const base::Context& ctx, std::string_view token) const {
  return ErrorOf(Call<None, None>(ctx, "POST", "/api/v1/logout", token, nullptr));
}

base::Error Client::Rename(const base::Context& ctx, std::string_view token,
                           std::string_view name) const {
  RenameRequest req{std::string(name)};
  return ErrorOf(Call<None>(ctx, "POST", "/api/v1/rename", token, &req));
}

base::Result<Session> Client::RemoteSession(const base::Context& ctx, std::string_view token,
                                            const SessionRequest& req) const {
  return Call<Session>(ctx, "POST", "/api/v1/remote/session", token, &req);
}

base::Result<Session> Client::BeatSession(const base::Context& ctx, std::string_view token,
                                          int64_t id) const {
  SessionRef req{id};
  return Call<Session>(ctx, "POST", "/api/v1/remote/session/beat", token, &req);
}

base::Error Client::EndSession(const base::Context& ctx, std::string_view token, int64_t id) const {
  SessionRef req{id};
  return ErrorOf(Call<None>(ctx, "POST", "/api/v1/remote/session/end", token, &req));
}

base::Result<BackupKeyList> Client::BackupKeys(const base::Context& ctx,
                                               std::string_view token) const {
  return Call<BackupKeyList, None>(ctx, "GET", "/api/v1/backup/keys", token, nullptr);
}

base::Error Client::PutBackupKey(const base::Context& ctx, std::string_view token,
                                 std::string_view key, std::string_view name) const {
  BackupKeyRequest req{std::string(key), std::string(name)};
  return ErrorOf(Call<None>(ctx, "PUT", "/api/v1/backup/key", token, &req));
}

}  // namespace zarkel::control
