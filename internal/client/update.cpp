// Self-update, first half: the update loop, the check against the
// manifest the control server publishes, the decision to install on its
// own and what makes it wait, the automatic-update setting, the status and
// the routes. Downloading and installing are in update_download.cpp.
#include "internal/client/update.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/client/daemon.h"
#include "internal/client/local_mux.h"
#include "internal/client/update_feature.h"
#include "version.h"

namespace zarkel::client {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Both first times count from the start of the loop on the monotonic clock: the first check is due
// after 90 s, the first tick after 300 s.
constexpr base::Duration kFirstCheck = seconds(90);
constexpr base::Duration kLoopTick = minutes(5);
// Tested only at a tick, so the real gap is rounded up to one: after a first check at 90 s the
// hour is over at 3690 s, and the next check runs at the tick at 3900 s.
constexpr base::Duration kCheckEvery = std::chrono::hours(1);
constexpr base::Duration kCheckTimeout = seconds(20);
constexpr base::Duration kQuietRecheck = minutes(10);
constexpr size_t kManifestCap = 65536;

// Reads the number between the first and last digit of a part: "10-beta" gives 10. Text without
// digits, a non-digit left inside ("1x2") and a value too big for int64_t all give 0.
int64_t number(std::string_view part) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!part.empty() && !digit(part.front())) part.remove_prefix(1);
  while (!part.empty() && !digit(part.back())) part.remove_suffix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
  return v;
}

}  // namespace

// Parts that are missing stay 0, so "v1.2" equals "1.2.0". The third part takes the whole rest of
// the string, further dots included.
std::array<int64_t, 3> versionParts(std::string_view version) {
  version = base::TrimSpace(version);
  if (version.starts_with('v')) version.remove_prefix(1);
  std::array<int64_t, 3> out{0, 0, 0};
  for (size_t i = 0; i < 3 && !version.empty(); i++) {
    size_t dot = i < 2 ? version.find('.') : std::string_view::npos;
    out[i] = number(version.substr(0, dot));
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  }
  return out;
}

// Compares as numbers, from the major part down: 1.10.0 is newer than 1.9.5. Equal versions are
// not newer, and neither is text that parses to 0.0.0.
bool newerVersion(std::string_view a, std::string_view b) {
  auto x = versionParts(a), y = versionParts(b);
  for (size_t i = 0; i < 3; i++) {
    if (x[i] != y[i]) return x[i] > y[i];
  }
  return false;
}

