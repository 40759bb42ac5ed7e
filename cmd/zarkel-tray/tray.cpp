// The tray's loops: the status poll with its redraw, the event loop with
// its flows, and the agent's registration.
#include <sys/stat.h>

#include <thread>

#include "cmd/zarkel-tray/tray.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace zarkel::tray {

namespace {

// Turns the service's status into the tray's menu, and the user's clicks into calls on the
// service. Poll fetches the status, lets Render build and show the menu, and raises the welcome
// and the backup warning. Click only queues an event; Events takes it out, and handle answers it
// there or starts a thread for work that waits on the service or a dialog. These threads share the
// status, menu and exit list under mu_, which is not held during calls to the service.
const std::string kName(kProduct);
const std::string kRansomware =
    "Possible ransomware: the latest backup of this PC shows files being scrambled. Open "
    "VELDOR Vrin, then Backup, to see what changed.";

}  // namespace

// The service, desktop and system are kept by reference and must outlive the tray. clock_ is set
// from opt_, because options has been moved from by then, so opt_ must be declared before clock_
// in the class.
Tray::Tray(Service& service, Desktop& desktop, System& system, Options options)
    : service_(service),
      desktop_(desktop),
      system_(system),
      opt_(std::move(options)),
      clock_(opt_.clock ? opt_.clock : &base::SystemClock()) {}

// Destroying a std::thread that was not joined ends the program, so the flows are waited for
// first.
Tray::~Tray() { Wait(); }

Menu Tray::Start() {
  Menu m = InitialMenu(opt_.version, system_.AutostartEnabled());
  {
    std::lock_guard lock(mu_);
    menu_ = m;
  }
  desktop_.Show(m);
  return m;
}

Menu Tray::Current() {
  std::lock_guard lock(mu_);
  return menu_;
}

std::string Tray::DeviceName() {
  std::lock_guard lock(mu_);
  // Empty until a status has arrived, and again after a poll that failed, since Render then clears
  // status_.
  return status_ ? status_->Node.Name : "";
}

void Tray::Poll(const base::Context& ctx) {
  // The first poll comes at once, before any sleep; the loop ends when Sleep returns false.
  do {
    PollOnce();
  } while (clock_->Sleep(ctx, kPollEvery));
}

void Tray::PollOnce() {
  auto st = service_.Status();
  // Exits are loaded before the redraw so that this menu already lists them.
  if (st && st->LoggedIn) loadExits();
  // A failed status is drawn too, so the menu does not keep showing the last good one.
  Render(st);
  if (!st) return;
  if (!st->LoggedIn) welcome();
  if (!st->BackupAlert.empty()) {
    bool fresh;
    {
      std::lock_guard lock(mu_);
      // Compared and stored under one lock. An empty alert does not reach this point and leaves
      // alerted_ as it was: A, none, A notifies once, while A, B, A notifies three times.
      fresh = st->BackupAlert != alerted_;
      alerted_ = st->BackupAlert;
    }
    if (fresh) desktop_.Notify(kRansomware);
  }
}

void Tray::Render(const base::Result<client::Status>& status) {
  // The backup view is fetched before the lock: a slow service must not
  // hold clicks behind the redraw.
  std::optional<BackupView> backup;
  if (status && status->State != "needs_login") {
    // A failed fetch leaves backup unset, and the menu is still drawn without it.
    if (auto v = service_.Backup()) backup = std::move(*v);
  }
  Menu m;
  {
    std::lock_guard lock(mu_);
    if (status) {
      status_ = *status;
    } else {
      status_.reset();
    }
    // The old menu is an input to the new one, so reading and replacing it must happen under the
    // same lock, or a change made in between would be lost.
    menu_ = RenderMenu(menu_, status, exit_locs_, backup, clock_->Now());
    m = menu_;
  }
  desktop_.Show(m);
}

void Tray::loadExits() {
  {
    std::lock_guard lock(mu_);
    // An unset exit_at_ means nothing was fetched yet, so the first call always goes through.
    if (exit_at_ && clock_->Mono() - *exit_at_ <= kExitsEvery) return;
  }
  auto got = service_.Exits();
  // A failure counts as an empty list and also sets exit_at_ below, so the next try waits until
  // more than kExitsEvery has passed.
  std::vector<control::Exit> list = got ? std::move(*got) : std::vector<control::Exit>{};
  SortExits(list);
  std::lock_guard lock(mu_);
  exit_locs_ = std::move(list);
  exit_at_ = clock_->Mono();
}

