// Start-up of the window: the wait for the service and the page's address.
#include "cmd/zarkel-app/app.h"

namespace zarkel::app {

// Calls dial up to ten times, giving each a limit of one second, and returns the number of the
// dial that ended the wait. A result of 10 can mean that the tenth dial succeeded or that none
// did.
int WaitForService(const base::Context& ctx, base::Clock& clock,
                   const std::function<bool(base::Duration)>& dial) {
  constexpr int kDials = 10;
  for (int i = 1; i <= kDials; ++i) {
    if (dial(std::chrono::seconds(1))) return i;
    // No pause follows the last dial; a Sleep that returns false ends the wait early.
    if (i < kDials && !clock.Sleep(ctx, std::chrono::milliseconds(500))) return i;
  }
  return kDials;
}

std::string PageOrigin(std::string_view local_api) { return "http://" + std::string(local_api); }

std::string PageURL(std::string_view local_api) { return PageOrigin(local_api) + "/"; }

bool SameOrigin(std::string_view url, std::string_view origin) {
  if (!url.starts_with(origin)) return false;
  std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string BindingScript() {
  std::string names;
  for (auto name : kBindings) {
    if (!names.empty()) names += ", ";
    names += "\"" + std::string(name) + "\"";
  }
  return "(() => {\n"
         "  const handlers = window.webkit && window.webkit.messageHandlers;\n"
         "  if (!handlers) return;\n"
         "  for (const name of [" + names + "]) {\n"
         "    const call = (...args) => handlers[name].postMessage(args);\n"
         "    Object.defineProperty(window, name, {value: call});\n"
         "  }\n"
         "})();\n";
}

}  // namespace zarkel::app
