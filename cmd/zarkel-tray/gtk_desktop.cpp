/*
 * Draws the tray's menu, dialogs and notices with GTK, keeping that work on the thread that runs
 * the main loop. A menu takes a one-way path: Show queues a copy of the model, and apply later
 * writes it onto widgets that are built once, at the first draw. Clicks come back through those
 * widgets with the item as last drawn. Dialogs, notices and clipboard writes go through MainCalls
 * instead, so a calling thread waits for the outcome. The desktop has to be constructed on the
 * thread that will call Run.
 */
#include "cmd/zarkel-tray/gtk_desktop.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#ifdef ZARKEL_TRAY_TESTING
#include <glib-unix.h>

#include <csignal>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/zarkel-tray/main_calls.h"

namespace zarkel::tray {
namespace {

const std::string kName(kProduct);

// Hands fn to GTK's main loop.
void postToMain(std::function<void()> fn) {
  // g_idle_add_full may be called from any thread. It takes plain function pointers, so fn travels
  // on the heap as callback data, and the last argument frees it once the source is removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs fn on GTK's main thread and waits for its result. After the main
// loop has ended fn does not run and the result is empty (a default value).
template <class T>
T onMain(MainCalls& calls, const std::function<T()>& fn) {
  // A void call has no result to hold. Any other T must be default-constructible, because out is
  // what the caller gets when fn never runs: false for bool, an empty optional for a form.
  if constexpr (std::is_void_v<T>) {
    (void)calls.Run(fn);
  } else {
    T out{};
    (void)calls.Run([&] { out = fn(); });
    return out;
  }
}

}  // namespace

// One GTK item per menu item, with the event its clicks send and the item as
// last drawn (a click acts on what the user saw).
struct Widget {
  GtkWidget* w = nullptr;
  // Zero when the item has no event and therefore no handler to block.
  gulong handler = 0;
  std::string event;
  Item drawn;
  const std::function<void(Event)>* clicks = nullptr;
};

// The GTK pointers stay null until the first apply calls build. After that the widgets are only
// updated, never rebuilt, and widgets[i] always belongs to items(m)[i].
struct GtkDesktop::Impl {
  // Made on the main thread, with the desktop.
  MainCalls calls{postToMain};
  std::string icon_dir;
  std::function<void(Event)> clicks;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string icon;
  // Item pointers into the model, in model order, with their widgets.
  std::vector<std::unique_ptr<Widget>> widgets;
  bool built = false;

  // Rows of a submenu share one event, such as "via-set", so the drawn item sent along is what
  // tells them apart.
  static void activated(GtkMenuItem*, gpointer data) {
    auto* w = static_cast<Widget*>(data);
    (*w->clicks)(Event{w->event, w->drawn});
  }

  // Appends a widget to parent and records it in widgets, so the order of the add calls is the
  // order apply relies on. An empty event makes an item that reports no clicks, such as a
  // submenu's owner.
  Widget* add(GtkWidget* parent, const std::string& event, bool checkbox) {
    auto w = std::make_unique<Widget>();
    w->w = checkbox ? gtk_check_menu_item_new_with_label("") : gtk_menu_item_new_with_label("");
    w->event = event;
    w->clicks = &clicks;
    if (!event.empty()) {
      // The handler keeps this raw pointer. The Widget is on the heap, so its address survives the
      // move into the vector and the vector's growth.
      w->handler = g_signal_connect(w->w, "activate", G_CALLBACK(activated), w.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(parent), w->w);
    widgets.push_back(std::move(w));
    return widgets.back().get();
  }

  // Not recorded in widgets: a separator has no model item and would shift the index of everything
  // after it.
  void separator() {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  }

  GtkWidget* submenu(Widget* owner) {
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(owner->w), sub);
    return sub;
  }

