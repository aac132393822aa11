// The life of relaysvc: start-up, the thread set, supervision and shutdown.
//
// Core knows nothing of the subsystems built on it; the program's main()
// lists them in start order (service/wiring.cc) and RunService starts each
// at its step of start-up, supervises them and stops them in the reverse
// order (subsystem.h). Whether a subsystem runs is its own Wanted() answer
// to the configuration; one missing from the list is not part of the program.
#pragma once

#include <string>

#include "service/core/subsystem.h"

namespace kel::core {

// Runs the service to its end; returns the process exit code (0, or -1 for a
// failed start-up, also when `subsystems` is not listed in start order).
int RunService(SubsystemList subsystems);

// True once an SMPP server listener (plain or TLS) is open.
bool SmppServerListening();

// The restart trigger test: a new value that sorts after the start value,
// ignoring letter case.
bool RestartTriggered(const std::string& start_value, const std::string& current_value);

}  // namespace kel::core
