// UCPDEBUG.LOG in the debug-log directory: "HH:MM:SS:mmm <tag>:  <text>"
// lines (CR LF), written only in debug mode (UCPSetDebugMode). Problems
// with what a peer sent (Problem) also go to stderr, in debug mode or not,
// so that an operator running the service in a console sees them.
// Thread-safe; a log that cannot be opened is skipped.
#pragma once

#include <string_view>

namespace kel::emi {

void SetDebugEnabled(bool on);
bool DebugEnabled();
void DebugWrite(std::string_view tag, std::string_view text);
void Problem(std::string_view tag, std::string_view text);

}  // namespace kel::emi
