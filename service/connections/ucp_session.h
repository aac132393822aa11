// The session driver of a UCP/EMI connection ("UCP - host:port"): the shared
// library session (library_session.h) over the bound libemiwire.so.
#pragma once

#include <memory>

#include "service/connections/connection_state.h"
#include "service/connections/session_driver.h"

namespace kel::connections {

std::unique_ptr<SessionDriver> MakeUcpSession(ConnectionState& state);

}  // namespace kel::connections
