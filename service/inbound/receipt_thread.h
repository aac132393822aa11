// Delivery receipt resolution: ThreadProcessInboundReceipts and the steps it
// takes for one receipt file ("*.RCT" in the inbound queue).
//
// A receipt file holds the SMSC's id of the message it reports on
// ("ReceiptMessageId") and the connection it came in on ("ModemName"). The
// message-id store maps that pair to the gateway's id and the submitted
// message's local user, sender and recipient. Resolved, the receipt carries
// the gateway's id (also in place of the id after "id:" in its text) and is
// addressed to the submitter: when the submitter was a local user it goes to
// that account's queue (as when the receiving library resolves it on
// arrival, whatever the inbound routing says), otherwise it is handed on to
// the inbound queue as a status report (".rec") for inbound processing.
// Unknown, it is retried 1, 2 and 3 minutes after each attempt
// ("[ErrorDetail]" RetryCount / LastRetryTime) and then handed on with the
// SMSC's id, with a log line saying so. A receipt can overtake the recording
// of its submission (an SMSC may send it before its submit_sm_resp): until
// its first retry is due it is looked up again every round, without using up
// an attempt, so it reaches its submitter as soon as the record is there.
// While a shared id store (core/shared_store.h) is
// unavailable a receipt it could resolve is left untouched - neither handed
// on unresolved nor charged an attempt - and tried again next round.
//
// A receipt is handed on before its file is removed: a crash in between
// hands it on twice, never loses it.
#pragma once

#include <string>
#include <string_view>

namespace kel::inbound {

enum class ReceiptOutcome {
  kNotDue,    // its retry time has not come
  kRetry,     // unknown id, scheduled for a later attempt
  kHandedOn,  // delivered to its submitter or written to the inbound queue
              // (resolved or not), file removed
  kSkipped,   // busy, gone or unreadable this round
  kWaiting,   // the shared id store is unavailable: left as it is
};

// One receipt file.
ReceiptOutcome ProcessReceiptFile(const std::string& path);

// One pass over the receipt files of the inbound queue; returns how many
// were handed on.
size_t ProcessReceiptRound();

// Loops until the stop flag, one round a second.
void ThreadProcessInboundReceipts();

// The text edits of a resolved receipt (exposed for tests): `key`'s line
// set to `value` (added when absent, before an [ErrorDetail] section), and
// the id after a leading "id:" of the Data line replaced.
std::string SetMessageKey(std::string_view text, std::string_view key, std::string_view value);
std::string ReplaceReceiptTextId(std::string_view data, std::string_view id);

}  // namespace kel::inbound
