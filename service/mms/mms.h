// Inbound MMS: a notification that arrives as a WAP push is queued per
// connection, the notified message is fetched from the MMSC, and what it
// holds is written as MMS-IN files or handed to the connection's
// "MMSRouting" target.
//
//   wap_push.h         the pushed notification (and delivery and read
//                      reports) taken from the inbound message
//   mms_retrieval.h    ThreadProcessInboundMMS: fetching notified MMS
//     mms_queue_file.h   the waiting notification and its retry state
//     mms_files.h        ParseInboundMMS: header file and part files
//     mms_routing.h      the MMSRouting target of a connection
//     mms_pdu.h, mms_header_text.h, mms_body.h   reading MMS PDUs
//
// The inbound threads (service/inbound) call in here; nothing here calls
// back into them.
#pragma once

#include "service/mms/mms_retrieval.h"
#include "service/mms/wap_push.h"
