// The antivirus routes of the local API: the view, a reading now, starting
// an action and switching automatic care. Every answer is the view.
#include <chrono>

#include "internal/client/daemon.h"
#include "internal/client/local_mux.h"

namespace zarkel::client {

void Daemon::avRoutes(Mux& mux) {
  mux.Handle("GET /antivirus", [this](Call& c) { writeJSON(c.res, 200, AntivirusView()); });

  mux.Handle("POST /antivirus/check", [this](Call& c) {
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, std::chrono::seconds(120));
    writeJSON(c.res, 200, AntivirusCheck(ctx));
  });

  mux.Handle("POST /antivirus/run", [this](Call& c) {
    AVRequest body;
    if (!decodeBody(c, 16 << 10, body)) return;
    if (auto err = AntivirusRun(body.Action, body.Path)) {
      return writeError(c.res, 409, err.Message());
    }
    writeJSON(c.res, 200, AntivirusView());
  });

  mux.Handle("POST /antivirus/auto", [this](Call& c) {
    AVAutoRequest body;
    if (!decodeBody(c, kBodyCap, body)) return;
    SetAntivirusAuto(body.Auto);
    writeJSON(c.res, 200, AntivirusView());
  });
}

}  // namespace zarkel::client
