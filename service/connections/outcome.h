// The end of a send attempt, the same for every connection kind.
//
// Success: the file is removed first (so that a crash after this point can
// not send the message twice), then the connection's daily counter and
// SMSSENT go up, the outbound queue size down (not for "MMSQ__"
// sub-queues), the outbound log gets "OK -- <connection>" with the SMSC's
// message id, and the accounting application hears "SMSOut".
//
// Failure: the decision of failure_policy.h. A retry rewrites the file with
// a fresh [ErrorDetail] (RetryCount + 1, LastRetryTime, LastErrorInfo "text
// -- connection"), counts SMSRETRY at the first retry and logs "Retry
// Pending - text -- connection". A permanent failure logs "text --
// connection", raises the warning event "SMS message could not be sent to
// %s, %s", writes the failure receipt when one was requested, copies the
// file (cut before any [ErrorDetail]) to its ".ERR" name, removes it, counts
// SMSFAILED and lowers the queue size. Both report "SMSOut" to accounting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/connections/connection_state.h"
#include "service/connections/failure_policy.h"
#include "service/connections/queue_scan.h"

namespace kel::connections {

struct SendFailure {
  int32_t code = 0;
  std::string error_text;        // "" is written as "ERROR"
  bool no_smsc = false;          // no connection can carry the message: permanent
  bool force_permanent = false;  // fails for good whatever the decision says
};

// `sender` is the address that was submitted; `smsc_id` the SMSC's id.
void RecordSuccess(ConnectionState& state, QueuedMessage* m, std::string_view sender,
                   std::string_view smsc_id);

// True when the failure was permanent (the file is gone).
bool RecordFailure(ConnectionState& state, QueuedMessage* m, core::ConnectionKind kind,
                   const SendFailure& failure);

// Counts and logs a file as sent without touching the file itself (the
// other segments of a message that went out in one piece).
void CountAsSent(ConnectionState& state, const QueuedMessage& m, std::string_view sender,
                 std::string_view smsc_id);

}  // namespace kel::connections
