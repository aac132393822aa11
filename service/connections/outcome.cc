/*
 * Implements the end of a send attempt for every connection kind. RecordSuccess completes the
 * claimed file and then hands over to CountAsSent, which updates the counters, writes the outbound
 * log, records the sent status and marks the connection's last submit tick. RecordFailure builds
 * FailureFacts and adds the no_smsc and force_permanent overrides to choose between a retry
 * rewrite and a permanent failure. Both outcomes go through LogOutcome, so each one writes an
 * outbound log line and, when accounting is configured, an "SMSOut" notification.
 */
#include "service/connections/outcome.h"

#include "service/connections/hooks.h"
#include "service/core/accounting.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/metrics.h"
#include "service/core/status_records.h"
#include "service/queue/queue_claim.h"
#include "service/queue/queue_walk.h"
#include "service/queue/retry.h"

namespace kel::connections {
namespace {

// A receipt counts as requested when either the delivery or the non-delivery flag is set.
constexpr uint32_t kReceiptFlags =
    queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested;

// "SMSOut" for the accounting application; the status text is split at its
// first " -- " into status and connection.
void NotifyOutbound(const QueuedMessage& m, std::string_view sender, std::string_view smsc_id,
                    std::string_view status) {
  core::Accounting& accounting = core::AccountingCalls();
  // Returns before building the event, so nothing is built when accounting is off.
  if (!accounting.configured()) return;
  const queue::SmsMessage& msg = m.message;
  std::string local_id = m.LocalId();
  core::AccountingEvent e;
  e.type = core::kAccountingSmsOut;
  e.account = msg.submit_user;
  e.recipient = msg.phone_number;
  e.message_id = local_id;
  e.sender = sender;
  e.content = msg.content();
  e.receipt_requested = (msg.option_flags & kReceiptFlags) != 0;
  e.smsc_message_id = smsc_id;
  // "OK -- Modem1" splits into status "OK" and smsc_name "Modem1". A text without " -- " becomes
  // the whole status (substr up to npos), and smsc_name is left unset.
  size_t split = status.find(" -- ");
  e.status = status.substr(0, split);
  if (split != std::string_view::npos) e.smsc_name = status.substr(split + 4);
  accounting.Notify(e, nullptr);
}

void LowerQueueSize(const QueuedMessage& m) {
  // MMS sub-queue files are never taken off the SMS queue size counter, which matches the check in
  // the scan's local delivery path.
  if (!queue::IsMmsSubQueue(m.subqueue)) core::SubtractCounter(core::Counter::kSmsQSize);
}

void LogOutcome(const QueuedMessage& m, std::string_view status, std::string_view sender,
                std::string_view smsc_id) {
  const queue::SmsMessage& msg = m.message;
  core::LogOutbound(m.name, msg.submitted_by, msg.phone_number, status, msg.content(),
                    msg.submit_user, smsc_id, sender);
  NotifyOutbound(m, sender, smsc_id, status);
}

}  // namespace

void CountAsSent(ConnectionState& state, const QueuedMessage& m, std::string_view sender,
                 std::string_view smsc_id) {
  core::AddForConnection(state.name);
  core::AddCounter(core::Counter::kSmsSent);
  core::CountConnectionEvent(state.name, core::ConnectionEvent::kSent);
  LowerQueueSize(m);
  // The " -- " separator lets NotifyOutbound split this text back into "OK" and the connection
  // name.
  LogOutcome(m, "OK -- " + state.name, sender, smsc_id);
  core::RecordSent(m.LocalId(), state.name, smsc_id);
  state.last_submit_tick = TickMs();
}

void RecordSuccess(ConnectionState& state, QueuedMessage* m, std::string_view sender,
                   std::string_view smsc_id) {
  // The file is completed before anything is counted. A failed Complete is only logged, and the
  // message is still counted as sent.
  Status done = m->file.Complete();
  if (!done.ok()) core::DebugLine("ThreadProcessModem", done.message());
  CountAsSent(state, *m, sender, smsc_id);
}

bool RecordFailure(ConnectionState& state, QueuedMessage* m, core::ConnectionKind kind,
                   const SendFailure& failure) {
  const queue::SmsMessage& msg = m->message;
  if (!failure.error_text.empty())
    core::DebugLine("ThreadProcessModem", "Error:  " + failure.error_text);
  // An empty error text becomes "ERROR" in the log line, the retry note and the failure receipt
  // alike.
  std::string text = failure.error_text.empty() ? "ERROR" : failure.error_text;

  FailureFacts facts;
  facts.kind = kind;
  facts.code = failure.code;
  facts.retry_count = msg.retry_count;
  facts.max_attempts = state.max_attempts;
  facts.expired = queue::MessageExpired(m->path);
  facts.rejected = IsRejectCode(kind, RejectListFor(kind), failure.code);
  // no_smsc or force_permanent makes the failure permanent whatever FailsPermanently decides.
  bool permanent = failure.no_smsc || failure.force_permanent || FailsPermanently(facts);

  if (!permanent) {
    // SMSRETRY goes up only on a message's first retry (retry_count 0). Later retries raise only
    // the per-connection retried event.
    if (msg.retry_count == 0) core::AddCounter(core::Counter::kSmsRetry);
    core::CountConnectionEvent(state.name, core::ConnectionEvent::kRetried);
    // The note carries the next count: a message at retry_count 2 is rewritten with 3.
    Status st =
        queue::RecordRetry(&m->file, queue::RetryNote{msg.retry_count + 1, text, state.name, true});
    if (!st.ok()) core::DebugLine("ThreadProcessModem", st.message());
    LogOutcome(*m, "Retry Pending - " + text + " -- " + state.name, msg.sender, "");
    core::RecordSendFailure(m->LocalId(), state.name, text, core::SendEnd::kRetrying);
    // false means the file stays in the queue, rewritten, for a later pass.
    return false;
  }

  LogOutcome(*m, text + " -- " + state.name, msg.sender, "");
  // An error code (or an HTTP SMSC's failure answer) is the SMSC's own
  // refusal; otherwise the gateway gave up.
  bool smsc_refused =
      !failure.no_smsc &&
      (failure.code > 0 || (failure.force_permanent && (kind == core::ConnectionKind::kHttp ||
                                                        kind == core::ConnectionKind::kSdkLink)));
  core::RecordSendFailure(m->LocalId(), state.name, text,
                          smsc_refused ? core::SendEnd::kRejected : core::SendEnd::kFailed);
  core::ReportEvent(EventType::kWarning,
                    "SMS message could not be sent to " + msg.phone_number + ", " + text);
  if (msg.option_flags & kReceiptFlags) {
    int64_t created = 0;
    (void)queue::MessageCreatedTime(m->path, &created);
    std::string id = m->LocalId();
    FailureReceipt receipt;
    receipt.file_path = m->path;
    receipt.message_id = id;
    receipt.created = created;
    receipt.connection = state.name;
    receipt.local_user = msg.submit_user;
    receipt.recipient = msg.phone_number;
    receipt.sender = msg.sender;
    receipt.error_code = FailureReceiptCode(kind, failure.code, failure.no_smsc);
    receipt.reason = text;
    HandOff().WriteFailureReceipt(receipt);
  }
  // Runs after the receipt is written, which is built from m->path.
  Status st = queue::FailPermanently(&m->file);
  if (!st.ok()) core::DebugLine("ThreadProcessModem", st.message());
  core::AddCounter(core::Counter::kSmsFailed);
  core::CountConnectionEvent(state.name, core::ConnectionEvent::kFailed);
  LowerQueueSize(*m);
  return true;
}

}  // namespace kel::connections