  // The menu's items in the order of the model (see items()).
  void build(const Menu& m) {
    // The pool sizes are read only here, so later menus need as many peers, vias and exits as this
    // one. With 2 peers, indexes 0 to 3 are title, device, network and devices, 4 and 5 the peers,
    // and 6 the via item.
    menu = gtk_menu_new();
    add(menu, "", false);                  // title
    add(menu, "copy-self", false);         // device
    add(menu, "", false);                  // network
    separator();
    GtkWidget* devices = submenu(add(menu, "", false));
    for (size_t i = 0; i < m.peers.size(); ++i) add(devices, "copy-peer", false);
    GtkWidget* via = submenu(add(menu, "", false));
    add(via, "via-off", true);
    for (size_t i = 0; i < m.vias.size(); ++i) add(via, "via-set", true);
    GtkWidget* exit = submenu(add(menu, "", false));
    add(exit, "exit-off", true);
    for (size_t i = 0; i < m.exits.size(); ++i) add(exit, "exit-set", true);
    separator();
    add(menu, "open", false);     // backup
    add(menu, "update", false);   // update
    add(menu, "connect", false);  // connect
    add(menu, "login", false);
    add(menu, "logout", false);
    separator();
    add(menu, "open", false);
    add(menu, "autostart", true);
    add(menu, "about", false);
    separator();
    add(menu, "quit", false);
    // GTK widgets start hidden. apply sets the visibility of the model's items afterwards, but the
    // separators are shown only here.
    gtk_widget_show_all(menu);

    indicator = app_indicator_new_with_path("veldor-vrin", "disconnected",
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            icon_dir.c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    built = true;
#ifdef ZARKEL_TRAY_TESTING
    watchPopupSignal();
#endif
  }

  // Must list the items exactly as build adds their widgets: a new item goes at the same place in
  // both. The pointers refer into m and are valid only while it lives.
  static std::vector<const Item*> items(const Menu& m) {
    std::vector<const Item*> out = {&m.title, &m.device, &m.network, &m.devices};
    for (const auto& it : m.peers) out.push_back(&it);
    out.push_back(&m.via);
    out.push_back(&m.via_off);
    for (const auto& it : m.vias) out.push_back(&it);
    out.push_back(&m.exit);
    out.push_back(&m.exit_off);
    for (const auto& it : m.exits) out.push_back(&it);
    for (const Item* it : {&m.backup, &m.update, &m.connect, &m.login, &m.logout, &m.open,
                           &m.autostart, &m.about, &m.quit}) {
      out.push_back(it);
    }
    return out;
  }

  void apply(const Menu& m) {
    if (!built) build(m);
    auto model = items(m);
    for (size_t i = 0; i < model.size(); ++i) {
      Widget& w = *widgets[i];
      const Item& it = *model[i];
      w.drawn = it;
      gtk_menu_item_set_label(GTK_MENU_ITEM(w.w), it.title.c_str());
      gtk_widget_set_tooltip_text(w.w, it.tooltip.empty() ? nullptr : it.tooltip.c_str());
      gtk_widget_set_sensitive(w.w, it.enabled);
      gtk_widget_set_visible(w.w, it.shown);
      if (it.checkbox) {
        // Drawing a check mark must not act as a click.
        auto* check = GTK_CHECK_MENU_ITEM(w.w);
        // gtk_check_menu_item_set_active emits "activate" when the state changes, so an unblocked
        // handler would send an event from a mere redraw. A real click toggles the mark in GTK,
        // and the next apply sets it back to the model's value.
        if (w.handler) g_signal_handler_block(w.w, w.handler);
        gtk_check_menu_item_set_active(check, it.checked);
        if (w.handler) g_signal_handler_unblock(w.w, w.handler);
      }
    }
    if (m.icon != icon) {
      icon = m.icon;
      app_indicator_set_icon_full(indicator, icon.c_str(), m.tooltip.c_str());
    }
    app_indicator_set_title(indicator, m.tooltip.c_str());
#ifdef ZARKEL_TRAY_TESTING
    testHooks(m);
#endif
  }

#ifdef ZARKEL_TRAY_TESTING
  // The test build prints each drawn menu, activates the item whose label
  // ZARKEL_TRAY_TEST_ACTIVATE names once it is shown, and opens the menu on
  // the screen at SIGUSR1, printing kMenuOnScreen once the X server has
  // drawn it.
  static constexpr char kMenuOnScreen[] = "tray test: the menu is on the screen";
  // Set at SIGUSR1 and cleared by the next draw, so further redraws of the open menu print
  // nothing.
  bool popup_pending = false;
  static gboolean menuDrawn(GtkWidget*, cairo_t*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->popup_pending) return FALSE;
    self->popup_pending = false;
    // Idle callbacks run once the frame being drawn is out; the sync waits
    // until the X server has taken it.
    g_idle_add(+[](gpointer) -> gboolean {
      gdk_display_sync(gdk_display_get_default());
      std::printf("%s\n", kMenuOnScreen);
      std::fflush(stdout);
      return G_SOURCE_REMOVE;
    }, nullptr);
    return FALSE;
  }
  void watchPopupSignal() {
    g_signal_connect_after(menu, "draw", G_CALLBACK(menuDrawn), this);
    g_unix_signal_add(SIGUSR1, +[](gpointer data) -> gboolean {
      auto* self = static_cast<Impl*>(data);
      // The popup is placed against a window, and the tray has none of its own. The anchor is
      // shown first because gtk_widget_get_window gives null until the widget is realized.
      GtkWidget* anchor = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_move(GTK_WINDOW(anchor), 0, 0);
      gtk_window_set_default_size(GTK_WINDOW(anchor), 1, 1);
      gtk_widget_show(anchor);
      GdkRectangle rect{0, 0, 1, 1};
      self->popup_pending = true;
      gtk_menu_popup_at_rect(GTK_MENU(self->menu), gtk_widget_get_window(anchor), &rect,
                             GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
      return G_SOURCE_CONTINUE;
    }, this);
  }
  bool activated_once = false;
  // A row can still be marked shown while its submenu's owner is hidden, as after RenderMenu hides
  // the network items, so the owner's flag has to be asked too.
  static bool parentShown(const Menu& m, const Item* it) {
    auto in = [it](const auto& pool) { return it >= &pool.front() && it <= &pool.back(); };
    if (in(m.peers)) return m.devices.shown;
    if (in(m.vias) || it == &m.via_off) return m.via.shown;
    if (in(m.exits) || it == &m.exit_off) return m.exit.shown;
    return true;
  }
  void testHooks(const Menu& m) {
    std::string line = "menu:";
    for (const Item* it : items(m)) {
      if (!it->shown || it->title.empty() || !parentShown(m, it)) continue;
      line += " | " + it->title;
      if (it->checkbox) line += it->checked ? " [x]" : " [ ]";
      if (!it->enabled) line += " (disabled)";
    }
    std::printf("icon: %s\n%s\n", m.icon.c_str(), line.c_str());
    std::fflush(stdout);
    const char* want = std::getenv("ZARKEL_TRAY_TEST_ACTIVATE");
    if (want && !activated_once) {
      auto model = items(m);
      for (size_t i = 0; i < model.size(); ++i) {
        if (model[i]->shown && model[i]->title == want) {
          // Later draws with the same title must not click again. The click itself waits for an
          // idle callback, so it runs after apply has finished.
          activated_once = true;
          GtkWidget* w = widgets[i]->w;
          g_idle_add([](gpointer p) -> gboolean {
            gtk_menu_item_activate(GTK_MENU_ITEM(p));
            return G_SOURCE_REMOVE;
          }, w);
          break;
        }
      }
    }
  }
#endif

  GtkWidget* dialog(GtkMessageType type, GtkButtonsType buttons, const std::string& text) {
    // The text is an argument to "%s", so a percent sign in it, as in "100% full", is shown and
    // not read as a format.
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s",
                                          text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), kName.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    return d;
  }
};

GtkDesktop::GtkDesktop(std::string icon_dir, std::function<void(Event)> clicks)
    : impl_(std::make_unique<Impl>()) {
  // Has to come before any widget is made, and on the thread whose id impl_ has just recorded as
  // the main one.
  gtk_init(nullptr, nullptr);
  notify_init(kName.c_str());
  impl_->icon_dir = std::move(icon_dir);
  impl_->clicks = std::move(clicks);
}

GtkDesktop::~GtkDesktop() { notify_uninit(); }

void GtkDesktop::Run() {
  gtk_main();
  // Nothing handed to the loop runs once gtk_main has returned, so threads still waiting in onMain
  // are released here; otherwise they would never finish and could not be joined.
  impl_->calls.End();
}

void GtkDesktop::Show(const Menu& menu) {
  // Drawing happens later on the main loop, so it gets its own copy and the caller may change its
  // menu as soon as Show returns. The source's destroy function frees the copy.
  auto* copy = new Menu(menu);
  Impl* impl = impl_.get();
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* pair = static_cast<std::pair<Impl*, Menu*>*>(data);
        pair->first->apply(*pair->second);
        return G_SOURCE_REMOVE;
      },
      new std::pair<Impl*, Menu*>(impl, copy),
      [](gpointer data) {
        auto* pair = static_cast<std::pair<Impl*, Menu*>*>(data);
        delete pair->second;
        delete pair;
      });
}

