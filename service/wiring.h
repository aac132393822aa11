// Wires the subsystems linked into relaysvc: attaches the handlers each
// module offers the others, and lists the subsystems in start order.
#pragma once

#include "service/core/subsystem.h"

namespace kel::service {

// The subsystems of relaysvc in the order they start (core/subsystem.h);
// they stop in the reverse order.
core::SubsystemList WireSubsystems();

}  // namespace kel::service
