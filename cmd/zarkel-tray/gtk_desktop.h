// The tray's desktop on Linux: an indicator in the panel with a GTK menu,
// GTK dialogs, libnotify notifications and the GTK clipboard. GTK is used on
// its main thread only: calls from other threads are handed to the main
// loop (and, for dialogs, waited for there).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/zarkel-tray/tray.h"

namespace zarkel::tray {

class GtkDesktop : public Desktop {
 public:
  // icon_dir holds connected.png, connecting.png and disconnected.png.
  // clicks receives every activation with the item as drawn.
  GtkDesktop(std::string icon_dir, std::function<void(Event)> clicks);
  ~GtkDesktop() override;

  // Runs the main loop until Quit.
  void Run();

  void Show(const Menu& menu) override;
  void Error(const std::string& text) override;
  void Notify(const std::string& text) override;
  bool Ask(const std::string& text, const std::string& yes, const std::string& no) override;
  std::optional<Credentials> AskLogin(const std::string& title, const std::string& ok) override;
  std::optional<std::string> AskText(const std::string& title, const std::string& text,
                                     const std::string& initial, int width) override;
  base::Error Copy(const std::string& text) override;
  void Quit() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarkel::tray
