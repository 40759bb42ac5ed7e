// Remote desktop: the message protocol every remote-desktop stream carries,
// the tile differ that turns screen captures into frames, and the agent
// that shows this PC's screen behind a loopback host. Other packages
// include this header only.
#pragma once

#include "internal/remote/agent.h"     // IWYU pragma: export
#include "internal/remote/differ.h"    // IWYU pragma: export
#include "internal/remote/host.h"      // IWYU pragma: export
#include "internal/remote/protocol.h"  // IWYU pragma: export
#include "internal/remote/stream.h"    // IWYU pragma: export
