/*
 * Turns what the modem hands over into entries in the inbound message store: decoded PDUs,
 * text-mode status reports and text-mode messages. StoreModemPdu decodes hex with
 * DecodeReceivedPdu and branches on its type. Status reports from either mode go through
 * StoreReport, which logs a readable line, drops temporary errors, looks up the original
 * submission and stores a delivery receipt. Every store goes through StoreReceived, which fails
 * when no receive side is installed. A true result lets the poll delete the message from the
 * modem; false keeps it there.
 */
#include "service/connections/modem_receive.h"

#include <array>
#include <cstdio>
#include <vector>

#include "platform/text.h"
#include "service/connections/hooks.h"
#include "service/core/log.h"
#include "userstore/userstore.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
// Flags stored with a receipt, one value for delivered and one for failed; plain messages are
// stored with 0.
constexpr uint32_t kFlagsDelivered = 0x0C;
constexpr uint32_t kFlagsFailed = 0x24;
// Longest report line logged; a longer one is cut and closed with ')'.
constexpr size_t kMaxReportText = 160;

// An inclusive range of status values with its text and kind; StatusOf takes the first matching
// row.
struct StatusRow {
  uint8_t first, last;
  ReportStatus status;
};
// The 38 to 63 row is the only one spanning several values; values in no row fall to a failed
// default in StatusOf.
constexpr std::array<StatusRow, 25> kStatusTable{{
    {0, 0, {"(Delivered)", ReportKind::kDelivered}},
    {1, 1, {"(Forwarded: Delivery unconfirmed)", ReportKind::kDelivered}},
    {2, 2, {"(Forwarded: Message replaced)", ReportKind::kDelivered}},
    {32, 32, {"(Temp Error: Network Congestion)", ReportKind::kTemporary}},
    {33, 33, {"(Temp Error: Recipient Busy)", ReportKind::kTemporary}},
    {34, 34, {"(Temp Error: Recip No Response)", ReportKind::kTemporary}},
    {35, 35, {"(Temp Error: Service Rejected)", ReportKind::kTemporary}},
    {36, 36, {"(Temp Error: QoS not available)", ReportKind::kTemporary}},
    {37, 37, {"(Temp Error: Error at receipient)", ReportKind::kTemporary}},
    {38, 63, {"(Temp Error: Unknown error)", ReportKind::kTemporary}},
    {64, 64, {"(Error: Remote Procedure Error)", ReportKind::kFailed}},
    {65, 65, {"(Error: Incompatible Destination)", ReportKind::kFailed}},
    {66, 66, {"(Error: Message rejected)", ReportKind::kFailed}},
    {67, 67, {"(Error: Not obtainable)", ReportKind::kFailed}},
    {68, 68, {"(Error: QoS not available)", ReportKind::kFailed}},
    {100, 100, {"(Error: QoS not available)", ReportKind::kFailed}},
    {69, 69, {"(Error: No interworking avail)", ReportKind::kFailed}},
    {70, 70, {"(Error: Message Expired)", ReportKind::kFailed}},
    {71, 71, {"(Error: Message del by sender)", ReportKind::kFailed}},
    {72, 72, {"(Error: Message deleted by admin)", ReportKind::kFailed}},
    {73, 73, {"(Error: Message does not exist)", ReportKind::kFailed}},
    {96, 96, {"(Error: Network Congestion)", ReportKind::kFailed}},
    {97, 97, {"(Error: Recipient Busy)", ReportKind::kFailed}},
    {98, 98, {"(Error: Recipient Not Responding)", ReportKind::kFailed}},
    {99, 99, {"(Error: Service Rejected)", ReportKind::kFailed}},
}};

