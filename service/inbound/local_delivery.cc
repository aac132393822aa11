/*
 * Writes a received message into a local user's queue. A user name that starts with the inbound
 * user becomes a new inbound-queue file, with the extension taken from the part after "::". Any
 * other user gets a request file in that user's account queue. LocalDeliveryContent builds the
 * file body, and WriteReceiptKind adds at most one receipt kind to it. DeliverToLocalUser writes
 * the file, counts inbound-queue files and writes the accounting and outbound log lines.
 */
#include "service/inbound/local_delivery.h"

#include <cstdio>

#include "platform/text.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/inbound/inbound_routing.h"
#include "service/queue/queue.h"

namespace kel::inbound {

namespace {

// The extension a "~SMSIN::ext" route asks for: letters and digits only, so
// the name cannot leave the queue or hide from its scanner.
std::string InboundExtension(std::string_view user) {
  // Example: "~SMSIN::a/b.1" keeps "ab1". Without "::", or when no letter or digit is left, the
  // default inbound extension is used.
  size_t at = user.find("::");
  if (at == std::string_view::npos) return std::string(queue::kInboundExt);
  std::string ext;
  for (char c : user.substr(at + 2))
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ext += c;
  return ext.empty() ? std::string(queue::kInboundExt) : ext;
}

// Absent fields produce no line at all rather than an empty one.
void OptionalLine(queue::MessageFileBuilder& b, std::string_view key, std::string_view value) {
  if (!value.empty()) b.Line(key, value);
}

void ReceiptLines(queue::MessageFileBuilder& b, const queue::SmsMessage& m) {
  uint32_t f = m.option_flags;
  b.Flag("ReplyRequested", f & queue::kFlagReplyRequested);
  b.Flag("ReceiptRequested", f & queue::kFlagReceiptRequested);
  b.Flag("NonDelReceiptRequested", f & queue::kFlagNonDelReceiptRequested);
  WriteReceiptKind(b, m);
}

}  // namespace

void WriteReceiptKind(queue::MessageFileBuilder& b, const queue::SmsMessage& m) {
  uint32_t f = m.option_flags;
  bool kind = true;
  // Only one kind is written, checked in this order: a flag word carrying both the in-transit and
  // the failed bits writes only ReceiptIntransit.
  if ((f & queue::kFlagReceiptIntransit) == queue::kFlagReceiptIntransit) {
    b.Flag("ReceiptIntransit", true);
  } else if ((f & queue::kFlagReceiptFailed) == queue::kFlagReceiptFailed) {
    b.Flag("ReceiptFailed", true);
  } else if ((f & queue::kFlagReceiptDelivered) == queue::kFlagReceiptDelivered) {
    b.Flag("ReceiptDelivered", true);
  } else {
    kind = false;
  }
  // The receipt message id is written only together with a kind, so a non-receipt never carries
  // one.
  if (kind && !m.receipt_message_id.empty()) b.Line("ReceiptMessageId", m.receipt_message_id);
}

std::string LocalDeliveryContent(const queue::SmsMessage& m, bool inbound_queue) {
  // The file kind follows the target: inbound-queue layout for the inbound queue, outbound layout
  // for an account queue.
  queue::MessageFileBuilder b(inbound_queue ? queue::MessageKind::kInbound
                                            : queue::MessageKind::kOutbound);
  OptionalLine(b, "Sender", m.sender);
  OptionalLine(b, "PhoneNumber", m.phone_number);
  b.Data(queue::DataThatFits(m.data, m.binary));
  OptionalLine(b, "UDH", m.udh);
  b.Hex8("pid", m.pid);
  b.Hex8("dcs", m.dcs);
  b.Line("Binary", m.binary ? "1" : "0");
  ReceiptLines(b, m);
  OptionalLine(b, "ServiceType", m.service_type);
  OptionalLine(b, "ModemName", m.modem_name);
  OptionalLine(b, "ReceivedSMSC", m.received_smsc);
  OptionalLine(b, "BillingInfo", m.billing_info);
  OptionalLine(b, "SMPPOptions", m.smpp_options);
  return b.Take();
}

void LogLocalDelivery(std::string_view user, std::string_view message_id,
                      std::string_view connection, std::string_view recipient,
                      std::string_view sender, const ContentView& content) {
  core::LogAccount(user, "SMSReceive", recipient, sender, message_id, "", content, sender);
  core::LogOutbound(message_id, connection, recipient, "OK -- LocalUser:" + std::string(user),
                    content, "", "", sender);
}

void LogReceiptQueued(std::string_view user, std::string_view receipt_id, std::string_view path) {
  core::DebugLinef("ProcessInboundSMS", "Receipt for message %s queued for %s: %s",
                   std::string(receipt_id).c_str(), std::string(user).c_str(),
                   std::string(path).c_str());
}

bool DeliverToLocalUser(const queue::SmsMessage& m, std::string_view user,
                        std::string_view file_name) {
  // A case-insensitive prefix test, so "~SMSIN::ext" also goes to the inbound queue.
  bool inbound_queue = StartsWithNoCase(user, kInboundUser);
  std::string content = LocalDeliveryContent(m, inbound_queue);
  Status error;
  std::string path = inbound_queue
                         ? queue::CreateMessageFile(queue::InboundQueueDirForNewFile(),
                                                    InboundExtension(user), content, &error)
                         : queue::CreateMessageFile(queue::AccountQueueDirForNewFile(user),
                                                    queue::kRequestExt, content, &error);
  // An empty path means the file was not created; the false result makes the scanner leave the
  // inbound file for the next scan.
  if (path.empty()) {
    core::DebugLinef("ProcessInboundSMS", "Error creating local user message file: %s",
                     error.message().c_str());
    return false;
  }
  // Only inbound-queue files raise the queue-size counter, which the scanner lowers again when it
  // finishes that file.
  if (inbound_queue) core::AddCounter(core::Counter::kSmsInQSize);
  if (!inbound_queue && IsReceipt(m)) LogReceiptQueued(user, m.receipt_message_id, path);
  // The inbound file name serves as the message id in both log lines.
  LogLocalDelivery(user, file_name, m.modem_name, m.phone_number, m.sender, m.content());
  return true;
}

std::optional<std::string> InboundHandOff::LocalUserFor(const queue::SmsMessage& message) {
  return LocalUserOf(message);
}

}  // namespace kel::inbound
