// The local API's routes: each decodes its body, calls one daemon
// operation and answers with the record as it is after the operation.
#include <chrono>

#include "internal/client/backup.h"
#include "internal/client/daemon.h"
#include "internal/client/local_mux.h"
#include "internal/client/page_routes.h"
#include "internal/client/remote_desk.h"

namespace zarkel::client {

namespace {

using std::chrono::seconds;

void writeStatus(Call& call, Daemon& d) { writeStatus(call, d.GetStatus()); }

base::json::Value okBody() {
  base::json::Value v = base::json::Value::object();
  v["ok"] = true;
  return v;
}

void networkRoutes(Mux& mux, Daemon& d) {
  mux.Handle("GET /status", [&d](Call& c) { writeStatus(c, d); });

  mux.Handle("POST /login", [&d](Call& c) {
    LoginRequest body;
    if (!decodeBody(c, 16 << 10, body)) return;
    std::string server = body.ServerURL.empty() ? d.defaultServerURL() : body.ServerURL;
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, seconds(30));
    if (auto err = d.Login(ctx, server, body.Email, body.Password, body.DeviceName)) {
      return writeError(c.res, 502, err.Message());
    }
    writeStatus(c, d);
  });

  // A logout always succeeds here: the identity is gone even when the
  // server did not hear of it.
  mux.Handle("POST /logout", [&d](Call& c) {
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, seconds(15));
    auto v = okBody();
    if (auto err = d.Logout(ctx)) v["warning"] = err.Message();
    writeJSON(c.res, 200, v);
  });

  mux.Handle("POST /up", [&d](Call& c) {
    if (auto err = d.Up()) {
      return writeError(c.res, base::Is(err, errNotLoggedIn) ? 409 : 502, err.Message());
    }
    writeStatus(c, d);
  });

  mux.Handle("POST /down", [&d](Call& c) {
    d.Down();
    writeStatus(c, d);
  });

  mux.Handle("POST /rename", [&d](Call& c) {
    RenameRequest body;
    if (!decodeBody(c, kBodyCap, body)) return;
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, seconds(20));
    if (auto err = d.Rename(ctx, body.Name)) return writeError(c.res, 502, userText(err));
    writeStatus(c, d);
  });
}

void diagnosticRoutes(Mux& mux) {
  mux.Handle("GET /debug/stacks", [](Call& c) {
    c.res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    c.res.body = Stacks();
  });
}

// The stop task belongs to the server: Stop closes the server, which lets
// this request's answer out first, and the server joins the task when the
// daemon destroys it.
void serviceRoutes(Mux& mux, Daemon& d) {
  mux.Handle("POST /stop", [&mux, &d](Call& c) {
    writeJSON(c.res, 200, okBody());
    mux.Go([&d] { d.Stop(); });
  });
}

}  // namespace

void writeStatus(Call& call, Status st) {
  if (!st.Remote.PIN.empty() && !call.Admin()) st.Remote.PIN.clear();
  writeJSON(call.res, 200, st);
}

void sharedProgramRoutes(Mux& mux, Daemon& d);  // services.cpp
void updateRoutes(Mux& mux, Daemon& d);         // update.cpp

void daemonRoutes(Mux& mux, Daemon& d) {
  networkRoutes(mux, d);
  exitRoutes(mux, d);
  sharedProgramRoutes(mux, d);
  updateRoutes(mux, d);
  backupRoutes(mux, d);
  diagnosticRoutes(mux);
  d.avRoutes(mux);
  serviceRoutes(mux, d);
  remoteRoutes(mux, d);
  pageRoutes(mux);
}

}  // namespace zarkel::client
