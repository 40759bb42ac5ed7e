// The remote-desktop routes of the local API, the viewer's WebSocket
// included.
#include <charconv>

#include "internal/base/json.h"
#include "internal/client/caller.h"
#include "internal/client/daemon.h"
#include "internal/client/local_mux.h"
#include "internal/client/remote_desk.h"

namespace zarkel::client {

namespace {

constexpr base::Duration kConnectLimit = std::chrono::seconds(30);
// Bounds only OpenView; ViewBridge gets no context from the route, so an opened view may run far
// longer than this.
constexpr base::Duration kOpenLimit = std::chrono::seconds(30);

struct enabledBody {
  bool Enabled = false;
};
struct unattendedBody {
  std::string Device;
  bool Enabled = false;
};
struct agentBody {
  // Wider than a port needs, so that 65536 or -1 decodes as it stands and meets the range check in
  // the agent route before the value is narrowed to int.
  int64_t Port = 0;
  std::string Token;
};
struct connectBody {
  std::string VrinID;
  std::string PIN;
};

}  // namespace
}  // namespace zarkel::client

namespace zarkel::base::json {

// A specialization has to stand in a namespace enclosing its template, so the client namespace is
// closed for these records and opened again below.
template <>
struct Record<zarkel::client::enabledBody> {
  using R = zarkel::client::enabledBody;
  static constexpr std::string_view name = "enabledBody";
  static constexpr auto fields = std::tuple(F("enabled", &R::Enabled));
};
template <>
struct Record<zarkel::client::unattendedBody> {
  using R = zarkel::client::unattendedBody;
  static constexpr std::string_view name = "unattendedBody";
  static constexpr auto fields = std::tuple(F("device", &R::Device), F("enabled", &R::Enabled));
};
template <>
struct Record<zarkel::client::agentBody> {
  using R = zarkel::client::agentBody;
  static constexpr std::string_view name = "agentBody";
  static constexpr auto fields = std::tuple(F("port", &R::Port), F("token", &R::Token));
};
template <>
struct Record<zarkel::client::connectBody> {
  using R = zarkel::client::connectBody;
  static constexpr std::string_view name = "connectBody";
  static constexpr auto fields = std::tuple(F("vrin_id", &R::VrinID), F("pin", &R::PIN));
};

}  // namespace zarkel::base::json

namespace zarkel::client {

namespace {

// The decimal value of a query key; 0 when missing or not a number.
template <class T>
T queryNumber(std::string_view query, std::string_view key) {
  // The first part with the key and an '=' decides, even when its value is bad: in
  // "id=99&session=x", "session" skips "id=99", fails on "x" and gives 0. Nothing is
  // percent-decoded.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // Moved on before the continue below, or a part that does not match would be looked at for
    // ever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = part.find('=');
    // A bare "id" is passed over, so a later "id=5" still counts. Without the npos test, eq + 1
    // would wrap to 0 and the key itself would be read as the value.
    if (part.substr(0, eq) != key || eq == std::string_view::npos) continue;
    std::string_view v = part.substr(eq + 1);
    T n{};
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number must fill the whole value and fit T: for uint32_t, "12x", "-1" and "4294967296"
    // all give 0.
    return ec == std::errc() && end == v.data() + v.size() ? n : T{};
  }
  return T{};
}

// The app page's WebSocket as the viewer's byte stream.
class socketViewer final : public ViewerStream {
 public:
  // Keeps a reference only, so the WebSocket must outlive the viewer.
  explicit socketViewer(WebSocket& ws) : ws_(ws) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    return ws_.Read(std::span(reinterpret_cast<char*>(buf.data()), buf.size()));
  }
  base::Error Write(std::string_view data) override { return ws_.Write(data); }
  void Close() override { ws_.Close(); }

 private:
  WebSocket& ws_;
};

}  // namespace

