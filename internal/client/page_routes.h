// The app page's routes on the local API.
#pragma once

#include "internal/client/local_mux.h"

namespace zarkel::client {

// GET /logo-white.png, and GET / as the catch-all of every GET and HEAD
// that no other route claims: the page for "/" itself, else not found.
void pageRoutes(Mux& mux);

}  // namespace zarkel::client
