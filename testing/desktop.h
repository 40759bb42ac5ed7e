// A desktop for window tests: an X server (Xvfb) on a free display and a
// D-Bus session bus, both started and ended by the test, with screenshots
// into the build folder.
#pragma once

#include <memory>
#include <string>

#include "cmd/zarkel/child_process_test.h"

namespace zarkel::testing {

// The build folder of the test run ($ZARKEL_BINARY_DIR).
std::string BinaryDir();
// A loopback address with a port nothing listens on just now.
std::string FreeLoopbackAddr();

class Desktop {
 public:
  // Starts both and points DISPLAY and DBUS_SESSION_BUS_ADDRESS of this
  // process (and so of every child started later) at them.
  base::Error Start();
  // Ends both (by their pids).
  ~Desktop();

  const std::string& Display() const { return display_; }
  // Writes the screen's top-left width x height to
  // $ZARKEL_BINARY_DIR/screenshots/name; a picture of one colour (nothing
  // drawn) is written but is an error.
  base::Error Screenshot(const std::string& name, int width, int height);

 private:
  std::unique_ptr<cli::testing::ChildProcess> xvfb_, dbus_;
  std::string display_;
};

}  // namespace zarkel::testing
