// Inbound messages on their way from the protocol libraries to the inbound
// queue: the receive side of the connections and the store that writes
// what arrives as a file, the delivery-receipt thread that maps an SMSC's
// message id back to the gateway's, and the failure receipts the connection
// engine asks for when a message fails for good.
//
//   extra_items.h      the "; "-separated items that travel with a message
//   inbound_store.h    received message -> ".in" / ".rec" / ".rct" file,
//                      a local user's ".req", or a re-queued ".req"
//   inbound_log.h      the log line and "SMSIN" report of a stored message
//   library_receive.h  the receive side: what becomes of what any
//                      connection receives
//   receipt_thread.h   ThreadProcessInboundReceipts over "*.RCT"
//   failure_receipt.h  the receipt a submitter gets for a rejected message
//   inbound_thread.h   ThreadProcessInboundSMS over "*.IN" / "*.REC":
//     inbound_routing.h  which local user a message belongs to
//     local_delivery.h   the copy in that user's queue
//     recombine.h        segments of long messages parked and joined
//     (an MMS notification pushed over WAP goes to service/mms/mms.h)
//     two_way_commands.h the configured commands and their choice
//     command_runner.h   programs, URLs and e-mails run for a message
//     reply_builder.h    the reply files of a command
//
// Files are the only output: everything here is safe to call from any
// number of threads at once. Nothing is reported as stored that was not
// written in full (queue_files.h publishes files complete).
#pragma once

#include "service/inbound/extra_items.h"
#include "service/inbound/failure_receipt.h"
#include "service/inbound/inbound_store.h"
#include "service/inbound/inbound_thread.h"
#include "service/inbound/library_receive.h"
#include "service/inbound/local_delivery.h"
#include "service/inbound/receipt_thread.h"
#include "service/inbound/reply_builder.h"
#include "service/mms/mms.h"
