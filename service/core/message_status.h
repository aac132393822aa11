// The state of each message an application submitted, as the gateway knows
// it, and the listeners told of every change (delivery callbacks, report
// URLs). The records themselves live in the message-id store; this header is
// the shape that the send path, the receipt path and the listeners share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kel::core {

enum class MessageState {
  kQueued,         // accepted by the gateway, waiting in a queue
  kSent,           // the SMSC accepted it
  kDelivered,      // a receipt says it reached the phone
  kUndeliverable,  // a receipt says it cannot reach the phone
  kExpired,        // a receipt says its validity ran out
  kRejected,       // the SMSC refused it
  kFailed,         // the gateway gave up on it
};

// "queued", "sent", "delivered", "undeliverable", "expired", "rejected",
// "failed".
std::string_view MessageStateName(MessageState state);
// The state with that name; false for an unknown name.
bool MessageStateFromName(std::string_view name, MessageState* state);
// Delivered, undeliverable, expired, rejected and failed end a message.
bool IsFinalState(MessageState state);

// Report types of a change, as the bits of a report mask: 1 delivered to the
// phone, 2 not delivered to the phone, 4 queued on the SMSC, 8 accepted by
// the SMSC, 16 rejected by the SMSC.
enum ReportType : int {
  kReportDelivered = 1,
  kReportNotDelivered = 2,
  kReportQueuedOnSmsc = 4,
  kReportAccepted = 8,
  kReportRejected = 16,
};

struct MessageStatus {
  std::string id;       // the gateway's message id
  std::string account;  // the submitting account; "" when anonymous
  std::string recipient;
  std::string sender;
  MessageState state = MessageState::kQueued;
  int64_t submitted_at = 0;  // Unix seconds; 0 while it has not happened
  int64_t sent_at = 0;
  int64_t done_at = 0;
  std::string smsc_message_id;
  std::string connection;   // the connection that sent it
  std::string error;        // the last error, "" when none
  std::string reference;    // the application's own reference
  std::string receipt_url;  // JSON POST when a final state is reached
  std::string report_url;   // GET for each report type in report_mask
  int report_mask = 0;
  // Where its queue files are, when this node keeps that with the record
  // (RecordMessageFiles): one path below the queue root per line.
  std::string files;
};

// Told of every change of a record after it is stored, on the thread that
// stores status records (never on a send path): the record as it now
// stands, the report type of the change (0 when it has none) and the SMSC's
// answer or receipt text.
using StatusListener =
    std::function<void(const MessageStatus& now, int report_type, std::string_view answer)>;

// Listeners are added before the service threads start and stay for the
// life of the process.
void AddStatusListener(StatusListener listener);
void NotifyStatusListeners(const MessageStatus& now, int report_type, std::string_view answer);

}  // namespace kel::core
