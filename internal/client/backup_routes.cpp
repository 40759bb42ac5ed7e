// The backup routes of the local API: each decodes, calls one daemon
// operation and answers with the backup view (or the list it asked for).
#include <chrono>

#include "internal/base/flags.h"
#include "internal/client/backup.h"
#include "internal/client/daemon.h"
#include "internal/client/local_mux.h"

namespace zarkel::client {

namespace {

using std::chrono::seconds;

// Returns -1 for anything else, so callers must test the result before they calculate with it.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query text's element decoded ("+" is a blank, "%xx" a byte); a bad
// escape leaves the text as it came.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '%') {
      // Gives back the whole input and drops what was decoded so far: "a+b%zz" stays "a+b%zz",
      // with its plus sign.
      return std::string(s);
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of key in a query; empty when absent.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // Without another "&" the rest becomes empty, which ends the loop after this part.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = part.find('=');
    // Names are decoded before they are compared, so an escaped spelling of the key matches too.
    if (unescape(part.substr(0, eq)) != key) continue;
    // The first match decides even when it has no "=" or no value; a later part with the same name
    // is not looked at.
    return eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1));
  }
  return "";
}

// A device id of the query: decimal, 32 bits; missing or bad is 0.
uint32_t sourceOf(std::string_view query) {
  std::string text = queryValue(query, "source");
  // Checking the digits first also turns away signs and blanks. 4294967295 is still accepted,
  // 4294967296 gives 0, and the daemon's operations read 0 as this device.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  auto n = base::ParseUint(text);
  if (!n || *n > 0xffffffffULL) return 0;
  return static_cast<uint32_t>(*n);
}

void writeView(Call& c, Daemon& d) { writeJSON(c.res, 200, d.GetBackupView()); }

}  // namespace

// The handlers keep a reference to d, so the daemon must outlive the mux.
void backupRoutes(Mux& mux, Daemon& d) {
  mux.Handle("GET /backup", [&d](Call& c) { writeView(c, d); });

  mux.Handle("POST /backup/settings", [&d](Call& c) {
    BackupRequest body;
    // The body may have up to 64 KiB. If decoding fails the handler stops before it touches any
    // settings.
    if (!decodeBody(c, 64 << 10, body)) return;
    // In SetBackup this limit reaches only the key escrow, whose failure is logged and not
    // returned. Running out of time there does not turn saved settings into an error.
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, seconds(30));
    if (auto err = d.SetBackup(ctx, body.Enabled, body.Target, body.Local, body.Folders,
                               body.Every)) {
      return writeError(c.res, 400, userText(err));
    }
    writeView(c, d);
  });

  mux.Handle("POST /backup/store", [&d](Call& c) {
    StoreSettings body;
    if (!decodeBody(c, 16 << 10, body)) return;
    if (auto err = d.SetBackupStore(c.req.ctx, body.Enabled, body.Path, body.LockDays)) {
      return writeError(c.res, 400, err.Message());
    }
    writeView(c, d);
  });

  mux.Handle("POST /backup/run", [&d](Call& c) {
    // 409 says that the request was well formed but the backup cannot be started in the present
    // state.
    if (auto err = d.BackupNow()) return writeError(c.res, 409, err.Message());
    writeView(c, d);
  });

  mux.Handle("POST /backup/cancel", [&d](Call& c) {
    d.CancelBackup();
    writeView(c, d);
  });

  mux.Handle("POST /backup/alert/ack", [&d](Call& c) {
    if (auto err = d.AckBackupAlert()) return writeError(c.res, 400, userText(err));
    d.wakeSync();
    writeView(c, d);
  });

  mux.Handle("GET /backup/sources", [&d](Call& c) {
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, seconds(30));
    auto list = d.BackupSources(ctx);
    // A missing login, a missing drive and an unreachable device all answer 502 here; the text
    // tells them apart.
    if (!list) return writeError(c.res, 502, userText(list.error()));
    base::json::Value v = base::json::Value::object();
    v["sources"] = base::json::Codec<std::optional<std::vector<SourceView>>>::Encode(*list);
    writeJSON(c.res, 200, v);
  });

  mux.Handle("GET /backup/snapshots", [&d](Call& c) {
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, seconds(30));
    auto list = d.BackupSnapshots(ctx, sourceOf(c.req.query));
    if (!list) return writeError(c.res, 502, userText(list.error()));
    base::json::Value v = base::json::Value::object();
    v["snapshots"] = base::json::Codec<std::vector<backup::Snapshot>>::Encode(*list);
    writeJSON(c.res, 200, v);
  });

  mux.Handle("GET /backup/browse", [&d](Call& c) {
    // Allows more time than the lists above: unless the manifest is cached, this call fetches and
    // opens all of it before it can show one folder.
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, seconds(120));
    auto list = d.BackupBrowse(ctx, sourceOf(c.req.query), queryValue(c.req.query, "snapshot"),
                               queryValue(c.req.query, "dir"));
    if (!list) return writeError(c.res, 502, userText(list.error()));
    base::json::Value v = base::json::Value::object();
    v["entries"] = base::json::Codec<std::vector<EntryView>>::Encode(*list);
    writeJSON(c.res, 200, v);
  });

  mux.Handle("POST /backup/restore", [&d](Call& c) {
    RestoreRequest body;
    if (!decodeBody(c, 1 << 20, body)) return;
    // Limits the checks and the loading of the manifest, not the restore. That runs under the
    // daemon's own context, so the answer can go out while files are still being copied.
    auto [ctx, cancel] = base::WithTimeout(c.req.ctx, seconds(120));
    if (auto err = d.StartRestore(ctx, body.Source, body.Snapshot, body.Paths, body.Dest,
                                  body.Scan)) {
      return writeError(c.res, 400, userText(err));
    }
    writeView(c, d);
  });
}

}  // namespace zarkel::client
