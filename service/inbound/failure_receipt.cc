/*
 * Builds and queues the inbound file that tells a submitter its message was rejected. The receipt
 * text is assembled first, then the file lines around it, and the counters rise only once the file
 * exists.
 */
#include "service/inbound/failure_receipt.h"

#include <cstdio>

#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/queue/queue.h"

namespace kel::inbound {

namespace {

constexpr size_t kReasonChars = 19;

std::string DateField(const LocalTime& t) {
  char text[16];
  // Ten digits: a two-digit year, then month, day, hour and minute.
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour,
                t.minute);
  return text;
}

}  // namespace

std::string FailureReceiptContent(const connections::FailureReceipt& r, const LocalTime& now) {
  char err[8];
  // Only the low 12 bits are kept, zero-padded to three digits: 0x5 gives "005", and 0x1234 gives
  // "234".
  std::snprintf(err, sizeof err, "%03X", static_cast<unsigned>(r.error_code) & 0xFFFu);
  std::string data = "id:" + std::string(r.message_id) +
                     " sub:001 dlvrd:000 submit date:" + DateField(ToLocal(r.created)) +
                     " done date:" + DateField(now) + " stat:REJECTD err:" + err +
                     " text:" + std::string(r.reason.substr(0, kReasonChars));
  queue::MessageFileBuilder b(queue::MessageKind::kInbound);
  if (!r.connection.empty()) b.Line("ModemName", r.connection);
  if (!r.local_user.empty()) b.Line("RouteToLocalUser", r.local_user);
  // Sender and recipient swap, so the receipt goes back to whoever sent the message.
  b.Line("Sender", r.recipient);
  b.Line("PhoneNumber", r.sender);
  b.Data(data);
  b.Line("Binary", "0");
  b.Flag("ReceiptFailed", true);
  b.Line("ReceiptMessageId", r.message_id);
  return b.Take();
}

bool WriteFailureReceipt(const connections::FailureReceipt& receipt) {
  Status error;
  std::string path =
      queue::CreateMessageFile(queue::InboundQueueDirForNewFile(), queue::kInboundExt,
                               FailureReceiptContent(receipt, LocalNow()), &error);
  // On failure nothing is counted, and the caller learns only false.
  if (path.empty()) {
    core::DebugLinef("WriteFailureReceipt", "Error creating inbound message file: %s",
                     error.message().c_str());
    return false;
  }
  core::AddCounter(core::Counter::kSmsInQSize);
  core::AddCounter(core::Counter::kSmsReceived);
  return true;
}

}  // namespace kel::inbound
