// Fills the core's service hooks from the subsystems linked into relaysvc.
#pragma once

#include "service/core/service.h"

namespace kel::service {

void WireSubsystems(kel::core::ServiceHooks* hooks);

}  // namespace kel::service
