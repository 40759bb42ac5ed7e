/*
 * Registers the GET routes that give a browser the app page, its logo and the vault files, through
 * handlers that keep no state between requests.
 */
#include "internal/client/page_routes.h"

#include <string>

#include "internal/client/page/page.h"
#include "internal/vaultjs/vaultjs.h"

namespace zarkel::client {

void pageRoutes(Mux& mux) {
  mux.Handle("GET /vault/{file}", [](Call& c) { vaultjs::ServeFile(c.req, c.res); });
  mux.Handle("GET /logo-white.png", [](Call& c) {
    c.res.SetHeader("Content-Type", "image/png");
    c.res.SetHeader("Cache-Control", "max-age=3600");
    c.res.body = std::string(page::Logo());
  });
  mux.Handle("GET /", [](Call& c) {
    if (c.req.path != "/") return writeText(c.res, 404, "404 page not found");
    c.res.SetHeader("Content-Type", "text/html; charset=utf-8");
    // The browser must fetch the page anew each time, while the logo may be reused for 3600
    // seconds.
    c.res.SetHeader("Cache-Control", "no-store");
    c.res.body = std::string(page::AppPage());
  });
}

}  // namespace zarkel::client
