// The local API's routes of public servers, via and sharing.
#include <chrono>
#include <cstdint>
#include <limits>

#include "internal/client/daemon.h"
#include "internal/client/local_mux.h"

namespace zarkel::client {

namespace {

using std::chrono::seconds;

struct ViaRequest {
  // Zero switches the use of another device off. The unsigned 32-bit width makes decoding turn
  // down -1 or 4294967296 as invalid JSON, so neither is cut to 0.
  uint32_t ID = 0;
};
struct ShareRequest {
  bool Enabled = false;
};

}  // namespace
}  // namespace zarkel::client

namespace zarkel::base::json {
// Has to stand before the handlers below, whose decodeBody calls instantiate the codec for this
// type.
template <>
struct Record<zarkel::client::ViaRequest> {
  using R = zarkel::client::ViaRequest;
  static constexpr std::string_view name = "ViaRequest";
  static constexpr auto fields = std::tuple(F("id", &R::ID));
};
template <>
struct Record<zarkel::client::ShareRequest> {
  using R = zarkel::client::ShareRequest;
  static constexpr std::string_view name = "ShareRequest";
  static constexpr auto fields = std::tuple(F("enabled", &R::Enabled));
};
}  // namespace zarkel::base::json

namespace zarkel::client {

// The handlers keep a reference to d, so the daemon must outlive the mux.
void exitRoutes(Mux& mux, Daemon& d) {
  mux.Handle("GET /exits", [&d](Call& c) {
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, seconds(20));
    auto list = d.Exits(ctx);
    // 502 because the list comes from the control server, whose own wording of a refusal is passed
    // on.
    if (!list) return writeError(c.res, 502, userText(list.error()));
    base::json::Value v = base::json::Value::object();
    v["exits"] = base::json::Codec<std::vector<control::Exit>>::Encode(*list);
    writeJSON(c.res, 200, v);
  });

  mux.Handle("POST /exit", [&d](Call& c) {
    control::Exit body;
    if (!decodeBody(c, kBodyCap, body)) return;
    // Location ids are 64-bit all the way to the control server: whichever
    // it does not know, it says so.
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, seconds(45));
    // A refused location still stays chosen: 4294967301 fails as unknown and is held as such,
    // where a cut to 32 bits would have connected to 5.
    if (auto err = d.SetExit(ctx, body.ID, body.CountryCode, body.City)) {
      return writeError(c.res, 502, userText(err));
    }
    writeStatus(c, d.GetStatus());
  });

  mux.Handle("POST /via", [&d](Call& c) {
    ViaRequest body;
    if (!decodeBody(c, kBodyCap, body)) return;
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, seconds(45));
    // Success also ends a public server in use, as the two exclude each other.
    if (auto err = d.SetVia(ctx, body.ID)) return writeError(c.res, 502, userText(err));
    writeStatus(c, d.GetStatus());
  });

  mux.Handle("POST /share", [&d](Call& c) {
    ShareRequest body;
    if (!decodeBody(c, kBodyCap, body)) return;
    // No deadline here, as SetShare takes no context; when the state can't be saved, the switch
    // stays as it was.
    if (auto err = d.SetShare(body.Enabled)) return writeError(c.res, 409, err.Message());
    writeStatus(c, d.GetStatus());
  });
}

}  // namespace zarkel::client
