// The one place every connection kind hands what it receives: a message or
// receipt, in the same neutral form whatever the protocol. Each protocol
// library brings its own callback type; the adapter beside its driver turns
// that callback into an Arrival and passes it to Receivers().Receive()
// (hooks.h), so the receive side never sees a protocol type.
//
// Receive() returns 1 when the arrival was stored and 0 when not; the library
// then refuses it so that the SMSC delivers it again. Any number of threads
// may call at once.
#pragma once

#include <cstdint>

namespace kel::connections {

// Where an arrival came from, for its arrival line in the debug log.
struct ReceiveSource {
  const char* name;  // the debug log's source: the library callback's name
  bool always_log;   // log the arrival even when "Debug" is off
  // The arrival line without recipient, flags and extra parameters (a
  // callback that carries none of them).
  bool short_line = false;
};

// A received message or receipt as the library decoded it. Null texts are
// empty.
struct Arrival {
  const char* connection;
  const char* sender;
  const char* recipient;
  int32_t pid;
  int32_t dcs;
  const char* udh;
  const char* data;
  uint32_t flags;
  int32_t binary;
  const char* msg_id;
  const char* extra_parms;
};

}  // namespace kel::connections
