// The window itself: a web view on the page with the bindings attached.
// One implementation per platform (window_gtk.cpp here).
#pragma once

#include <string>

namespace zarkel::app {

// Opens the window on the page of the local API at `local_api` and runs its
// event loop until the window closes or the page calls quitApp.
int RunWindow(const std::string& local_api, const std::string& home);

}  // namespace zarkel::app
