// The session driver of a CIMD2 connection ("CIMD - host:port"): the shared
// library session (library_session.h) over the bound libcdwire.so. Both
// receive callbacks are registered, the extended one when the library has
// it; links the SMSC opens to the listener are served with an empty
// connection name.
#pragma once

#include <memory>

#include "service/connections/connection_state.h"
#include "service/connections/session_driver.h"

namespace kel::connections {

std::unique_ptr<SessionDriver> MakeCimdSession(ConnectionState& state);

}  // namespace kel::connections
