/*
 * Starts Xvfb and a D-Bus session daemon as child processes, reads the display number and bus
 * address from their output, and hands both on through environment variables. Start has to succeed
 * before Screenshot, which needs display_ and runs ImageMagick against that display. The
 * environment is shared by the whole process and stays changed after the desktop is gone.
 */
#include "testing/desktop.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "internal/base/net.h"
#include "internal/base/process.h"

namespace zarkel::testing {

using cli::testing::ChildProcess;
using namespace std::chrono_literals;

std::string BinaryDir() { return std::getenv("ZARKEL_BINARY_DIR"); }

// Port 0 lets the kernel pick a free port. The port is not reserved after the return, so bind it
// soon.
std::string FreeLoopbackAddr() {
  auto l = base::ListenTCP("127.0.0.1:0");
  std::string addr = (*l)->Addr();
  (*l)->Close();
  return addr;
}

base::Error Desktop::Start() {
  // -displayfd writes the display number it chose.
  xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  // The newline ends the number, so waiting for it avoids reading half of a number.
  if (!xvfb_->WaitOutput("\n", 20s)) return base::NewError("Xvfb: " + xvfb_->Output());
  std::istringstream lines(xvfb_->Output());
  for (std::string line; std::getline(lines, line);) {
    // Takes a line of digits alone and passes over other output: "99" gives ":99".
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      display_ = ":" + line;
    }
  }
  if (display_.empty()) return base::NewError("Xvfb: no display in " + xvfb_->Output());
  // Set before the bus starts, so that the daemon inherits it.
  setenv("DISPLAY", display_.c_str(), 1);

  // --nofork keeps the daemon the direct child, so that ending dbus_ ends the daemon itself.
  dbus_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
  if (!dbus_->WaitOutput("\n", 20s)) return base::NewError("dbus-daemon: " + dbus_->Output());
  std::istringstream out(dbus_->Output());
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("unix:")) setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
  }
  // Keeps GTK from looking for the accessibility bus.
  setenv("NO_AT_BRIDGE", "1", 1);
  return {};
}

// Ends them in the reverse order of Start, the bus before the display it was started with.
Desktop::~Desktop() {
  dbus_.reset();
  xvfb_.reset();
}

base::Error Desktop::Screenshot(const std::string& name, int width, int height) {
  std::string dir = BinaryDir() + "/screenshots";
  std::filesystem::create_directories(dir);
  base::Command cmd;
  cmd.argv = {"import", "-display", display_, "-window", "root", "-crop",
              std::to_string(width) + "x" + std::to_string(height) + "+0+0", dir + "/" + name};
  // One limit of 30 seconds covers both the capture and the colour count.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto r = base::SystemRunner().Run(ctx, cmd);
  if (!r.ok()) return base::ToolError(cmd.argv, r, r.err);
  // A picture of one colour shows nothing that was drawn.
  base::Command count;
  // %k prints the number of different colours in the picture.
  count.argv = {"identify", "-format", "%k", dir + "/" + name};
  auto colours = base::SystemRunner().Run(ctx, count);
  if (!colours.ok()) return base::ToolError(count.argv, colours, colours.err);
  if (colours.out == "1") return base::NewError("screenshot " + name + " is of one colour");
  return {};
}

}  // namespace zarkel::testing
