// The service's antivirus care: the records the local API and the command
// line exchange (the view, an action, a request), the settings file
// antivirus.json and the state the daemon keeps under its antivirus lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/antivirus/engine.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/control/records.h"

namespace zarkel::client {

// The settings file in the state folder.
inline constexpr std::string_view kAVConfFile = "antivirus.json";

// One antivirus action, running or finished.
struct AVAction {
  std::string Kind;  // the action word
  std::string Name;  // its label
  std::string Path;  // a folder scan's folder, as the caller gave it
  std::string By;    // "you", "auto" or "account"
  base::Time Started;
  base::Time Ended;  // zero while it runs
  std::string Error;

  friend bool operator==(const AVAction&, const AVAction&) = default;
};

// What the antivirus page and the av command show.
struct AVView {
  bool Supported = false;
  std::string Engine;
  std::optional<control::AVReport> Report;  // "running" names the action under way
  std::string Error;                        // why the last reading failed
  bool Primary = false;
  bool Tamper = false;
  std::string Mode;
  std::string EngineVersion;
  std::string ProductVersion;
  std::optional<AVAction> Running;
  std::optional<AVAction> Last;
  bool Auto = false;
};

// The body of POST /antivirus/run.
struct AVRequest {
  std::string Action;
  std::string Path;
};

// The body of POST /antivirus/auto.
struct AVAutoRequest {
  bool Auto = false;
};

// antivirus.json.
struct avConf {
  bool AutoOff = false;
  int64_t DoneCmd = 0;  // the last command from the account page taken
};

// Refuses an action while another runs; its text names the running one.
struct avBusy {
  std::string kind;
  std::string Message() const;
};

// The daemon's antivirus state. mu guards every other field; it is never
// held across a reading, an action, a network call or another daemon lock.
struct avState {
  std::mutex mu;
  std::shared_ptr<antivirus::Engine> engine;
  bool chosen = false;
  std::optional<antivirus::Status> status;  // the last successful reading
  // The report shown and sent: the last assessment, or a failure report.
  std::optional<control::AVReport> report;
  // The last assessment itself: a failure report is built from it, so
  // failures in a row do not pile up their sentences.
  std::optional<control::AVReport> assessed;
  int fails = 0;  // readings failed in a row
  std::string readErr;
  bool checking = false;
  bool again = false;
  std::optional<AVAction> run;
  std::optional<AVAction> last;
  avConf conf;
  bool loaded = false;
  bool looping = false;  // the loop has started and waits on wake
  base::Wake wake;
  std::map<std::string, base::Time, std::less<>> tries;  // automatic care's last starts
  // Set only by tests: called once an action has ended and the reading
  // after it is done.
  std::function<void()> action_done;
};

}  // namespace zarkel::client

namespace zarkel::base::json {

template <>
struct Record<zarkel::client::AVAction> {
  using R = zarkel::client::AVAction;
  static constexpr std::string_view name = "AVAction";
  static constexpr auto fields =
      std::tuple(F("kind", &R::Kind), F("name", &R::Name), F("path", &R::Path, kOmitEmpty),
                 F("by", &R::By), F("started", &R::Started), F("ended", &R::Ended, kOmitEmpty),
                 F("error", &R::Error, kOmitEmpty));
};

template <>
struct Record<zarkel::client::AVView> {
  using R = zarkel::client::AVView;
  static constexpr std::string_view name = "AVView";
  static constexpr auto fields = std::tuple(
      F("supported", &R::Supported), F("engine", &R::Engine, kOmitEmpty),
      F("report", &R::Report, kOmitEmpty), F("error", &R::Error, kOmitEmpty),
      F("primary", &R::Primary), F("tamper", &R::Tamper), F("mode", &R::Mode, kOmitEmpty),
      F("engine_version", &R::EngineVersion, kOmitEmpty),
      F("product_version", &R::ProductVersion, kOmitEmpty), F("running", &R::Running, kOmitEmpty),
      F("last", &R::Last, kOmitEmpty), F("auto", &R::Auto));
};

template <>
struct Record<zarkel::client::AVRequest> {
  using R = zarkel::client::AVRequest;
  static constexpr std::string_view name = "AVRequest";
  static constexpr auto fields =
      std::tuple(F("action", &R::Action), F("path", &R::Path, kOmitEmpty));
};

template <>
struct Record<zarkel::client::AVAutoRequest> {
  using R = zarkel::client::AVAutoRequest;
  static constexpr std::string_view name = "AVAutoRequest";
  static constexpr auto fields = std::tuple(F("auto", &R::Auto));
};

template <>
struct Record<zarkel::client::avConf> {
  using R = zarkel::client::avConf;
  static constexpr std::string_view name = "avConf";
  static constexpr auto fields =
      std::tuple(F("auto_off", &R::AutoOff, kOmitEmpty), F("done_cmd", &R::DoneCmd, kOmitEmpty));
};

}  // namespace zarkel::base::json
