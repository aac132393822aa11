// Inbound WAP push on port 2948 carrying an MMS notification: the push is
// checked (WSP push PDU, content type "application/vnd.wap.mms-message",
// message type m-notification-ind, a text content location), a
// notification already seen for the same connection is dropped, and a new
// one is written to the MMS side's waiting folder, MMSINQ/<connection>/
// under the private data directory, as an eight-hex-digit ".Q" file:
//
//   [MMSINQ]
//   To=<recipient>/TYPE=PLMN      (when the message has a recipient)
//   ModemName=<connection>        (when known)
//   Notification=<the MMS PDU in hex>
//   ContentLocation=<location>
//
// and recorded in the user store's notification records, and the
// connection's retrieval thread (mms_retrieval.h) is started when none runs.
// Delivery reports (m-delivery-ind) and read reports (m-read-orig-ind) are
// handed to the connection's "MMSRouting" target (mms_routing.h) or
// written as MMS-IN files (mms_files.h). With the shared SQL store their
// Message-ID is first translated through the MMS id store (so a report for
// a message another gateway of the group sent is matched here): rewritten to
// the gateway's id, and delivered to the VASP that sent the message when
// that VASP is set up on this node. Anything else (other content
// types, other message types, broken PDUs) is not accepted, and the caller
// treats the message as ordinary text. Logs under
// "ThreadProcessInboundSMS". Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "service/queue/message_file.h"

namespace kel::inbound {

inline constexpr uint16_t kWapPushPort = 2948;

// True when the push was taken (queued, or a duplicate dropped).
bool HandleWapPush(const queue::SmsMessage& message);

// The waiting folder of a connection.
std::string MmsWaitingDir(std::string_view connection);

// What starts the retrieval of a waiting folder after a notification was
// queued there (the service sets StartMmsRetrieval at start-up; unset, the
// file waits for the retrieval thread that main starts). Set before any
// inbound thread runs.
using MmsRetrievalStarter = void (*)(const std::string& dir);
void SetMmsRetrievalStarter(MmsRetrievalStarter starter);

}  // namespace kel::inbound
