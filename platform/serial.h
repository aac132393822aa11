// Serial devices for GSM modems: a tty opened in raw mode (no echo, no line
// editing, no translation of CR or LF, 8 data bits, no parity, one stop
// bit, modem control lines ignored), its line speed, and plain reads and
// writes with waits, which work the same on a connected socket.
//
// Failures come back as values with the errno; nothing is logged here.
// Descriptors are close-on-exec and non-blocking; the caller owns them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fd.h"

namespace kel::serial {

struct [[nodiscard]] OpenResult {
  UniqueFd fd;
  int error = 0;
  bool busy = false;  // another process holds the device exclusively
};
// Opens `path` read/write in raw mode and takes it exclusively (a second
// open of the same device by another program is refused while we hold it).
OpenResult OpenRaw(const std::string& path);

// Gives up the exclusive hold before the descriptor is closed (a terminal
// kept open elsewhere would otherwise stay refused to the next opener).
void ReleaseExclusive(int fd);

// Sets input and output speed; false for a speed the system does not know
// or a device that refuses it.
bool SetSpeed(int fd, uint32_t bits_per_second);

// Drops what is pending in both directions.
void DiscardPending(int fd);

struct [[nodiscard]] IoResult {
  ssize_t bytes = 0;  // -1 on failure; 0 from ReadWait: nothing in time
  int error = 0;
  bool closed = false;  // the other side went away (hang-up or end of file)
};
// Waits up to timeout_ms for input, then reads what is there.
IoResult ReadWait(int fd, void* buffer, size_t size, int timeout_ms);
// Waits up to timeout_ms until the device takes data, then writes what it
// takes of `size` bytes (never raises SIGPIPE on a socket).
IoResult WriteWait(int fd, const void* data, size_t size, int timeout_ms);

}  // namespace kel::serial
