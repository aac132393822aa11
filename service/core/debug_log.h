// Debug log "SMSDEBUG.LOG" (debug-log directory), written when "Debug" is on
// (standard output gets a copy of each line written, and of every line when
// the environment variable RELAY_CONSOLE is true: run.sh and the tests set
// it), as
//   "12:34:56:789 [3] source:  text\r\n"
// It rotates to "SMSDEBUG.BAK" at the first line of the process, at the first
// line of a new day, and once it exceeds "DebugMaxSize". Any thread may write;
// one lock guards the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kel::core {

void DebugLine(std::string_view source, std::string_view text);
// True when a debug line would be written anywhere, so that a caller can
// skip building an expensive text nobody reads.
bool DebugWanted();
// The same line, written to the debug log when `enabled` (a switch of its
// own, such as "DebugAsyncSMPP", or "Debug" with it).
void DebugLineIf(bool enabled, std::string_view source, std::string_view text);
void DebugLinef(const char* source, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "Packet Length is %u bytes", then one line per 16 octets (only with Debug).
void HexDump(std::string_view source, std::span<const uint8_t> octets);
// The 16-octet dump line (exposed for tests and other dumps).
std::string HexDumpLine(std::span<const uint8_t> octets);

// Closes the file; the next line opens (and rotates) it again.
void CloseDebugLog();

}  // namespace kel::core
