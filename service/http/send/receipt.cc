/*
 * Looks up stored submissions in the message-id store and formats delivery receipts:
 * LookUpSubmission reads back what was stored for a receipt id, and ReceiptText builds the receipt
 * text from a kind and the two times.
 */
#include "service/http/send/receipt.h"

#include <cstdio>

namespace kel::http {

std::optional<StoredSubmission> LookUpSubmission(std::string_view receipt_id) {
  char gateway_id[US_ID_SIZE] = "", account[US_ID_SIZE] = "", sender[US_ID_SIZE] = "",
       recipient[US_ID_SIZE] = "";
  StoredSubmission s;
  // Copied so the store gets a NUL-terminated id; on a miss nullopt comes back and no field is
  // set.
  std::string key(receipt_id);
  if (!SMSCMessageIdGet2("HTTP", key.c_str(), gateway_id, account, sender, recipient,
                         &s.submit_time))
    return std::nullopt;
  s.message_id = gateway_id;
  s.local_user = account;
  s.sender = sender;
  s.recipient = recipient;
  return s;
}

std::string ReceiptText(std::string_view message_id, ReceiptKind kind, const SMSDateTime& t,
                        const LocalTime& d) {
  const char* stat = kind == ReceiptKind::kDelivered   ? "DELIVRD"
                     : kind == ReceiptKind::kIntransit ? "ENROUTE"
                                                       : "REJECTD";
  // err is printed in hexadecimal, so a failure shows as err:3E7 and the other kinds as err:000;
  // dlvrd is 001 only for a delivered message, and each submit field is taken modulo 100, so a
  // four-digit year keeps its last two digits.
  unsigned err = kind == ReceiptKind::kFailed ? 999 : 0;
  std::string id = message_id.empty() ? "unknown" : std::string(message_id);
  char text[512];
  snprintf(text, sizeof text,
           "id:%s sub:001 dlvrd:%03d submit date:%02d%02d%02d%02d%02d done "
           "date:%02d%02d%02d%02d%02d stat:%s err:%03X",
           id.c_str(), kind == ReceiptKind::kDelivered ? 1 : 0, t.wYear % 100, t.wMonth % 100,
           t.wDay % 100, t.wHour % 100, t.wMinute % 100, d.year % 100, d.month, d.day, d.hour,
           d.minute, stat, err);
  return text;
}

}  // namespace kel::http
