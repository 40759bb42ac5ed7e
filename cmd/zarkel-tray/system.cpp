// What both platforms share of the tray's session services.
#include "cmd/zarkel-tray/system.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "internal/base/files.h"
#include "internal/base/instance.h"
#include "internal/base/text.h"

// Builds the text of autostart entries, finds the paths of this program and the app, starts child
// programs, and prepares the icon folder and the one-tray lock. The text builders only return
// strings; writing them is the caller's part. IconDir, WriteIcons and LockTray belong together:
// IconDir names a folder "icons", and the other two rely on the folder above it, which ownFolder
// must accept first.
extern char** environ;

namespace zarkel::tray {

std::string xmlEscape(std::string_view text) {
  std::string out;
  // One pass over the input, so the ampersands of the entities it adds are not escaped again: "R&D
  // <x>" becomes "R&amp;D &lt;x&gt;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string agentPlist(std::string_view label, std::string_view program) {
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "\t<key>Label</key><string>" + std::string(label) + "</string>\n";
  // The path is a single array element, so spaces in it need no quoting, only XML escaping.
  s += "\t<key>ProgramArguments</key><array><string>" + xmlEscape(program) +
       "</string></array>\n";
  s += "\t<key>RunAtLoad</key><true/>\n";
  s += "\t<key>KeepAlive</key><false/>\n";
  s += "\t<key>ProcessType</key><string>Interactive</string>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

std::string execQuote(std::string_view path) {
  // Inside double quotes a desktop entry reserves '"', '`', '$' and '\';
  // the entry's own string escaping then doubles each backslash again.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // The second pass works on the quoted text, so a "$" ends as two backslashes and "$", and one
  // backslash in the path ends as four.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string desktopEntry(std::string_view program, bool hidden) {
  std::string s = "[Desktop Entry]\nType=Application\nName=VELDOR Vrin\n";
  s += "Comment=The VELDOR Vrin menu\n";
  s += "Exec=" + execQuote(program) + "\n";
  s += "Terminal=false\n";
  if (hidden) s += "Hidden=true\n";
  return s;
}

std::string installedServerURL(const std::string& path) {
  auto text = base::ReadFile(path);
  // A missing file and a blank one both give an empty string, so callers cannot tell them apart.
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

std::string ownPath() {
#ifdef __APPLE__
  uint32_t size = 0;
  // With a size of zero the call only stores the needed length in size; the second call then fills
  // a buffer of that length.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  // The buffer counts the terminating NUL, which must go before the string is used as a path.
  buf.resize(std::strlen(buf.c_str()));
  std::error_code ec;
  auto abs = std::filesystem::absolute(buf, ec);
  return ec ? "" : abs.lexically_normal().string();
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
#endif
}

std::vector<std::string> appCandidates(const std::string& own_path) {
  if (own_path.empty()) return {};
  std::filesystem::path dir = std::filesystem::path(own_path).parent_path();
  // From /A/Contents/MacOS the ".." leads to /A/Contents/Helpers; normalising is lexical, so no
  // folder needs to exist.
  auto bundle = (dir / ".." / "Helpers" / "VELDOR Vrin.app" / "Contents" / "MacOS" / "zarkel-app")
                    .lexically_normal();
  return {bundle.string(), (dir / "zarkel-app").string()};
}

// argv must hold at least the program, since args[0] is what is started; a name without a slash is
// looked up in PATH. A true result means the child was started, not that it succeeded.
bool startReaped(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which outlive the spawn call. The cast only
  // satisfies the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child gets the three standard streams and nothing else of the
  // tray's (its connections to the service above all).
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return false;
  }
#ifdef __APPLE__
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_CLOEXEC_DEFAULT);
  for (int fd = 0; fd <= 2; fd++) ::posix_spawn_file_actions_addinherit_np(&actions, fd);
#else
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Without a wait the ended child would stay a zombie as long as the tray runs. The thread is
  // detached and outlives this call, so it takes the pid by value.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

// With "/run/user/1000" and uid 1000 this gives "/run/user/1000/zarkel-tray-1000/icons". The uid
// keeps users apart when the base is a shared temporary folder.
std::string IconDir(const std::string& runtime_dir, const std::string& tmp_dir, unsigned uid) {
  std::string base_dir = runtime_dir;
  if (base_dir.empty()) base_dir = tmp_dir;
  if (base_dir.empty()) base_dir = "/tmp";
  return base::JoinPath(base::JoinPath(base_dir, "zarkel-tray-" + std::to_string(uid)), "icons");
}

namespace {

// Makes dir (0700) unless it is there, and checks that it is this user's
// alone: a shared temporary folder may hold a folder of that name made by
// someone else.
base::Error ownFolder(const std::string& dir) {
  if (auto err = base::MkdirAll(dir, 0700)) return err;
  struct stat st{};
  // lstat does not follow a symbolic link, so a link to a folder is refused as well. Any group or
  // other permission bit also fails: 0755 & 077 is 055, not zero.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return base::NewError(dir + " is not a folder of this user's alone");
  }
  return {};
}

}  // namespace

base::Error WriteIcons(const std::string& dir) {
  // The parent is checked before anything is made below it; once it is this user's alone, other
  // ordinary users cannot place files inside.
  if (auto err = ownFolder(std::filesystem::path(dir).parent_path().string())) return err;
  if (auto err = base::MkdirAll(dir, 0700)) return err;
  for (const char* name : {"connected.png", "connecting.png", "disconnected.png"}) {
    std::string_view png = Embedded(name);
    if (png.empty()) return base::NewError(std::string(name) + ": not built in");
    // The first failure ends the loop, and icons already written stay in place.
    if (auto err = base::WriteFileAtomic(base::JoinPath(dir, name), png, 0600)) return err;
  }
  return {};
}

std::optional<int> LockTray(const std::string& state_dir, const std::string& icon_dir) {
  auto held = base::LockInstance(state_dir, "menubar.lock");
  // Another tray's lock (nullopt) and a lock gained (0 or more) are both final. Only -1, no lock
  // possible here, goes on to the runtime folder; trying it after nullopt would let a second tray
  // start.
  if (!held || *held >= 0) return held;
  std::string runtime = std::filesystem::path(icon_dir).parent_path().string();
  if (ownFolder(runtime)) return -1;
  return base::LockInstance(runtime, "menubar.lock");
}

}  // namespace zarkel::tray
