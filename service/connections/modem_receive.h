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
// In text mode a status report comes as fields instead of a PDU, after
// "+CDS:" or after the index and status of a "+CMGL:" entry:
//   <fo>,<mr>,[<ra>],[<tora>],<scts>,<dt>,<st>
// with the times as "yy/MM/dd,hh:mm:ss+zz" (zone in quarter hours). It is
// matched and stored exactly as the PDU form.
//
// Every Store* returns true when the message is stored or deliberately
// dropped, false when the store refused it: the caller then leaves it in
// the modem (or unacknowledged) to be read again.
#pragma once

#include <cstdint>
#include <optional>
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
// A text-mode status report's fields; one that cannot be read is logged
// and dropped (true: reading it again would not help).
bool StoreModemTextReport(const ModemReceiver& receiver, std::string_view fields);

// A status report, from either form.
struct StatusReport {
  uint8_t reference = 0;
  std::string recipient;
  std::string smsc;  // PDU form only
  PduTime submitted;
  PduTime reported;
  uint8_t status = 0;
};
// The text-mode fields as a report; nullopt when they are not one.
std::optional<StatusReport> ParseTextStatusReport(std::string_view fields);
// The fields of a text-mode "+CMGL:" header (after "+CMGL:") that lists a
// status report, without the index and status; nullopt for a message entry.
std::optional<std::string_view> TextListedReport(std::string_view after_cmgl);

// The key a status report is matched by.
std::string ReportKey(uint8_t reference, std::string_view recipient);

enum class ReportKind { kDelivered, kTemporary, kFailed };
struct ReportStatus {
  const char* text;
  ReportKind kind;
};
ReportStatus StatusOf(uint8_t status);

}  // namespace kel::connections
