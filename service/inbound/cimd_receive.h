// The CIMD receive callbacks: what a CIMD SMSC delivers (deliver message,
// deliver status report), as libcdwire.so decoded it, on a connection's own
// link or on a link the SMSC opened to the receive listener (connection "").
//
// The extended callback carries the message flags, the SMSC id of the
// message a status report is about and extra parameters; the plain one has
// none of them and its message counts as an ordinary message (its arrival
// line is the short one). Both go the way of every library's message
// (library_receive.h): 1 when stored, 0 when not, and the library then
// refuses it so that the SMSC delivers it again.
//
// Runs on whichever thread is inside the library; any number at once.
#pragma once

#include <cstdint>

namespace kel::inbound {

int32_t CimdReceiveMessageCallback(const char* connection, const char* sender, const char* recip,
                                   int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                   int32_t binary);

int32_t CimdReceiveMessageCallbackEx(const char* connection, const char* sender, const char* recip,
                                     int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                     uint32_t msg_flags, int32_t binary, const char* msg_id,
                                     const char* extra_parms);

}  // namespace kel::inbound