// The store every connection kind writes received messages through.
bool StoreReceived(const ModemReceiver& r, const std::string& sender, const std::string& recipient,
                   const std::string& udh, const std::string& data, uint8_t pid, uint8_t dcs,
                   uint32_t flags, bool binary, const std::string& id, const std::string& extra) {
  // A modem's arrivals are logged the way an SMPP connection's are.
  static constexpr ReceiveSource kArrivalSource{"SMPPReceiveMessageCallback", false};
  // Returning false leaves the message in the modem for a later poll.
  if (!ReceiveSideInstalled()) {
    core::DebugLine(kSource, "No inbound message store: received message left in the modem");
    return false;
  }
  // A nonzero return counts as stored; the strings go as C strings valid for this call.
  return Receivers().Receive(
             kArrivalSource,
             {r.connection.c_str(), sender.c_str(), recipient.c_str(), pid, dcs, udh.c_str(),
              data.c_str(), flags, binary ? 1 : 0, id.c_str(), extra.c_str()}) != 0;
}

// Adds "key=value", separated by "; ", only when the value is not empty: ("", "A", "x") gives
// "A=x", and adding ("B", "") leaves it as it is.
std::string Joined(std::string a, const std::string& key, const std::string& value) {
  if (value.empty()) return a;
  if (!a.empty()) a += "; ";
  return a + key + "=" + value;
}

// Full form ends with the zone as sign, hours and minutes from quarter hours (-22 gives "-0530");
// the short form yymmddhhmm is used in receipts.
std::string Stamp(const PduTime& t, bool with_seconds) {
  char buf[64];
  if (with_seconds) {
    int zone = t.zone_quarters < 0 ? -t.zone_quarters : t.zone_quarters;
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %s%02d%02d", t.year, t.month, t.day,
             t.hour, t.minute, t.second, t.zone_quarters < 0 ? "-" : "+", zone / 4,
             (zone % 4) * 15);
  } else {
    snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour,
             t.minute);
  }
  return buf;
}

struct Submitted {
  bool found = false;
  std::string id, account, sender, recipient;
};

// Tries two keys in order: the submit stamp as yymmddhhmmss- plus the recipient's last 8
// characters, then ReportKey. The first hit wins, and with none, found is false and the strings
// are empty.
Submitted FindSubmitted(const ModemReceiver& r, const StatusReport& p, const PduTime& t) {
  char id[US_ID_SIZE] = {0}, account[US_ID_SIZE] = {0}, sender[US_ID_SIZE] = {0},
       recipient[US_ID_SIZE] = {0};
  // Only the last 8 characters count: "+4412345678" gives "12345678".
  std::string tail =
      p.recipient.size() > 8 ? p.recipient.substr(p.recipient.size() - 8) : p.recipient;
  char time_key[32];
  snprintf(time_key, sizeof time_key, "%02d%02d%02d%02d%02d%02d-", t.year % 100, t.month, t.day,
           t.hour, t.minute, t.second);
  std::string keys[] = {time_key + tail, ReportKey(p.reference, p.recipient)};
  Submitted s;
  for (const std::string& key : keys) {
    if (SMSCMessageIdGet(r.connection.c_str(), key.c_str(), id, account, sender, recipient)) {
      s = Submitted{true, id, account, sender, recipient};
      break;
    }
  }
  return s;
}

bool StoreReport(const ModemReceiver& r, const StatusReport& p) {
  ReportStatus st = StatusOf(p.status);
  const PduTime& submitted = p.submitted;
  const PduTime& reported = p.reported;
  std::string text = "Report: " + p.recipient + " SMSC: " + p.smsc +
                     " Submitted: " + Stamp(submitted, true) +
                     " Reported: " + Stamp(reported, true);
  char status[16];
  snprintf(status, sizeof status, " Status: %02X ", p.status);
  text += status + std::string(st.text);
  // A 170-character line becomes its first 159 characters followed by ')'.
  if (text.size() > kMaxReportText) text = text.substr(0, kMaxReportText - 1) + ")";
  core::DebugLine(kSource, text);
  // Temporary errors return true without storing, so the report counts as handled.
  if (st.kind == ReportKind::kTemporary) {
    core::DebugLine(kSource,
                    "Delivery report indicates temporary delivery error.  Delivery report "
                    "suppressed.");
    return true;
  }
  Submitted s = FindSubmitted(r, p, submitted);
  bool delivered = st.kind == ReportKind::kDelivered;
  // Unless the old format is set, the stored text becomes a receipt line with dlvrd 001 or 000,
  // stat DELIVRD or REJECTD and the status as err; otherwise the logged line is stored.
  if (!r.old_receipt_format) {
    char buf[256];
    snprintf(buf, sizeof buf,
             "id:%s sub:001 dlvrd:%03d submit date:%s done date:%s stat:%s err:%03X",
             s.found ? s.id.c_str() : "unknown", delivered ? 1 : 0, Stamp(submitted, false).c_str(),
             Stamp(reported, false).c_str(), delivered ? "DELIVRD" : "REJECTD", p.status);
    text = buf;
  }
  std::string extra = Joined("", "ReceivedSMSC", p.smsc);
  extra = Joined(extra, "RouteToLocalUser", s.account);
  // The receipt runs from the original recipient to the original sender; without a match it falls
  // back to the report's recipient and the connection's own number.
  std::string sender = s.found && !s.recipient.empty() ? s.recipient : p.recipient;
  std::string recipient = s.found && !s.sender.empty() ? s.sender : r.own_number;
  // Without a match the id is the reference key: reference 0x2A to "+4412345678" gives
  // "2A-12345678".
  std::string id = s.found ? s.id : ReportKey(p.reference, p.recipient);
  return StoreReceived(r, sender, recipient, "", text, 0, 0,
                       delivered ? kFlagsDelivered : kFlagsFailed, false, id, extra);
}

