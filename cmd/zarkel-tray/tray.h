// zarkel-tray: the menu-bar program of the signed-in user. It holds no state
// of the network: it polls the service's status, redraws one status item
// with its menu, and turns clicks into local API calls, dialogs and
// notifications. This header is the program without its platform: the
// service, the desktop (menu bar, dialogs, clipboard, notifications) and the
// system (autostart, starting programs) are interfaces that tests replace.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/client/status.h"
#include "internal/control/records.h"

namespace zarkel::tray {

inline constexpr std::string_view kProduct = "VELDOR Vrin";
inline constexpr int kPeerItems = 24;
inline constexpr int kViaItems = 24;
inline constexpr int kExitItems = 60;
inline constexpr base::Duration kPollEvery = std::chrono::seconds(3);
inline constexpr base::Duration kExitsEvery = std::chrono::seconds(600);
inline constexpr base::Duration kAgentEvery = std::chrono::seconds(30);

// One menu item as drawn, with what a click on it acts on.
struct Item {
  std::string title;
  std::string tooltip;
  bool checkbox = false;
  bool checked = false;
  bool enabled = true;
  bool shown = true;
  // The click's subject as rendered: a device's address (device items),
  // a device id (via items) or a public-server location (exit items).
  std::string address;
  uint32_t id = 0;
  control::Exit location;

  friend bool operator==(const Item&, const Item&) = default;
};

// The whole menu. It is built once; redraws change items, never the set.
struct Menu {
  std::string icon;  // "connected", "connecting" or "disconnected"
  std::string tooltip;
  Item title, device, network, devices, via, via_off, exit, exit_off, backup, update, connect,
      login, logout, open, autostart, about, quit;
  std::array<Item, kPeerItems> peers;
  std::array<Item, kViaItems> vias;
  std::array<Item, kExitItems> exits;

  friend bool operator==(const Menu&, const Menu&) = default;
};

// A click: the item's event name and the item as it was drawn.
struct Event {
  std::string name;
  Item item;
};

// What the tray reads of the backup view.
struct BackupJob {
  std::string Phase;
};
struct BackupLast {
  base::Time Time;
  bool OK = false;
  std::string Error;
};
struct BackupStore {
  bool Enabled = false;
  int64_t Sources = 0;
};
struct BackupView {
  bool Enabled = false;
  std::optional<BackupJob> Running;
  std::optional<BackupLast> Last;
  BackupStore Store;
};

// The local API as the tray uses it.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<client::Status> Status() = 0;
  virtual base::Result<std::vector<control::Exit>> Exits() = 0;
  virtual base::Result<BackupView> Backup() = 0;
  virtual base::Error Up() = 0;
  virtual base::Error Down() = 0;
  // Location id 0 switches the public server off.
  virtual base::Result<client::Status> SetExit(const control::Exit& location) = 0;
  // Device id 0 switches via off.
  virtual base::Result<client::Status> SetVia(uint32_t id) = 0;
  virtual base::Error InstallUpdate() = 0;
  virtual base::Result<client::Status> Login(const std::string& server, const std::string& email,
                                             const std::string& password,
                                             const std::string& device_name) = 0;
  virtual base::Error Logout() = 0;
  virtual base::Error RegisterAgent(uint16_t port, const std::string& token) = 0;
};

// The service through its local API client.
std::unique_ptr<Service> NewLocalService(std::string_view local_api);

// The desktop: the status item, dialogs, notifications, the clipboard and
// programs. Show may be called from any thread (the desktop draws on its
// own); dialogs block their caller until answered, and a dialog that fails
// counts as cancelled.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void Show(const Menu& menu) = 0;
  virtual void Error(const std::string& text) = 0;
  virtual void Notify(const std::string& text) = 0;
  // A question with two buttons; true for the first.
  virtual bool Ask(const std::string& text, const std::string& yes, const std::string& no) = 0;
  // User name and password; none when cancelled.
  struct Credentials {
    std::string user, password;
  };
  virtual std::optional<Credentials> AskLogin(const std::string& title, const std::string& ok) = 0;
  virtual std::optional<std::string> AskText(const std::string& title, const std::string& text,
                                             const std::string& initial, int width) = 0;
  virtual base::Error Copy(const std::string& text) = 0;
  // Ends the menu bar; the program then ends.
  virtual void Quit() = 0;
};

// The user's session: autostart, the app window, the browser.
class System {
 public:
  virtual ~System() = default;
  virtual bool AutostartEnabled() = 0;
  virtual base::Error SetAutostart(bool on) = 0;
  // Starts the app window on the local API, else the page in the browser.
  virtual void OpenApp(const std::string& local_api) = 0;
  virtual void OpenURL(const std::string& url) = 0;
  // The computer's host name; empty when it cannot be told.
  virtual std::string Hostname() = 0;
};