// An empty Error means the address is accepted. Plain http passes only for a loopback host; the
// scheme is matched without regard to case.
base::Error checkUpdateURL(std::string_view url) {
  std::string lower = base::ToLower(url);
  if (lower.starts_with("https://")) return {};
  if (lower.starts_with("http://")) {
    std::string_view rest = url.substr(7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // No user part: "http://127.0.0.1@example.com/" is not a loopback address.
    if (authority.find('@') == std::string_view::npos && loopbackHost(authority)) return {};
  }
  return base::Errorf("update: {} is not an https address", base::Quote(url));
}

// A std::thread that is still joinable when destroyed ends the process, so each one is joined or
// detached here.
UpdateFeature::~UpdateFeature() {
  for (auto& t : strays) t.join();
  if (installing.joinable()) {
    // The installer replaces this program and stops the service: the
    // service does not wait for it, the installer outlives it.
    if (reaped->load()) {
      installing.join();
    } else {
      installing.detach();
    }
  }
}

std::shared_ptr<UpdateFeature> newUpdateFeature() {
  auto u = std::make_shared<UpdateFeature>();
  u->installer = Installer::ForThisSystem();
  return u;
}

// Built on first use, then shared. The user agent takes installer.os, so the installer has to be
// set before the first call.
const base::HTTPClient& Daemon::updateHTTP() {
  std::call_once(up_->http_once, [this] {
    base::HTTPClientOptions o;
    o.user_agent = fmt::format("VELDORVrin/{} ({})", zarkel::Version, up_->installer.os);
    up_->http = std::make_unique<base::HTTPClient>(o);
  });
  return *up_->http;
}

// An empty UpdateURL turns off only this loop; CheckUpdate still works when called directly,
// because manifestURL falls back to the default server.
void Daemon::updateLoop(const base::Context& ctx) {
  if (cfg_.UpdateURL.empty()) return;
  base::MonoTime first = clock_->Mono() + kFirstCheck;
  base::MonoTime tick = clock_->Mono() + kLoopTick;
  bool first_due = true;
  std::optional<base::Time> last;
  auto check = [&] {
    // Set before the request, so a failed check counts too: the next one comes an hour later
    // unless a wake brings it forward.
    last = clock_->Now();
    auto [status, err] = CheckUpdate(ctx);
    if (err) cfg_.logf("update check: {}", err);
  };
  for (;;) {
    base::MonoTime until = first_due ? std::min(first, tick) : tick;
    switch (clock_->WaitUntil(ctx, until, &up_wake_)) {
      case base::WaitResult::Canceled:
        return;
      case base::WaitResult::Woken:
        // A wake checks at once but moves neither first nor tick; both stay due at their old
        // times.
        check();
        continue;
      case base::WaitResult::Elapsed:
        break;
    }
    base::MonoTime now = clock_->Mono();
    if (first_due && now >= first) {
      first_due = false;
      check();
    }
    if (now >= tick) {
      while (tick <= now) tick += kLoopTick;
      // The loop above has skipped every missed tick, so a long pause leads to one check here and
      // not to a burst.
      if (!last || clock_->Now().Sub(*last) >= kCheckEvery) check();
    }
  }
}

// Called with the version the server reports. It downloads nothing itself: it only wakes
// updateLoop, whose check reads the manifest.
void Daemon::noteLatest(const std::string& version) {
  if (version.empty() || !newerVersion(version, zarkel::Version)) return;
  {
    std::lock_guard lock(up_->mu);
    // The same version may be reported again and again; only its first report schedules a check.
    if (version == up_->noted) return;
    up_->noted = version;
  }
  cfg_.logf("update: the server offers {}; checking", version);
  std::mt19937_64 rng(std::random_device{}());
  // Up to 59.999 s at random, so that devices told at the same moment do not all ask for the
  // manifest together.
  auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, 59'999)(rng));
  spawn([this, delay] {
    if (clock_->Sleep(ctx_, delay)) up_wake_.Notify();
  });
}

std::string Daemon::manifestURL() {
  if (!cfg_.UpdateURL.empty() && cfg_.UpdateURL != "auto") return cfg_.UpdateURL;
  std::string base = defaultServerURL();
  while (base.ends_with('/')) base.pop_back();
  return base + "/download/latest.json";
}

// Blocks for the request, at most 20 s. The status is returned with an error as well; after a
// failure it still holds Latest and Available from the last good check.
std::pair<UpdateStatus, base::Error> Daemon::CheckUpdate(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, kCheckTimeout);
  std::string url = manifestURL();
  base::Error err = checkUpdateURL(url);
  control::UpdateManifest manifest;
  if (!err) {
    auto resp = updateHTTP().Do(ctx, {.method = "GET", .url = url}, kManifestCap);
    if (!resp) {
      err = resp.error();
    } else if (resp->status != 200) {
      err = base::Errorf("the update service answered {}", resp->status);
    } else if (auto m = base::json::Decode<control::UpdateManifest>(resp->body);
               !m || resp->truncated) {
      err = base::NewError("the update information could not be read");
    } else {
      manifest = std::move(*m);
    }
  }

  // Read before up_->mu is taken: autoUpdate locks mu_, and the two locks are not nested here.
  bool on = autoUpdate();
  bool start = false;
  {
    std::lock_guard lock(up_->mu);
    UpdateStatus& s = up_->status;
    s.CheckedAt = clock_->Now();
    if (err) {
      s.Error = userText(err);
    } else {
      s.Error.clear();
      s.Latest = manifest.Version;
      s.Available = newerVersion(manifest.Version, zarkel::Version) &&
                    manifest.ForOS("darwin").has_value();
      up_->manifest = manifest;
      // Only where this system can install packages: elsewhere nothing is
      // downloaded that could not be installed.
      start = on && s.Available && up_->installer.supported && !s.Downloading && !s.Installing;
      // Drops the note of an earlier wait once no automatic install is about to start; a running
      // download keeps its note.
      if (!start && !s.Downloading) s.Note.clear();
    }
  }
  if (err) return {GetUpdateStatus(), err};

  // Done after the lock is released, because setUpdateNote takes up_->mu itself.
  if (start) {
    auto [reason, note] = updateBlocker();
    if (!reason.empty()) {
      waitForQuiet(manifest.Version, reason, note);
    } else {
      setUpdateNote("");
      // Runs under the daemon's ctx_, since ctx ends with this check's 20 s limit or with the
      // caller's request.
      spawn([this] {
        if (auto err = installUpdate(ctx_, true)) cfg_.logf("automatic update: {}", err);
      });
    }
  }
  return {GetUpdateStatus(), {}};
}

