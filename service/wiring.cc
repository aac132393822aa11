#include "service/wiring.h"

namespace kel::service {

void WireSubsystems(kel::core::ServiceHooks* hooks) {
  // Subsystems add their hooks here as they are linked in.
  (void)hooks;
}

}  // namespace kel::service
