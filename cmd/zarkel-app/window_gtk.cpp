// The window on Linux: GTK 3 with a WebKitGTK web view. Bindings are script
// message handlers whose replies resolve the page's promises; they answer
// only the service's own page, and the window never leaves that page's
// origin (other addresses go to the system's opener).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cmd/zarkel-app/app.h"
#include "cmd/zarkel-app/window.h"
#include "internal/base/files.h"

namespace zarkel::app {
namespace {

// GTK's dialogs, clipboard and timers behind the bindings' desktop.
class GtkDesktop : public Desktop {
 public:
  explicit GtkDesktop(GtkWindow* window) : window_(window) {}

  void Open(const std::string& address) override {
    // The address travels as a single argument with no shell in between, so characters such as &
    // or ; in it have no special meaning.
    const char* argv[] = {"xdg-open", address.c_str(), nullptr};
    // GLib reaps the child and closes our descriptors in it.
    (void)g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                        nullptr, nullptr, nullptr, nullptr);
  }

  std::optional<std::string> ChooseFolder(const std::string& title) override {
#ifdef ZARKEL_APP_TESTING
    return testAnswer("folder", title, "ZARKEL_APP_TEST_FOLDER");
#else
    return choose(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "");
#endif
  }

  std::optional<std::string> ChooseSaveFile(const std::string& suggested) override {
#ifdef ZARKEL_APP_TESTING
    return testAnswer("save", suggested, "ZARKEL_APP_TEST_SAVE");
#else
    return choose("Save", GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", suggested);
#endif
  }

  std::optional<std::string> ReadClipboard() override {
    // GTK runs the main loop while it waits for the clipboard's owner to answer, so timers and
    // other handlers can run before this returns. Null means the clipboard holds no text.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  }

  bool WriteClipboard(const std::string& text) override {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
    // GTK reports no result for setting the text, so this desktop has no failure to pass on to
    // copySecret.
    return true;
  }

  void After(base::Duration d, std::function<void()> fn) override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // The callback moves to the heap because it must outlive this call. It runs once on the main
    // loop; G_SOURCE_REMOVE then drops the source, and the destroy function below frees the
    // callback.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(ms),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Ends gtk_main, after which RunWindow goes on to clear the copied secrets.
  void Quit() override { gtk_main_quit(); }

 private:
  // Shows a modal dialog and blocks in a nested main loop until it is answered. Cancelling,
  // closing the dialog or picking something without a local path gives nullopt.
  std::optional<std::string> choose(const std::string& title, GtkFileChooserAction action,
                                    const char* accept, const std::string& suggested) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), window_, action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, accept,
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      // The chooser itself asks before an existing file is picked, because saveTextFile replaces
      // the chosen path without asking again.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, suggested.c_str());
    }
    std::optional<std::string> out;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* path = gtk_file_chooser_get_filename(chooser)) {
        out = path;
        g_free(path);
      }
    }
    // gtk_dialog_run leaves the dialog alive, so it has to be destroyed on every outcome, and only
    // after the file name has been read from it.
    gtk_widget_destroy(dialog);
    return out;
  }

#ifdef ZARKEL_APP_TESTING
  // The test build answers dialogs from the environment ("" cancels) and
  // reports what it was asked on standard output.
  static std::optional<std::string> testAnswer(const char* kind, const std::string& asked,
                                               const char* env) {
    std::printf("dialog %s: %s\n", kind, asked.c_str());
    // Standard output is fully buffered when it is a pipe; without the flush a test waiting for
    // this line would not see it in time.
    std::fflush(stdout);
    const char* answer = std::getenv(env);
    if (!answer || !*answer) return std::nullopt;
    return std::string(answer);
  }
#endif

  // Parent of the dialogs; borrowed, not owned.
  GtkWindow* window_;
};

// State shared by the signal handlers, which receive its address, so it must stay in place while
// the main loop runs. Members are destroyed in reverse order: bindings holds a reference to the
// desktop and therefore comes after it.
struct App {
  std::string origin;
  WebKitWebView* view = nullptr;
  std::unique_ptr<GtkDesktop> desktop;
  std::unique_ptr<Bindings> bindings;
};

bool onServicePage(App& app) {
  const gchar* uri = webkit_web_view_get_uri(app.view);
  // The view has no address before its first load, and that counts as not being on the service's
  // page.
  return uri && SameOrigin(uri, app.origin);
}

// Turns the page's argument array into JSON by way of text. A value with no JSON form, or text
// that does not parse, becomes null, which the bindings read as having no arguments.
base::json::Value jsonOf(JSCValue* value) {
  gchar* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  auto v = base::json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
  g_free(text);
  return v.is_discarded() ? base::json::Value(nullptr) : v;
}