// The first string is the reason for the log, the second the note shown in the status. Both are
// empty when nothing stands in the way.
std::pair<std::string, std::string> Daemon::updateBlocker() {
  if (backupBusy()) {
    return {"a backup or restore is running", "It installs when the backup or restore has finished."};
  }
  if (remoteBusy()) {
    return {"a Remote Desktop session is open", "It installs when the Remote Desktop session ends."};
  }
  return {};
}

void Daemon::waitForQuiet(const std::string& version, const std::string& reason,
                          const std::string& note) {
  setUpdateNote(note);
  bool armed = false;
  // Only one recheck is pending at a time. Further checks meanwhile refresh the note but add
  // neither a task nor a log line.
  if (!up_->deferred.compare_exchange_strong(armed, true)) return;
  cfg_.logf("automatic update to {} waits: {}", version, reason);
  spawn([this] {
    bool slept = clock_->Sleep(ctx_, kQuietRecheck);
    // Cleared before the wake, so that the check it causes can arm the next wait if the device is
    // still busy.
    up_->deferred.store(false);
    if (slept) up_wake_.Notify();
  });
}

bool Daemon::autoUpdate() {
  std::lock_guard lock(mu_);
  return st_ && st_->Update.Auto;
}

// The change and its save happen under one lock, and a failed save restores the old value, so
// memory and state.json agree.
base::Error Daemon::SetAutoUpdate(bool on) {
  {
    std::lock_guard lock(mu_);
    if (!st_) return errNotLoggedIn;
    bool was = st_->Update.Auto;
    st_->Update.Auto = on;
    // Nothing takes effect that the file would not keep.
    if (auto err = st_->Save(cfg_.StateDir)) {
      st_->Update.Auto = was;
      return err;
    }
  }
  // Without the wake, an update already on offer would wait for the next hourly check.
  if (on) up_wake_.Notify();
  return {};
}

UpdateStatus Daemon::GetUpdateStatus() {
  // Taken before up_->mu, as in CheckUpdate, so that mu_ is never requested while up_->mu is held.
  bool on = autoUpdate();
  std::lock_guard lock(up_->mu);
  UpdateStatus s = up_->status;
  s.Current = std::string(zarkel::Version);
  s.Supported = up_->installer.supported;
  s.Auto = on;
  // The running byte count lives in the atomic got, which can be read here while the download goes
  // on.
  if (s.Downloading) s.Downloaded = up_->got.load();
  return s;
}

UpdateStatus Daemon::updateStatus() { return GetUpdateStatus(); }

void Daemon::setUpdateNote(const std::string& note) {
  std::lock_guard lock(up_->mu);
  up_->status.Note = note;
}

// The routes of the updater.
void updateRoutes(Mux& mux, Daemon& d) {
  mux.Handle("GET /update", [&d](Call& c) { writeJSON(c.res, 200, d.GetUpdateStatus()); });

  // Checks within the request and under its context. A failed check answers 502 with both the
  // error text and the status, so the caller can still show the last known version.
  mux.Handle("POST /update/check", [&d](Call& c) {
    auto [status, err] = d.CheckUpdate(c.req.ctx);
    if (err) {
      base::json::Value v = base::json::Value::object();
      v["error"] = userText(err);
      v["update"] = base::json::Codec<UpdateStatus>::Encode(status);
      return writeJSON(c.res, 502, v);
    }
    writeJSON(c.res, 200, status);
  });

  // A refusal is the answer; the installation itself goes on after the
  // answer, on a task of the daemon, and the answer is the status a moment
  // later, so that an early failure shows in it.
  mux.Handle("POST /update/install", [&d](Call& c) {
    if (auto err = d.startInstall()) return writeError(c.res, 409, err.Message());
    c.req.ctx.Wait(std::chrono::milliseconds(300));
    writeJSON(c.res, 200, d.GetUpdateStatus());
  });

  mux.Handle("POST /update/auto", [&d](Call& c) {
    AutoUpdateRequest body;
    if (!decodeBody(c, kBodyCap, body)) return;
    // Being signed out and a failed save both answer 409, and in both cases the setting is
    // unchanged.
    if (auto err = d.SetAutoUpdate(body.Auto)) return writeError(c.res, 409, err.Message());
    writeJSON(c.res, 200, d.GetUpdateStatus());
  });
}

}  // namespace zarkel::client
