// relaysvc: the gateway service. The command line is ignored; the data root
// comes from $RELAY_HOME (default "relay-home/" in the current directory).
//
// main() only wires the subsystems that are linked into the service hooks of
// the core and runs it.

#include "service/core/service.h"
#include "service/wiring.h"

int main() {
  kel::core::ServiceHooks hooks;
  kel::service::WireSubsystems(&hooks);
  return kel::core::RunService(hooks);
}