void GtkDesktop::Error(const std::string& text) {
#ifdef ZARKEL_TRAY_TESTING
  std::printf("dialog: %s\n", text.c_str());
  std::fflush(stdout);
  return;
#endif
  onMain<void>(impl_->calls, [&] {
    // gtk_dialog_run spins a nested main loop until the user answers, so queued menus and calls
    // from other threads are still served meanwhile.
    GtkWidget* d = impl_->dialog(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, text);
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
  });
}

void GtkDesktop::Notify(const std::string& text) {
#ifdef ZARKEL_TRAY_TESTING
  std::printf("notification: %s\n", text.c_str());
  std::fflush(stdout);
#endif
  onMain<void>(impl_->calls, [&] {
    NotifyNotification* n = notify_notification_new(kName.c_str(), text.c_str(), nullptr);
    (void)notify_notification_show(n, nullptr);  // no notification server: nothing shown
    g_object_unref(n);
  });
}

bool GtkDesktop::Ask(const std::string& text, const std::string& yes, const std::string& no) {
#ifdef ZARKEL_TRAY_TESTING
  std::printf("dialog: %s\n", text.c_str());
  std::fflush(stdout);
  return std::getenv("ZARKEL_TRAY_TEST_YES") != nullptr;
#endif
  return onMain<bool>(impl_->calls, [&] {
    GtkWidget* d = impl_->dialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, text);
    gtk_dialog_add_buttons(GTK_DIALOG(d), no.c_str(), GTK_RESPONSE_CANCEL, yes.c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
    // Closing the window gives a different response from accepting, so it counts as no.
    bool ok = gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT;
    gtk_widget_destroy(d);
    return ok;
  });
}

