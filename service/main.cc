// relaysvc: the gateway service. The data root comes from $RELAY_HOME
// (default "relay-home/" in the current directory). The command line is
// ignored except for "--version", which prints the release number and ends.
//
// main() only wires the subsystems that are linked in and hands their list
// to the core, which runs them.

#include <cstdio>
#include <cstring>

#include "platform/version.h"
#include "service/core/service.h"
#include "service/wiring.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("relaysvc (Kel SMS/MMS Gateway) %s\n", kel::kVersion);
      return 0;
    }
  }
  return kel::core::RunService(kel::service::WireSubsystems());
}
