// The SMPP session driver: the exports of libpdulink.so as bound at start-up
// (service/core/bindings.h).
#pragma once

#include <memory>

#include "service/connections/session_driver.h"

namespace kel::connections {

std::unique_ptr<SessionDriver> MakeSmppDriver();

}  // namespace kel::connections
