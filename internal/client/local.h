// Local: the client of the service's local API, used by the command line
// (one per command) and the tray (one for its whole run). It holds no
// per-call state, so one value serves several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/client/backup.h"
#include "internal/client/daemon.h"
#include "internal/client/status.h"

namespace zarkel::client {

// The local API's address when none is given.
inline constexpr std::string_view kDefaultLocalAPI = "127.0.0.1:41821";

class Local {
 public:
  // Host and port of the local API, for example "127.0.0.1:41821".
  const std::string Addr;

  // Every failure is an error value, never retried. Refusals of the
  // service carry its own {"error"} text exactly; answers without one
  // become "local API <path>: <code>"; transport failures come back as the
  // transport reports them.
  base::Result<Status> GetStatus() const;
  base::Result<Status> Login(std::string_view server_url, std::string_view email,
                             std::string_view password, std::string_view device_name) const;
  base::Error Logout() const;
  base::Error Up() const;
  base::Error Down() const;
  base::Error Rename(std::string_view name) const;
  base::Error Stop() const;

  // Antivirus (local_antivirus.cpp): a reading now, starting an action
  // (path only for "folder"), switching automatic care.
  base::Result<AVView> AntivirusCheck() const;
  base::Result<AVView> AntivirusRun(std::string_view action, std::string_view path) const;
  base::Error SetAntivirusAuto(bool on) const;

  // Public servers, via and sharing (local_exit.cpp).
  base::Result<std::vector<control::Exit>> Exits() const;
  base::Result<Status> SetExit(int64_t id, std::string_view country_code,
                               std::string_view city) const;
  base::Result<Status> SetVia(uint32_t id) const;  // 0: off
  base::Error SetShare(bool on) const;

  // Backup (local_backup.cpp): GET /backup; POST /backup/run; GET
  // /backup/snapshots for a device (0: this one), newest first; POST
  // /backup/restore.
  base::Result<client::BackupView> Backup() const;
  base::Error BackupNow() const;
  base::Result<std::vector<backup::Snapshot>> BackupSnapshots(uint32_t source) const;
  base::Error BackupRestore(const RestoreRequest& req) const;

  // Self-update (local_update.cpp). InstallUpdate answers the status as
  // the service reads it a moment after the start, so that a refusal or an
  // early failure shows in its error.
  base::Result<UpdateStatus> Update() const;
  base::Result<UpdateStatus> CheckUpdate() const;
  base::Result<UpdateStatus> InstallUpdate() const;
  base::Error SetAutoUpdate(bool on) const;
  // Remote desktop (local_remote.cpp).
  base::Error SetRemote(bool enabled) const;
  base::Error NewRemotePIN() const;
  base::Error SetUnattended(std::string_view device, bool enabled) const;
  // port: the agent's loopback port; token: 32 lower-case hex characters.
  base::Error RegisterAgent(int port, std::string_view token) const;

  // Whether a service answers GET /status with 200 within 2 s.
  bool Reachable() const;
  // The service's stack dump (at most 64 MiB) with the reading's error.
  base::Result<std::string> Stacks() const;

  // One request: input (when not null; In = void for none) as compact
  // JSON, Content-Type application/json always; at most 1 MiB of the answer
  // is read; a 2xx answer is decoded into output (when not null; Out = void
  // for none: the body is not looked at).
  template <class In, class Out>
  base::Error call(std::string_view method, std::string_view path, const In* input,
                   Out* output) const {
    std::optional<std::string> body;
    if constexpr (!std::is_void_v<In>) {
      if (input != nullptr) body = base::json::Encode(*input);
    }
    std::string answer;
    if (auto err = roundTrip(method, path, body ? &*body : nullptr, &answer)) return err;
    if constexpr (!std::is_void_v<Out>) {
      if (output != nullptr) return base::json::DecodeInto(answer, *output);
    }
    return {};
  }

 private:
  friend Local NewLocal(std::string_view addr);
  explicit Local(std::string addr);
  base::Error roundTrip(std::string_view method, std::string_view path, const std::string* body,
                        std::string* answer) const;

  base::HTTPClient http_;  // 45 s per request, connect to last byte
};

// A client for addr; an empty addr means kDefaultLocalAPI.
Local NewLocal(std::string_view addr);

// GetStatus of NewLocal(addr): the status command's entry.
base::Result<Status> FetchStatus(std::string_view addr);

}  // namespace zarkel::client