// Answers one call from the page. The data pairs the App with the binding's name, since all
// bindings share this handler. Calls arriving while the view is on another origin run nothing and
// still get a reply, so the promise resolves with undefined.
gboolean onBindingCall(WebKitUserContentManager*, JSCValue* value,
                       WebKitScriptMessageReply* reply, gpointer data) {
  auto* call = static_cast<std::pair<App*, std::string>*>(data);
  App& app = *call->first;
  JSCContext* js = jsc_value_get_context(value);
  base::json::Value result = nullptr;
  if (onServicePage(app)) result = app.bindings->Call(call->second, jsonOf(value));
  // A null result becomes undefined rather than JavaScript null; homeFolders gives this when it
  // finds no folder.
  JSCValue* answer = result.is_null() ? jsc_value_new_undefined(js)
                                      : jsc_value_new_from_json(js, result.dump().c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  // TRUE tells WebKit that the reply has been taken care of here.
  return TRUE;
}

// Navigation stays on the service's page; any other address is handed to
// the system's opener (when it is one the page may open) and not loaded.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  // Response decisions are left to WebKit's default handling; only navigations and requests for
  // new windows are judged here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  App& app = *static_cast<App*>(data);
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  // Only a navigation in place may stay in the view. A request for a new window goes to the opener
  // even when it names the service's own origin, since this program has a single view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && SameOrigin(target, app.origin)) {
    return FALSE;
  }
  if (Openable(target)) app.desktop->Open(target);
  // Returning TRUE stops WebKit's default handler, so the decision must be settled here first.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

#ifdef ZARKEL_APP_TESTING
// The test build runs the script named by ZARKEL_APP_TEST_SCRIPT in the
// page; it reports through the "testReport" handler, printed as a line.
void addTestScript(WebKitUserContentManager* content) {
  const char* path = std::getenv("ZARKEL_APP_TEST_SCRIPT");
  if (!path) return;
  auto source = base::ReadFile(path);
  if (!source) return;
  // The handler is connected before the name is registered, so that no message can arrive unheard.
  g_signal_connect(content, "script-message-received::testReport",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     gchar* text = jsc_value_to_json(value, 0);
                     std::printf("test: %s\n", text ? text : "null");
                     std::fflush(stdout);
                     g_free(text);
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "testReport");
  // Runs at the end of the document, after the binding script has defined its functions at the
  // start.
  WebKitUserScript* script = webkit_user_script_new(
      source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}
#endif

}  // namespace

int RunWindow(const std::string& local_api, const std::string& home) {
  gtk_init(nullptr, nullptr);

  App app;
  app.origin = PageOrigin(local_api);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(kTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry min{};
  // The minimum equals the default size, so the window can grow but not shrink below its first
  // size.
  min.min_width = kWidth;
  min.min_height = kHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  // Closing the window destroys it, which ends gtk_main below just as quitApp does.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  app.desktop = std::make_unique<GtkDesktop>(GTK_WINDOW(window));
  app.bindings = std::make_unique<Bindings>(*app.desktop, home);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Owns the data handed to onBindingCall as raw pointers. Each pair has its own allocation, so
  // its address survives the vector's growth, and the vector must live until gtk_main returns.
  std::vector<std::unique_ptr<std::pair<App*, std::string>>> calls;
  for (auto name : kBindings) {
    auto& call = calls.emplace_back(
        std::make_unique<std::pair<App*, std::string>>(&app, std::string(name)));
    // The part after the colons picks the handler by name, as in
    // "script-message-with-reply-received::copySecret", so each binding's messages reach its own
    // pair.
    std::string signal = "script-message-with-reply-received::" + call->second;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(onBindingCall), call.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, call->second.c_str(), nullptr);
  }
  // Injected at the document's start so that the functions exist before the page's own scripts
  // run, and in the top frame only, so embedded frames do not get them.
  WebKitUserScript* script = webkit_user_script_new(
      BindingScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager keeps its own reference to the script.
  webkit_user_script_unref(script);
#ifdef ZARKEL_APP_TESTING
  addTestScript(content);
#endif

  // The content manager can only be set while the view is being constructed, hence g_object_new
  // with the property.
  app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                          nullptr));
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(app.view), FALSE);
  // Connected before the first load, so that load passes through onDecidePolicy too; its address
  // matches the origin and is let through.
  g_signal_connect(app.view, "decide-policy", G_CALLBACK(onDecidePolicy), &app);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(app.view));

  webkit_web_view_load_uri(app.view, PageURL(local_api).c_str());
  gtk_widget_show_all(window);
  // Blocks until the window is destroyed or the page calls quitApp.
  gtk_main();

  // Secrets copied from the page do not outlive the window.
  app.bindings->ClearSecrets();
  return 0;
}

}  // namespace zarkel::app
