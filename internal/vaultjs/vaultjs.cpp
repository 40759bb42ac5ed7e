/*
 * Finds browser files built into the program by name and serves them over HTTP. ServeFile cuts the
 * name out of the request path and asks File, whose nullopt becomes a 404.
 */
#include "internal/vaultjs/vaultjs.h"

#include <string>


namespace zarkel::vaultjs {

std::string_view Embedded(std::string_view name);  // the files built in

std::optional<std::string_view> File(std::string_view name) {
  // Every vault file has content: an empty answer is a name not built in.
  std::string_view bytes = Embedded(name);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

void ServeFile(base::ServerRequest& req, base::ServerResponse& res) {
  // "/vault/vault-ui.js/" gives "vault-ui.js". Without any slash, rfind returns npos, and npos + 1
  // wraps to 0, so the whole path is the name.
  std::string_view path = req.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string_view name = path.substr(path.rfind('/') + 1);

  // Set before the lookup so that the 404 carries it too.
  res.SetHeader("X-Content-Type-Options", "nosniff");
  auto file = File(name);
  if (!file) {
    res.status = 404;
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = "404 page not found\n";
    return;
  }
  res.status = 200;
  res.SetHeader("Content-Type", name.ends_with(".js") ? "text/javascript; charset=utf-8"
                                                      : "text/css; charset=utf-8");
  res.SetHeader("Cache-Control", "no-cache");
  res.body = std::string(*file);
}

}  // namespace zarkel::vaultjs
