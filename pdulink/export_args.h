// Argument marshalling shared by the C entry points: C strings (which may be
// null) as views, and the submit arguments common to the synchronous and the
// windowed submit.
#pragma once

#include <string_view>

#include "pdulink/pdulink.h"
#include "pdulink/submit.h"

namespace kel::smpp {

inline std::string_view Text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

inline SubmitCall MakeSubmitCall(SMPPSocket socket, SMPPTlsSession tls, const char* section,
                                 const char* sender, const char* recipient, int32_t pid,
                                 int32_t dcs, const char* udh, char* data, SMPPMessageFlags flags,
                                 int32_t binary, const char* extra_parms) {
  SubmitCall call;
  call.socket = socket;
  call.tls = tls;
  call.section = Text(section);
  call.sender = Text(sender);
  call.recipient = Text(recipient);
  call.content = ContentView(binary != 0, static_cast<uint8_t>(pid), static_cast<uint8_t>(dcs),
                             Text(udh), Text(data));
  call.data = data;
  call.flags = flags;
  call.extra_parms = Text(extra_parms);
  return call;
}

}  // namespace kel::smpp
