// The menu as drawn for a status: what each item says, which are shown and
// which are checked. Pure functions of their inputs; the tray draws the
// result.
#include <fmt/format.h>

#include <algorithm>

#include "cmd/zarkel-tray/tray.h"

namespace zarkel::tray {
namespace {

const std::string kName(kProduct);

// Fields not set here keep Item's defaults.
Item label(std::string title, std::string tooltip = "") {
  Item it;
  it.title = std::move(title);
  it.tooltip = std::move(tooltip);
  return it;
}

Item check(std::string title, bool checked, bool shown) {
  Item it = label(std::move(title));
  it.checkbox = true;
  it.checked = checked;
  it.shown = shown;
  return it;
}

std::string place(const control::Exit& loc) {
  return loc.City + ", " + control::CountryName(loc.CountryCode);
}

std::string peerState(const client::PeerStatus& p) {
  if (p.Connected) return "connected";
  return p.Online ? "online" : "offline";
}

// Matches "direct" as a prefix but "relay" exactly; any other path, including an empty one, adds
// no note.
std::string pathNote(const std::string& path) {
  if (path.starts_with("direct")) return " · direct";
  if (path == "relay") return " · via relay";
  return "";
}

// Fills a fixed pool of kPeerItems rows, because the drawn menu cannot grow. Peers beyond the pool
// are left out, and unused rows are hidden.
void renderPeers(Menu& m, const client::Status& st) {
  for (int i = 0; i < kPeerItems; ++i) {
    Item& it = m.peers[i];
    // Cleared first so that a row no longer used for a peer, or reused for the "No other devices
    // yet" line, keeps no old address to copy.
    it.address.clear();
    if (i < static_cast<int>(st.Peers.size())) {
      const auto& p = st.Peers[i];
      it.title = fmt::format("{} — {} · {}{}", p.Name, p.IP, peerState(p), pathNote(p.Path));
      it.address = p.IP;
      it.shown = true;
    } else {
      it.shown = false;
    }
  }
  if (st.Peers.empty()) {
    m.peers[0].title = "No other devices yet";
    m.peers[0].shown = true;
  }
}

void renderExit(Menu& m, const client::Status& st, const std::vector<control::Exit>& exits) {
  // Zero stands for no selection, which is what checks the "Off" row below.
  uint32_t selected = st.Exit ? st.Exit->Location.ID : 0;
  if (!st.Exit) {
    m.exit.title = "Public server: off";
  } else {
    std::string where = place(st.Exit->Location);
    // An error wins over the connected flag, so a failing server is never announced as connected.
    std::string how = !st.Exit->Error.empty() ? st.Exit->Error
                      : st.Exit->Connected    ? "connected"
                                              : "connecting…";
    m.exit.title = "Public server: " + where + " — " + how;
  }
  m.exit.shown = true;
  m.exit_off.checked = selected == 0;
  for (int i = 0; i < kExitItems; ++i) {
    Item& it = m.exits[i];
    if (i < static_cast<int>(exits.size())) {
      it.title = place(exits[i]);
      it.location = exits[i];
      // The mark follows the ID rather than the position, so reordering the list does not move the
      // choice to another server.
      it.checked = exits[i].ID == selected;
      it.shown = true;
    } else {
      it.location = {};
      it.shown = false;
    }
  }
}

// Offers only peers that share their network. Unlike the peer rows, these do not line up with
// st.Peers, so each row keeps the peer's ID.
void renderVia(Menu& m, const client::Status& st) {
  uint32_t selected = 0;
  if (st.Via) {
    selected = st.Via->Device.ID;
    std::string using_ = "Using " + st.Via->Device.Name + "'s network — ";
    if (!st.Via->Error.empty()) {
      m.via.title = using_ + st.Via->Error;
    } else if (st.Via->Active && st.Via->Connected) {
      m.via.title = using_ + "connected";
    } else {
      m.via.title = using_ + "connecting…";
    }
  } else {
    m.via.title = "Use a device's network: off";
  }
  m.via.shown = true;
  m.via_off.checked = selected == 0;
  // Counts rows filled, not peers seen. If of three peers only the second and third share, they
  // take rows 0 and 1, and the last loop hides the rows from 2 on.
  int k = 0;
  for (const auto& p : st.Peers) {
    if (k == kViaItems) break;
    if (!p.ShareNet) continue;
    Item& it = m.vias[k++];
    it.title = p.Name + " · " + p.IP;
    it.id = p.ID;
    it.checked = p.ID == selected;
    it.shown = true;
  }
  for (; k < kViaItems; ++k) {
    // Also drops the ID, so a hidden row does not go on naming a former peer.
    m.vias[k].id = 0;
    m.vias[k].shown = false;
  }
}

void renderBackup(Menu& m, const std::optional<BackupView>& view, base::Time now) {
  // The line appears when this device makes backups or keeps those of others; with neither, or
  // with no view at all, it is hidden.
  if (!view || (!view->Enabled && !view->Store.Enabled)) {
    m.backup.shown = false;
    return;
  }
  // The order matters: a run in progress hides the last result, and the result is read only after
  // Last is known to be set.
  if (view->Running) {
    m.backup.title = "Backup: running — " + view->Running->Phase;
  } else if (!view->Enabled) {
    m.backup.title = fmt::format("Backup: keeping {} devices' backups here", view->Store.Sources);
  } else if (!view->Last) {
    m.backup.title = "Backup: waiting for the first run";
  } else if (!view->Last->OK) {
    m.backup.title = "Backup: failed — " + view->Last->Error;
  } else {
    // Rounds down to whole minutes: 119 seconds counts as 1 minute, 59 seconds as 0.
    auto ago = std::chrono::floor<std::chrono::minutes>(now.Sub(view->Last->Time));
    m.backup.title = "Backup: ok, " + base::FormatDuration(ago) + " ago";
  }
  m.backup.shown = true;
}

}  // namespace

// The starting point for RenderMenu, which changes only some fields. Tooltips, checkbox flags and
// the autostart mark are set here and carried from menu to menu.
Menu InitialMenu(const std::string& version, bool autostart) {
  Menu m;
  m.icon = "disconnected";
  m.tooltip = kName;
  m.title = label(kName);
  m.title.enabled = false;
  m.device = label("", "Click to copy this device's address");
  m.network = label("");
  m.network.enabled = false;
  m.devices = label("Devices", "Other devices on your network (click one to copy its address)");
  // Blank, hidden rows that still count as items, so the first draw makes a widget for each of
  // them.
  for (auto& it : m.peers) it = label(""), it.shown = false;
  m.via = label("Use a device's network",
                "Browse with another device's internet connection and reach its local network");
  m.via_off = check("Off — this PC's own connection", true, true);
  for (auto& it : m.vias) it = check("", false, false);
  m.exit = label("Public server", "Send this PC's internet traffic through a VELDOR public server");
  m.exit_off = check("Off — normal internet connection", true, true);
  for (auto& it : m.exits) it = check("", false, false);
  m.backup = label("Backup", "Vrin Backup: click to open the Backup page");
  m.backup.shown = false;
  m.update = label("Update available", "A new version of " + kName + " is ready: click to install it");
  m.update.shown = false;
  m.connect = label("Connect");
  m.login = label("Log in…", "Sign in with your " + kName + " email and password");
  m.logout = label("Log out…", "Remove this device from the network");
  m.open = label("Open " + kName, "Open the " + kName + " window");
  m.autostart = check("Start when I sign in", autostart, true);
  m.about = label("About " + kName + " " + version);
  m.quit = label("Quit", "Close the tray app (the " + kName + " service keeps running)");
  return m;
}

// Works on a copy of the previous menu, so a field left alone keeps its last value. A branch that
// hides or disables something therefore needs another that restores it.
Menu RenderMenu(const Menu& previous, const base::Result<client::Status>& status,
                const std::vector<control::Exit>& exits, const std::optional<BackupView>& backup,
                base::Time now) {
  Menu m = previous;
  // Hides the submenus' owners only; their rows keep their own flags but cannot be reached.
  auto hideNetwork = [&m] {
    for (Item* it : {&m.device, &m.network, &m.devices, &m.exit, &m.via, &m.logout}) {
      it->shown = false;
    }
  };
  if (!status) {
    m.icon = "disconnected";
    m.tooltip = m.title.title = kName + " — service not running";
    hideNetwork();
    m.update.shown = m.connect.shown = false;
    // Logging in goes through the service, so the item stays visible but disabled until a status
    // arrives again.
    m.login.enabled = false;
    return m;
  }
  const client::Status& st = *status;
  // Undoes the disabling done while the service was not running.
  m.login.enabled = true;
  if (st.State == "connected") {
    m.icon = "connected";
    m.title.title = kName + " — Connected";
    m.connect.title = "Disconnect";
  } else if (st.State == "connecting") {
    m.icon = "connecting";
    m.title.title = kName + " — Connecting…";
    m.connect.title = "Disconnect";
  } else if (st.State == "needs_login") {
    m.icon = "disconnected";
    m.tooltip = m.title.title = kName + " — not logged in";
    m.connect.shown = false;
    hideNetwork();
    m.login.title = "Log in…";
    return m;
  } else {
    m.icon = "disconnected";
    // Any state not named above is drawn as disconnected.
    m.title.title = kName + " — Disconnected";
    m.connect.title = "Connect";
  }

  // Shows the state word as the service reports it, while the title uses its own wording.
  m.tooltip = fmt::format("{} — {} ({})", kName, st.State, st.Node.IP);
  m.device.title = fmt::format("This device: {} · {}", st.Node.Name, st.Node.IP);
  m.device.address = st.Node.IP;
  m.device.shown = true;
  m.network.title =
      fmt::format("Network: {} · {} other device(s)", st.Network.Name, st.Peers.size());
  m.network.shown = true;
  // Restores what the service-down and needs-login menus hid; renderExit and renderVia do the same
  // for their own items.
  m.connect.shown = true;
  m.login.title = st.Email.empty() ? "Log in with an account…"
                                   : "Signed in as " + st.Email + " · switch account…";
  m.logout.shown = m.devices.shown = true;
  renderPeers(m, st);
  renderExit(m, st, exits);
  renderVia(m, st);
  renderBackup(m, backup, now);
  // Checked before Available, so an update being installed is not offered for another click.
  if (st.Update.Installing) {
    m.update.title = "Installing " + st.Update.Latest + "…";
    m.update.shown = true;
  } else if (st.Update.Available) {
    m.update.title = "Update to " + st.Update.Latest + " available — click to install";
    m.update.shown = true;
  } else {
    m.update.shown = false;
  }
  return m;
}

void SortExits(std::vector<control::Exit>& exits) {
  std::stable_sort(exits.begin(), exits.end(), [](const control::Exit& a, const control::Exit& b) {
    // Sorts by the country's displayed name, not its code, and then by city, so Berlin comes
    // before Munich within one country. Entries equal in both keep their given order.
    auto ka = std::pair(control::CountryName(a.CountryCode), a.City);
    auto kb = std::pair(control::CountryName(b.CountryCode), b.City);
    return ka < kb;
  });
}

}  // namespace zarkel::tray