void Tray::welcome() {
  {
    std::lock_guard lock(mu_);
    if (welcomed_) return;
    // Set before the work, so the steps below are tried once per run at most, whatever their
    // outcome.
    welcomed_ = true;
  }
  std::string marker = base::JoinPath(opt_.state_dir, "welcomed");
  struct stat st{};
  if (::stat(marker.c_str(), &st) == 0) return;
  if (base::MkdirAll(opt_.state_dir, 0700)) return;
  // The marker is written before the app opens. If it cannot be kept, the window stays closed,
  // rather than opening at every start of the tray.
  if (base::WriteFileAtomic(marker, opt_.version + "\n", 0600)) return;
  system_.OpenApp(opt_.local_api);
}

// Returns without doing the event's work, so the thread that reports clicks is not held up by it.
void Tray::Click(Event event) {
  {
    std::lock_guard lock(q_mu_);
    queue_.push_back(std::move(event));
  }
  q_cv_.notify_one();
}

void Tray::Events(const base::Context& ctx) {
  // The hook takes q_mu_ before it notifies. Otherwise a cancel could fall between the waiter's
  // check and its sleep, and the wake-up would be lost.
  base::CancelHook hook = ctx.OnCancel([this] {
    std::lock_guard lock(q_mu_);
    q_cv_.notify_all();
  });
  while (true) {
    Event ev;
    {
      std::unique_lock lock(q_mu_);
      q_cv_.wait(lock, [&] { return !queue_.empty() || ctx.Err(); });
      // Cancelling comes before the queue: events still waiting are dropped.
      if (ctx.Err()) return;
      ev = std::move(queue_.front());
      queue_.pop_front();
    }
    if (ev.name == "quit") {
      desktop_.Quit();
      return;
    }
    // Runs with q_mu_ released, so clicks can be queued meanwhile.
    handle(ev);
  }
}

void Tray::handle(const Event& ev) {
  const std::string& n = ev.name;
  if (n == "copy-self") {
    std::string ip;
    {
      std::lock_guard lock(mu_);
      if (status_) ip = status_->Node.IP;
    }
    if (!ip.empty()) copyWithNotice(ip, "Address copied: " + ip);
  } else if (n == "copy-peer") {
    // The address the clicked item showed, not whatever holds its place now.
    if (!ev.item.address.empty()) copyWithNotice(ev.item.address, "Address copied: " + ev.item.address);
  } else if (n == "connect") {
    flow([this] { toggleConnect(); });
  } else if (n == "login") {
    flow([this] { loginFlow(); });
  } else if (n == "logout") {
    flow([this] { logoutFlow(); });
  } else if (n == "open") {
    system_.OpenApp(opt_.local_api);
  } else if (n == "autostart") {
    toggleAutostart();
  } else if (n == "about") {
    system_.OpenURL(opt_.about_url);
  } else if (n == "exit-off") {
    flow([this] { setExit({}); });
  } else if (n == "exit-set") {
    if (ev.item.location.ID != 0) {
      // The flow's thread can outlive ev, so it gets a copy of the location.
      control::Exit loc = ev.item.location;
      flow([this, loc] { setExit(loc); });
    }
  } else if (n == "via-off") {
    flow([this] { setVia(0); });
  } else if (n == "via-set") {
    if (ev.item.id != 0) {
      uint32_t id = ev.item.id;
      flow([this, id] { setVia(id); });
    }
  } else if (n == "update") {
    // Started without the busy flag: an update is not refused because a flow runs, nor does it
    // make other clicks drop.
    startThread([this] { installUpdate(); });
  }
}

// Turning it on fails when it is already on; turning it off always succeeds. Test and set share
// one lock, so two callers cannot both win.
bool Tray::setBusy(bool on) {
  std::lock_guard lock(mu_);
  if (on && busy_) return false;
  busy_ = on;
  return true;
}

void Tray::flow(std::function<void()> fn) {
  // One flow at a time: a click while one runs is dropped.
  if (!setBusy(true)) return;
  startThread([this, fn = std::move(fn)] {
    // A flow may return early at any point, as after a cancelled dialog; the flag is cleared here
    // either way.
    fn();
    setBusy(false);
  });
}

