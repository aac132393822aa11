// The SMPP client receive callback: what an SMSC delivers on a connection's
// session (deliver_sm, data_sm), as the library decoded it.
//
// The message is stored first (inbound_store.h); only a stored message is
// written to the inbound message log and reported to the accounting
// application ("SMSIN"), and only a stored message is acknowledged: the
// result is 1 when it was stored, 0 when not, and the library then refuses
// the PDU with a temporary error so the SMSC delivers it again. A receipt
// whose id is still to be resolved ("ResolveReceiptID=Yes") is logged by
// the receipt thread once it is resolved, not here.
//
// Runs on whichever thread is inside the library; any number at once.
#pragma once

#include <cstdint>

#include "pdulink/pdulink.h"

namespace kel::inbound {

int32_t SmppReceiveMessageCallback(const char* connection, const char* sender, const char* recip,
                                   int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                   SMPPMessageFlags msg_flags, int32_t binary, const char* msg_id,
                                   const char* extra_parms);

}  // namespace kel::inbound
