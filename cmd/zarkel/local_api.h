// The commands' view of the local API beyond what client::Local offers.
#pragma once

#include <string>

#include "cmd/zarkel/cli.h"

namespace zarkel::cli {

// POST /logout of the service: the warning it answered (empty when the
// control server was told), or the local API's error in Local's form.
base::Result<std::string> logoutThroughService(const client::Local& local);

}  // namespace zarkel::cli
