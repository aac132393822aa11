// What a GSM modem receives, on its way into the inbound message store
// (the same receive callback every connection kind stores through).
//
// SMS-DELIVER: sender, the modem's own number as recipient, PID, DCS, the
// header and body as decoded (modem_pdu.h), and "ReceivedSMSC=" with the
// service centre. A PDU too short for its own fields is kept whole: its hex
// as a binary message with DCS 4, so nothing received is thrown away.
//
// SMS-STATUS-REPORT: the submitted message is found by the reference the
// modem gave at "+CMGS:" ("%02X-" + the last 8 characters of the recipient,
// recorded by the send with SMSCMessageIdAdd). A temporary status (32-63)
// is logged and dropped; the others become a receipt (flags 0x0C delivered,
// 0x24 failed) with the gateway's message id, "RouteToLocalUser=" with the
// submitting account, and the text
//   "id:%s sub:001 dlvrd:%03d submit date:%s done date:%s stat:%s err:%03X"
// (or, with "OldModemReceiptFormat", "Report: ... Status: %02X (text)").
//
// Every Store* returns true when the message is stored or deliberately
// dropped, false when the store refused it: the caller then leaves it in
// the modem (or unacknowledged) to be read again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/connections/modem_pdu.h"

namespace kel::connections {

struct ModemReceiver {
  std::string connection;
  std::string own_number;  // "PhoneNumber" up to the first comma
  bool old_receipt_format = false;
  DecodeOptions decode;
};

bool StoreModemPdu(const ModemReceiver& receiver, std::string_view hex);
bool StoreModemText(const ModemReceiver& receiver, std::string_view sender, std::string_view text);

// The key a status report is matched by.
std::string ReportKey(uint8_t reference, std::string_view recipient);

enum class ReportKind { kDelivered, kTemporary, kFailed };
struct ReportStatus {
  const char* text;
  ReportKind kind;
};
ReportStatus StatusOf(uint8_t status);

}  // namespace kel::connections
