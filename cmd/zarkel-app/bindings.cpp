// The page's native functions, apart from the window that carries them.
#include <sys/stat.h>

#include <list>

#include "cmd/zarkel-app/app.h"
#include "internal/base/files.h"
#include "internal/base/netaddr.h"

namespace zarkel::app {

namespace json = base::json;

// Texts copied by copySecret whose clearing is still due, oldest first.
struct Bindings::Copied {
  std::list<std::string> texts;
};

namespace {

std::string stringArg(const json::Value& args, size_t i) {
  if (!args.is_array() || i >= args.size() || !args[i].is_string()) return "";
  return args[i].get<std::string>();
}

bool isFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Empties the clipboard when it still holds exactly `text`; a clipboard the
// user changed meanwhile, or one that cannot be read, is left alone.
void clearIfStill(Desktop& desktop, const std::string& text) {
  auto now = desktop.ReadClipboard();
  if (now && *now == text) desktop.WriteClipboard("");
}

}  // namespace

bool Openable(std::string_view address) {
  return address.starts_with("https://") || address.starts_with("http://") ||
         address.starts_with("rdp://");
}

base::Error WriteTextFile(const std::string& path, std::string_view text) {
  mode_t mode = 0600;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return base::WriteFileAtomic(path, text, mode);
}

Bindings::Bindings(Desktop& desktop, std::string home)
    : desktop_(desktop), home_(std::move(home)), copied_(std::make_shared<Copied>()) {}

Bindings::~Bindings() = default;

json::Value Bindings::Call(std::string_view name, const json::Value& args) {
  if (name == "openExternal") {
    openExternal(stringArg(args, 0));
  } else if (name == "openRDP") {
    openRDP(stringArg(args, 0));
  } else if (name == "pickFolder") {
    return pickFolder(stringArg(args, 0));
  } else if (name == "homeFolders") {
    return homeFolders();
  } else if (name == "quitApp") {
    desktop_.Quit();
  } else if (name == "copySecret") {
    return copySecret(stringArg(args, 0));
  } else if (name == "saveTextFile") {
    return saveTextFile(stringArg(args, 0), stringArg(args, 1));
  }
  // setFullScreen does nothing: the window keeps its size.
  return nullptr;
}

void Bindings::openExternal(const std::string& address) {
  if (Openable(address)) desktop_.Open(address);
}

void Bindings::openRDP(const std::string& address) {
  if (!base::ParseAddr(address)) return;
  openExternal("rdp://full%20address=s:" + address);
}

std::string Bindings::pickFolder(const std::string& title) {
  return desktop_.ChooseFolder(title.empty() ? "Choose a folder" : title).value_or("");
}

json::Value Bindings::homeFolders() {
  json::Value list = nullptr;
  if (home_.empty()) return list;
  for (const char* name : {"Desktop", "Documents", "Pictures", "Downloads", "Movies", "Music"}) {
    std::string path = base::JoinPath(home_, name);
    if (!isFolder(path)) continue;
    list.push_back({{"name", name}, {"path", path}});
  }
  return list;
}

bool Bindings::copySecret(const std::string& text) {
  if (!desktop_.WriteClipboard(text)) return false;
  auto it = copied_->texts.insert(copied_->texts.end(), text);
  std::weak_ptr<Copied> copied = copied_;
  Desktop* desktop = &desktop_;
  desktop_.After(kClearAfter, [copied, it, desktop] {
    auto c = copied.lock();
    if (!c) return;  // ClearSecrets ran and cleared what was left
    clearIfStill(*desktop, *it);
    c->texts.erase(it);
  });
  return true;
}

void Bindings::ClearSecrets() {
  for (const auto& text : copied_->texts) clearIfStill(desktop_, text);
  // Pending timers hold the old record weakly and find it gone.
  copied_ = std::make_shared<Copied>();
}

bool Bindings::saveTextFile(const std::string& name, const std::string& text) {
  auto path = desktop_.ChooseSaveFile(name);
  if (!path || path->empty()) return false;
  return !WriteTextFile(*path, text);
}

}  // namespace zarkel::app