// One field of a text-mode answer: its text without quotes or blanks around
// it, and whether it was quoted.
struct Field {
  std::string text;
  bool quoted = false;
};

// Splits at commas outside quotes.
std::vector<Field> SplitFields(std::string_view s) {
  // Starting with one empty field means empty input gives one field and a trailing comma adds an
  // empty last field.
  std::vector<Field> out(1);
  bool in_quotes = false;
  for (char c : s) {
    if (c == '"') {
      in_quotes = !in_quotes;
      out.back().quoted = true;
    } else if (c == ',' && !in_quotes) {
      out.emplace_back();
    } else if (in_quotes || c != ' ') {
      out.back().text.push_back(c);
    }
  }
  return out;
}

bool AllDigits(std::string_view s) {
  // An empty string does not count as digits.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "yy/MM/dd,hh:mm:ss+zz" (the zone in quarter hours, sign first).
std::optional<PduTime> TextTime(std::string_view s) {
  int yy, mo, dd, hh, mi, ss, zone;
  char sign;
  std::string text(s);
  // All eight conversions must succeed and the sign must be '+' or '-'; each field takes at most
  // two characters.
  if (sscanf(text.c_str(), "%2d/%2d/%2d,%2d:%2d:%2d%c%2d", &yy, &mo, &dd, &hh, &mi, &ss, &sign,
             &zone) != 8 ||
      (sign != '+' && sign != '-'))
    return std::nullopt;
  // The day is not checked against the month, and the zone may be 0 to 79 quarter hours.
  if (mo < 1 || mo > 12 || dd < 1 || dd > 31 || hh > 23 || mi > 59 || ss > 59 || yy < 0 ||
      zone < 0 || zone > 79)
    return std::nullopt;
  PduTime t;
  t.year = yy > 79 ? 1900 + yy : 2000 + yy;
  t.month = mo;
  t.day = dd;
  t.hour = hh;
  t.minute = mi;
  t.second = ss;
  t.zone_quarters = sign == '-' ? -zone : zone;
  return t;
}

}  // namespace

std::optional<StatusReport> ParseTextStatusReport(std::string_view fields) {
  std::vector<Field> f = SplitFields(fields);
  // <fo>,<mr>,[<ra>],[<tora>],<scts>,<dt>,<st>
  if (f.size() != 7 || f[0].quoted || !AllDigits(f[0].text) || !AllDigits(f[1].text) ||
      !AllDigits(f[6].text))
    return std::nullopt;
  uint32_t first = ParseLeadingUInt(f[0].text), reference = ParseLeadingUInt(f[1].text),
           status = ParseLeadingUInt(f[6].text);
  if ((first & 3) != 2 || reference > 255 || status > 255) return std::nullopt;
  std::optional<PduTime> submitted = TextTime(f[4].text), reported = TextTime(f[5].text);
  if (!submitted || !reported) return std::nullopt;
  StatusReport p;
  p.reference = static_cast<uint8_t>(reference);
  // The recipient is cut to 20 characters; type 145 (0x91) adds a '+' when it is missing.
  p.recipient = f[2].text.substr(0, 20);
  if (ParseLeadingUInt(f[3].text) == 145 && !p.recipient.empty() && p.recipient[0] != '+')
    p.recipient.insert(0, "+");
  p.submitted = *submitted;
  p.reported = *reported;
  p.status = static_cast<uint8_t>(status);
  return p;
}