// The handlers hold the daemon by reference and run long after this returns, so it must outlive
// the mux's last call.
void remoteRoutes(Mux& mux, Daemon& d) {
  mux.Handle("POST /remote", [&d](Call& c) {
    enabledBody body;
    if (!decodeBody(c, kBodyCap, body)) return;
    if (auto err = d.remote().SetRemote(body.Enabled)) {
      return writeError(c.res, 409, err.Message());
    }
    writeStatus(c, d.GetStatus());
  });

  mux.Handle("POST /remote/pin", [&d](Call& c) {
    d.remote().NewRemotePIN();
    writeStatus(c, d.GetStatus());
  });

  mux.Handle("POST /remote/unattended", [&d](Call& c) {
    unattendedBody body;
    auto v = readJSON(c.req, kBodyCap);
    // Decode returns an error, so true means failure, and v is tested before it is dereferenced.
    // The emptiness test also catches a device sent as "".
    if (!v || base::json::Codec<unattendedBody>::Decode(*v, body, "") || body.Device.empty()) {
      return writeError(c.res, 400, "say which device");
    }
    if (auto err = d.remote().SetUnattended(body.Device, body.Enabled)) {
      return writeError(c.res, 409, err.Message());
    }
    writeStatus(c, d.GetStatus());
  });

  mux.Handle("POST /remote/agent", [&d](Call& c) {
    agentBody body;
    auto v = readJSON(c.req, kBodyCap);
    if (!v || base::json::Codec<agentBody>::Decode(*v, body, "") || body.Port < 1 ||
        body.Port > 65535) {
      return writeError(c.res, 400, "invalid agent registration");
    }
    // The agent gets viewers only on a socket of the user who registered it.
    auto uid = peerUID(c.req.fd);
    // The uid comes from the socket and not from the body, so a caller cannot name another user;
    // without one there is nobody to tie the agent to.
    if (!uid) return writeError(c.res, 400, "invalid agent registration");
    if (auto err = d.remote().RegisterAgent(static_cast<int>(body.Port), body.Token, *uid)) {
      return writeError(c.res, 400, err.Message());
    }
    base::json::Value ok = base::json::Value::object();
    ok["ok"] = true;
    writeJSON(c.res, 200, ok);
  });

  mux.Handle("POST /remote/connect", [&d](Call& c) {
    connectBody body;
    if (!decodeBody(c, kBodyCap, body)) return;
    // Derived from the request's context, so the call to the control server ends with the request
    // or after 30 seconds, whichever is first.
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, kConnectLimit);
    auto sess = d.remote().ConnectRemote(ctx, body.VrinID, body.PIN);
    if (!sess) return writeError(c.res, 409, sess.error().Message());
    base::json::Value v = base::json::Value::object();
    // Ends is not the Until that heartbeats push forward, so this value stays right for the page
    // without being sent again.
    v["ends"] = base::json::Codec<base::Time>::Encode(sess->Ends);
    v["name"] = sess->Peer.Name;
    v["session"] = sess->ID;
    writeJSON(c.res, 200, v);
  });

  mux.HandleWebSocket("GET /remote/view", [&d](Call& c, WebSocket& ws) {
    auto node = queryNumber<uint32_t>(c.req.query, "id");
    auto session = queryNumber<int64_t>(c.req.query, "session");
    socketViewer viewer(ws);
    // Declared outside the block because it has to survive the opening context, whose scope ends
    // before the bridge starts.
    base::Result<RemoteDesk::View> view;
    {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kOpenLimit);
      view = d.remote().OpenView(ctx, node, session);
    }
    if (!view) {
      // The WebSocket handshake is already done, so no HTTP status can carry the refusal; the
      // reason goes as an end message, and the close follows whether or not the write succeeds.
      remote::Writer w(viewer);
      (void)w.Write(remote::kEnd, remote::Encode(userText(view.error())));
      viewer.Close();
      return;
    }
    // Blocks until the view is over, which keeps viewer and ws alive for the bridge. The
    // connection's ownership moves into it.
    d.remote().ViewBridge(viewer, std::move(view->conn), view->out);
    viewer.Close();
  });
}

}  // namespace zarkel::client
