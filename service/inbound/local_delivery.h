// Local delivery: a message for an account of this gateway is written to
// that account's queue as an outbound message ("[SMS]", extension "req"),
// where the account's SMPP session or inbox picks it up; for "~SMSIN" it is
// written to the inbound queue ("[SMS-IN]", extension "in", or the
// extension after "~SMSIN::") for the inbound processing. The inbound
// threads use it for routed inbound messages, the connection engine for
// outbound messages addressed to a local user.
//
// The file carries the message's addressing, content, request and receipt
// flags, service type, receiving connection, SMSC, billing and SMPP options
// (each when present). A delivery logs "OK -- LocalUser:<user>" to the
// outbound log and the "SMSReceive" line to the account's log. Returns
// false when the file could not be written (the caller keeps the message).
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "charset/message_content.h"
#include "service/inbound/failure_receipt.h"
#include "service/queue/message_file.h"

namespace kel::inbound {

// The receipt kind of a message ("ReceiptIntransit", "ReceiptFailed" or
// "ReceiptDelivered" = Yes) with its "ReceiptMessageId", when it is one.
void WriteReceiptKind(queue::MessageFileBuilder& b, const queue::SmsMessage& message);

// The content of the delivered file (pure).
std::string LocalDeliveryContent(const queue::SmsMessage& message, bool inbound_queue);

bool DeliverToLocalUser(const queue::SmsMessage& message, std::string_view user,
                        std::string_view file_name);

// The debug line of a receipt of message `receipt_id` written into `user`'s
// queue as `path`, for the session that is to deliver it.
void LogReceiptQueued(std::string_view user, std::string_view receipt_id, std::string_view path);

// The log lines of a delivery to `user`.
void LogLocalDelivery(std::string_view user, std::string_view message_id,
                      std::string_view connection, std::string_view recipient,
                      std::string_view sender, const ContentView& content);

// The connection engine's hand-off: local users and failure receipts.
class InboundHandOff : public FailureReceiptHandOff {
 public:
  std::optional<std::string> LocalUserFor(const queue::SmsMessage& message) override;
  bool DeliverLocally(const queue::SmsMessage& message, std::string_view user,
                      std::string_view file_name) override {
    return DeliverToLocalUser(message, user, file_name);
  }
};

}  // namespace kel::inbound
