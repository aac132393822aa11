// Debug lines of the client and server session code: socket-tagged lines
// and packet dumps (written to SMPPDEBUG.LOG only in debug mode), and a
// printf-style formatter for the texts that carry numbers.
#pragma once

#include <string>
#include <string_view>

#include "pdulink/debug_log.h"

namespace kel::smpp {

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline void SessionLog(int socket, std::string_view routine, std::string_view text) {
  GlobalDebugLog().WriteForSocket(socket, routine, text);
}

inline void SessionDump(PacketDirection direction, int socket, std::string_view pdu) {
  GlobalDebugLog().DumpPacket(direction, socket, pdu);
}

}  // namespace kel::smpp
