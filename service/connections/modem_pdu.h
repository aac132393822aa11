// SMS PDUs as a GSM modem takes and gives them in PDU mode ("AT+CMGF=0"):
// the SMS-SUBMIT the gateway writes after "AT+CMGS", and the SMS-DELIVER and
// SMS-STATUS-REPORT it reads from "+CMT:", "+CDS:" and "+CMGL:" answers.
//
// SMS-SUBMIT, as upper-case hex:
//   service-centre part  "00" (the modem's own), the "SMSC" address, or
//                        nothing at all with "ExcludeSMSC"
//   first octet          0x01, +0x40 header, +0x20 status report request,
//                        +0x10 relative validity, +0x80 reply path
//   reference            the caller's (see NextMessageReference)
//   destination          digit count, type 91 ("+") or 81, swapped digits
//   PID, DCS, validity   validity only when the text has a unit (d, h, m)
//   UDL, user data       text: GSM septets (7-bit DCS), UCS-2 (UCS-2 DCS)
//                        or its octets; binary: header and data as given
//
// Received PDUs are outside input: every length is checked against what is
// left before it is read, and a PDU too short for its own fields comes back
// as kTruncated rather than a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::connections {

struct SubmitFields {
  std::string_view smsc = {};  // "" = the modem's own service centre
  bool exclude_smsc = false;
  std::string_view recipient = {};
  uint8_t message_reference = 0;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  bool binary = false;
  std::string_view udh = {};   // hex
  std::string_view data = {};  // UTF-8 text, or hex when binary
  bool status_report = false;
  bool reply_path = false;
  std::string_view validity = {};  // "2d", "6h", "30m"; anything else: none
};

struct SubmitPdu {
  std::string hex;
  unsigned length = 0;  // octets after the service-centre part, for "AT+CMGS=%u"
};

SubmitPdu BuildSubmitPdu(const SubmitFields& fields);

// The relative validity octet of a validity text; nullopt when the text
// has no leading number followed by d, h or m.
std::optional<uint8_t> RelativeValidity(std::string_view validity);

// The semi-octet address form: digit count (or octet count for the service
// centre), type, swapped digits padded with F. "" gives "00".
std::string EncodeAddress(std::string_view number, bool service_centre);

// The next shared message reference: 1 to 255, never 0.
uint8_t NextMessageReference();

enum class PduType { kDeliver, kStatusReport, kOther, kTruncated };

struct ReceivedPdu {
  PduType type = PduType::kOther;
  uint8_t first_octet = 0;
  std::string smsc;  // "+" and digits when international
  // SMS-DELIVER
  std::string sender;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  bool binary = false;
  std::string udh;   // hex, header length octet first
  std::string data;  // UTF-8 text, or hex when binary
  // SMS-STATUS-REPORT
  uint8_t reference = 0;
  std::string recipient;
  std::string submitted;  // the service-centre time stamp, 7 octets as hex
  std::string reported;   // the discharge time, 7 octets as hex
  uint8_t status = 0;
};

struct DecodeOptions {
  bool check_invalid_status_report = true;     // not "DisableInvalidStatusReportCheck"
  bool alpha_sender_length_in_octets = false;  // "AlphaSenderAddressBug"
};

ReceivedPdu DecodeReceivedPdu(std::string_view hex, const DecodeOptions& options);

// A 7-octet time stamp (hex) as its fields; the year already in full.
struct PduTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int zone_quarters = 0;  // signed
};
PduTime DecodePduTime(std::string_view hex14);

}  // namespace kel::connections
