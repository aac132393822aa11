// What a protocol library's receive callback does with a received message,
// the same for every library: log its arrival, store it (inbound_store.h),
// and only once it is stored write it to the inbound message log and report
// "SMSIN" (unless its receipt id is still to be resolved,
// "ResolveReceiptID=Yes": the receipt thread logs it then).
//
// The result is 1 when the message was stored and 0 when not; the library
// then refuses it so that the SMSC delivers it again. Any number of threads
// may call at once.
#pragma once

#include <cstdint>

namespace kel::inbound {

struct ReceiveSource {
  const char* name;  // the debug log's source: the callback's name
  bool always_log;   // log the arrival even when "Debug" is off
  // The arrival line without recipient, flags and extra parameters (a
  // callback that carries none of them).
  bool short_line = false;
};

struct LibraryMessage {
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

int32_t ReceiveFromLibrary(const ReceiveSource& source, const LibraryMessage& message);

}  // namespace kel::inbound