struct Options {
  std::string server_url;  // passed on every log-in
  std::string local_api;
  std::string state_dir;  // the user's state folder (first-run marker)
  std::string version;
  std::string about_url;  // the service's web site
  base::Clock* clock = nullptr;
};

// The tray's core: the poll, the redraw, the event loop and its flows.
class Tray {
 public:
  Tray(Service& service, Desktop& desktop, System& system, Options options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The menu at start, also shown on the desktop.
  Menu Start();
  // A click from the desktop; never blocks (clicks queue).
  void Click(Event event);

  // The status loop: a pass at once, then every 3 s, until ctx ends.
  void Poll(const base::Context& ctx);
  // One pass of the status loop.
  void PollOnce();
  // Turns clicks into actions until "quit" or the end of ctx. Flows run on
  // threads of their own; Wait joins them.
  void Events(const base::Context& ctx);
  // Registers the agent's port and token with the service at once and
  // every 30 s until ctx ends.
  void RegisterAgent(const base::Context& ctx, uint16_t port, const std::string& token);
  // Joins the flows that still run.
  void Wait();
  // Flow threads not joined yet: those running and those finished since
  // the last flow started.
  size_t Held();

  // The device name of the last status, for the agent's name hook.
  std::string DeviceName();
  // The menu as last drawn.
  Menu Current();

  // Redraws from a status or an error.
  void Render(const base::Result<client::Status>& status);

 private:
  void handle(const Event& ev);
  bool setBusy(bool on);
  // Runs a flow on a thread of its own when no other flow runs.
  void flow(std::function<void()> fn);
  // Starts fn on a thread of its own, first joining the flows that ended.
  void startThread(std::function<void()> fn);
  void loadExits();
  void welcome();
  void toggleConnect();
  void setExit(const control::Exit& location);
  void setVia(uint32_t id);
  void installUpdate();
  void loginFlow();
  std::optional<std::string> deviceName();
  void logoutFlow();
  void toggleAutostart();
  void copyWithNotice(const std::string& text, const std::string& notice);
  void refresh();

  Service& service_;
  Desktop& desktop_;
  System& system_;
  Options opt_;
  base::Clock* clock_;

  std::mutex mu_;  // guards what follows; held for a whole redraw
  Menu menu_;
  std::optional<client::Status> status_;
  std::vector<control::Exit> exit_locs_;
  std::optional<base::MonoTime> exit_at_;
  bool busy_ = false;
  bool welcomed_ = false;
  std::string alerted_;

  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<Event> queue_;

  struct flowThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex flows_mu_;
  std::vector<flowThread> flows_;
};

// The menu before the first status arrives.
Menu InitialMenu(const std::string& version, bool autostart);

// The menu for a status (or the service's error), public-server locations
// (sorted) and a backup view (none when it failed). `previous` supplies
// what a redraw leaves as it was.
Menu RenderMenu(const Menu& previous, const base::Result<client::Status>& status,
                const std::vector<control::Exit>& exits, const std::optional<BackupView>& backup,
                base::Time now);

// Public-server locations ordered by country name, then city.
void SortExits(std::vector<control::Exit>& exits);

}  // namespace zarkel::tray

namespace zarkel::base::json {

template <>
struct Record<zarkel::tray::BackupJob> {
  using R = zarkel::tray::BackupJob;
  static constexpr std::string_view name = "JobView";
  static constexpr auto fields = std::tuple(F("phase", &R::Phase));
};
template <>
struct Record<zarkel::tray::BackupLast> {
  using R = zarkel::tray::BackupLast;
  static constexpr std::string_view name = "BackupResult";
  static constexpr auto fields =
      std::tuple(F("time", &R::Time), F("ok", &R::OK), F("error", &R::Error, kOmitEmpty));
};
template <>
struct Record<zarkel::tray::BackupStore> {
  using R = zarkel::tray::BackupStore;
  static constexpr std::string_view name = "StoreView";
  static constexpr auto fields = std::tuple(F("enabled", &R::Enabled), F("sources", &R::Sources));
};
template <>
struct Record<zarkel::tray::BackupView> {
  using R = zarkel::tray::BackupView;
  static constexpr std::string_view name = "BackupView";
  static constexpr auto fields =
      std::tuple(F("enabled", &R::Enabled), F("running", &R::Running, kOmitEmpty),
                 F("last", &R::Last, kOmitEmpty), F("store", &R::Store));
};

}  // namespace zarkel::base::json
