// CIMDDEBUG.LOG in the debug-log directory: "HH:MM:SS:mmm <tag>:  <text>"
// lines. Frames sent and received are written in debug mode only; problems
// with what a peer sent are always written, since an operator needs them to
// talk to the SMSC's operator. Thread-safe.
#pragma once

#include <string_view>

namespace kel::cimd {

void SetDebug(bool on);
bool DebugOn();
// Written in debug mode only.
void Debug(std::string_view tag, std::string_view text);
// Always written.
void Problem(std::string_view tag, std::string_view text);

}  // namespace kel::cimd