void Tray::startThread(std::function<void()> fn) {
  std::vector<flowThread> ended;
  std::lock_guard lock(flows_mu_);
  // Ended threads are collected whenever a new one starts, which keeps the list from growing with
  // every click.
  std::erase_if(flows_, [&](flowThread& f) {
    if (!f.done->load()) return false;
    ended.push_back(std::move(f));
    return true;
  });
  // Each has only its return left.
  for (auto& f : ended) f.thread.join();
  // Thread and list entry share the flag, so it stays valid when the vector moves its entries.
  auto done = std::make_shared<std::atomic<bool>>(false);
  flows_.push_back(flowThread{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
}

size_t Tray::Held() {
  std::lock_guard lock(flows_mu_);
  // Includes threads that have ended but were not collected yet.
  return flows_.size();
}

// Takes the list under the lock and joins outside it, so a long flow does not block flows_mu_.
// Threads started after the swap are not waited for. It must not be called from a flow, which
// would then join itself.
void Tray::Wait() {
  std::vector<flowThread> flows;
  {
    std::lock_guard lock(flows_mu_);
    flows.swap(flows_);
  }
  for (auto& f : flows) f.thread.join();
}

void Tray::refresh() { Render(service_.Status()); }

void Tray::toggleConnect() {
  bool running;
  {
    std::lock_guard lock(mu_);
    // The choice between Up and Down follows the last status drawn, the one the user saw; without
    // one the click does nothing.
    if (!status_) return;
    running = status_->Running;
  }
  base::Error err = running ? service_.Down() : service_.Up();
  if (err) desktop_.Error(kName + ": " + err.Message());
  refresh();
}

void Tray::setExit(const control::Exit& location) {
  auto st = service_.SetExit(location);
  // The reply already holds the new status, so only a failure needs another fetch.
  if (st) return Render(st);
  desktop_.Error(kName + " public server: " + st.error().Message());
  refresh();
}

void Tray::setVia(uint32_t id) {
  auto st = service_.SetVia(id);
  if (st) return Render(st);
  desktop_.Error(kName + ": " + st.error().Message());
  refresh();
}

void Tray::installUpdate() {
  if (auto err = service_.InstallUpdate()) {
    desktop_.Error(kName + " update: " + err.Message());
    return;
  }
  desktop_.Notify(kName + " is updating; the service restarts in a moment.");
}

void Tray::loginFlow() {
  auto creds = desktop_.AskLogin(kName + " — Log in", "Log in");
  if (!creds) return;
  std::string email = base::ToLower(base::TrimSpace(creds->user));
  if (email.find('@') == std::string::npos || creds->password.empty()) {
    desktop_.Error("Enter the email address and password of your " + kName + " account.");
    return;
  }
  auto name = deviceName();
  // Leaving the name dialog gives up the login before anything was sent.
  if (!name) return;
  auto st = service_.Login(opt_.server_url, email, creds->password, *name);
  if (!st) {
    desktop_.Error("Could not log in:\n" + st.error().Message());
    return;
  }
  Render(st);
  desktop_.Notify("Connected as " + st->Node.Name + " (" + st->Node.IP + ") on " +
                  st->Network.Name);
}

std::optional<std::string> Tray::deviceName() {
  std::string host = system_.Hostname();
  // "desk.local" is offered as "desk".
  if (host.size() >= 6 && host.ends_with(".local")) host.resize(host.size() - 6);
  auto entry = desktop_.AskText(kName + " — Device name",
                                "Name this device (other devices will see this name):", host, 420);
  if (!entry) return std::nullopt;
  std::string name(base::TrimSpace(*entry));
  // A blank entry falls back to the offered host name, while a cancelled dialog has already
  // returned nullopt.
  return name.empty() ? host : name;
}

void Tray::logoutFlow() {
  if (!desktop_.Ask("Log out of " + kName +
                        "?\nThis device will be removed from your network until you log in "
                        "again.",
                    "Log out", "Cancel")) {
    return;
  }
  if (auto err = service_.Logout()) desktop_.Error("Logout problem: " + err.Message());
  // Drawn after a failed logout as well, since the menu should show the state the service is
  // really in.
  refresh();
}

void Tray::toggleAutostart() {
  if (auto err = system_.SetAutostart(!system_.AutostartEnabled())) {
    desktop_.Error("Could not change the start-up setting: " + err.Message());
    return;
  }
  Menu m;
  {
    std::lock_guard lock(mu_);
    // Asked again after the change, so the check mark shows what the system reports and not what
    // was requested.
    menu_.autostart.checked = system_.AutostartEnabled();
    m = menu_;
  }
  desktop_.Show(m);
}

void Tray::copyWithNotice(const std::string& text, const std::string& notice) {
  if (auto err = desktop_.Copy(text)) {
    desktop_.Error("Could not copy to the clipboard: " + err.Message());
    return;
  }
  desktop_.Notify(notice);
}

void Tray::RegisterAgent(const base::Context& ctx, uint16_t port, const std::string& token) {
  // Limits the notice to one per call of this method. The registration itself is repeated every
  // kAgentEvery, after success and failure alike, and other errors are passed over until the next
  // round.
  bool told = false;
  do {
    auto err = service_.RegisterAgent(port, token);
    // The service takes the agent of an administrator's session only.
    if (err && err.Message() == "forbidden" && !told) {
      told = true;
      desktop_.Notify(kName +
                      ": the PIN and screen sharing need an administrator's account, so other "
                      "devices cannot view this PC while this account is signed in.");
    }
  } while (clock_->Sleep(ctx, kAgentEvery));
}

}  // namespace zarkel::tray
