/*
 * Holds the single definition of the error that closed devices report.
 */
#include "internal/tun/tun.h"

namespace zarkel::tun {

const base::Error ErrClosed = base::NewError("tun: device closed");

}  // namespace zarkel::tun