std::optional<std::string_view> TextListedReport(std::string_view after_cmgl) {
  // <index>,<stat>,<fo>,...: a message entry has the quoted sender third.
  size_t a = after_cmgl.find(',');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = a + 1;
  bool in_quotes = false;
  for (; b < after_cmgl.size(); ++b) {
    if (after_cmgl[b] == '"') in_quotes = !in_quotes;
    if (after_cmgl[b] == ',' && !in_quotes) break;
  }
  if (b >= after_cmgl.size()) return std::nullopt;
  std::string_view rest = after_cmgl.substr(b + 1);
  std::vector<Field> f = SplitFields(rest);
  if (f.size() != 7 || f[0].quoted || !AllDigits(f[0].text) ||
      (ParseLeadingUInt(f[0].text) & 3) != 2)
    return std::nullopt;
  return rest;
}

ReportStatus StatusOf(uint8_t status) {
  for (const StatusRow& row : kStatusTable)
    if (status >= row.first && status <= row.last) return row.status;
  return ReportStatus{"(Error: Message not Delivered)", ReportKind::kFailed};
}

// Two hex digits of reference, a dash, then the last 8 recipient characters; the result is at most
// 12 characters.
std::string ReportKey(uint8_t reference, std::string_view recipient) {
  std::string_view tail = recipient.size() > 8 ? recipient.substr(recipient.size() - 8) : recipient;
  char buf[8];
  snprintf(buf, sizeof buf, "%02X-", reference);
  return buf + std::string(tail);
}

bool StoreModemPdu(const ModemReceiver& r, std::string_view hex) {
  ReceivedPdu p = DecodeReceivedPdu(hex, r.decode);
  std::string extra = Joined("", "ReceivedSMSC", p.smsc);
  switch (p.type) {
    case PduType::kDeliver:
      // Delivered messages go to the connection's own number with flags 0.
      return StoreReceived(r, p.sender, r.own_number, p.udh, p.data, p.pid, p.dcs, 0, p.binary, "",
                           extra);
    case PduType::kStatusReport:
      return StoreReport(r, StatusReport{.reference = p.reference,
                                         .recipient = p.recipient,
                                         .smsc = p.smsc,
                                         .submitted = DecodePduTime(p.submitted),
                                         .reported = DecodePduTime(p.reported),
                                         .status = p.status});
    case PduType::kTruncated:
      core::DebugLine(kSource, "Received PDU too short for its fields, kept as binary data");
      // A truncated PDU is kept as binary data with DCS 4, holding up to 2048 characters of the
      // input hex.
      return StoreReceived(r, "", r.own_number, "", std::string(hex.substr(0, 2048)), 0, 4, 0, true,
                           "", "");
    // Other types are only logged and return true, so they count as handled.
    case PduType::kOther:
      break;
  }
  core::DebugLinef(kSource, "SMS Message type = %02X", p.first_octet);
  return true;
}

bool StoreModemTextReport(const ModemReceiver& r, std::string_view fields) {
  std::optional<StatusReport> report = ParseTextStatusReport(fields);
  // A report that cannot be parsed is logged with up to 200 characters and returns true rather
  // than false.
  if (!report) {
    core::DebugLine(
        kSource, "Status report not understood, dropped:  " + std::string(fields.substr(0, 200)));
    return true;
  }
  return StoreReport(r, *report);
}

bool StoreModemText(const ModemReceiver& r, std::string_view sender, std::string_view text) {
  // The sender is cut to 49 characters and the text to 499.
  return StoreReceived(r, std::string(sender.substr(0, 49)), r.own_number, "",
                       std::string(text.substr(0, 499)), 0, 0, 0, false, "", "");
}

}  // namespace kel::connections
