// The CIMD receive callbacks: what a CIMD SMSC delivers (deliver message,
// deliver status report), as libcdwire.so decoded it, on a connection's own
// link or on a link the SMSC opened to the receive listener (connection "").
//
// The extended callback carries the message flags, the SMSC id of the
// message a status report is about and extra parameters; the plain one has
// none of them and its message counts as an ordinary message. Each logs the
// arrival ("inbound message:  ..."), stores it (inbound_store.h) and, once
// stored, writes the inbound message log line and the "SMSIN" report (a
// status report still to be resolved is logged by the receipt thread). The
// result is 1 when the message was stored, 0 when not: the library then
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