namespace {

GtkWidget* formDialog(const std::string& title, const std::string& ok) {
  GtkWidget* d = gtk_dialog_new_with_buttons(title.c_str(), nullptr, GTK_DIALOG_MODAL, "_Cancel",
                                             GTK_RESPONSE_CANCEL, ok.c_str(), GTK_RESPONSE_ACCEPT,
                                             nullptr);
  // Together with the activates-default setting in entry, this makes Enter in a field accept the
  // form.
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_container_set_border_width(GTK_CONTAINER(d), 12);
  return d;
}

GtkWidget* entry(GtkWidget* box, const char* label, bool visible) {
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(label), FALSE, FALSE, 0);
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(e), visible);
  gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
  gtk_box_pack_start(GTK_BOX(box), e, FALSE, FALSE, 0);
  return e;
}

}  // namespace

std::optional<Desktop::Credentials> GtkDesktop::AskLogin(const std::string& title,
                                                         const std::string& ok) {
  return onMain<std::optional<Credentials>>(impl_->calls, [&]() -> std::optional<Credentials> {
    GtkWidget* d = formDialog(title, ok);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(d));
    GtkWidget* user = entry(box, "Email", true);
    GtkWidget* pass = entry(box, "Password", false);
    gtk_widget_show_all(d);
    std::optional<Credentials> out;
    // The entries own the text they return, so it is read before the dialog is destroyed.
    // Cancelling or closing leaves out empty, which is not the same as accepting two blank fields.
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      out = Credentials{gtk_entry_get_text(GTK_ENTRY(user)), gtk_entry_get_text(GTK_ENTRY(pass))};
    }
    gtk_widget_destroy(d);
    return out;
  });
}

std::optional<std::string> GtkDesktop::AskText(const std::string& title, const std::string& text,
                                               const std::string& initial, int width) {
  return onMain<std::optional<std::string>>(impl_->calls, [&]() -> std::optional<std::string> {
    GtkWidget* d = formDialog(title, "OK");
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(d));
    GtkWidget* e = entry(box, text.c_str(), true);
    gtk_entry_set_text(GTK_ENTRY(e), initial.c_str());
    gtk_widget_set_size_request(e, width, -1);
    gtk_widget_show_all(d);
    std::optional<std::string> out;
    // An accepted blank field gives an empty string; no value means cancelled, closed, or a loop
    // that had already ended.
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) out = gtk_entry_get_text(GTK_ENTRY(e));
    gtk_widget_destroy(d);
    return out;
  });
}

base::Error GtkDesktop::Copy(const std::string& text) {
  onMain<void>(impl_->calls, [&] {
    // The length counts bytes, as GTK expects, not characters.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
  });
  return {};
}

void GtkDesktop::Quit() {
  // Once gtk_main_quit has run, gtk_main returns and Run goes on to End.
  onMain<void>(impl_->calls, [] { gtk_main_quit(); });
}

}  // namespace zarkel::tray
