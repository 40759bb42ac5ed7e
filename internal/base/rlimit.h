// Limits of this process.
#pragma once

#include <cstdint>

#include "internal/base/error.h"

namespace zarkel::base {

// Raises the soft limit on open descriptors to the hard one (on macOS at
// most OPEN_MAX, which the kernel will not exceed), as a service holding
// many connections needs; returns the limit now in force.
Result<uint64_t> RaiseFileLimit();

}  // namespace zarkel::base
