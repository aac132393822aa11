// Messages in and out of the 50 series.
//
// Submit (51): the recipient as AdC (digits, a leading "+" dropped), the
// sender as OAdC - digits (OTOA 1139 for a leading "+"), or a name of up to
// 11 characters (OTOA 5039) - the notification request, the PID as RPID, and
// the body in the first form that fits:
//   text, default alphabet, no header, every character in ISO 8859-1:
//        MT 3, IRA text;
//   text otherwise: MT 4 with the GSM septets packed (default alphabet) or
//        UCS-2 (DCS 08), and the DCS in XSer;
//   binary: MT 4, the octets as given, the header and the DCS in XSer.
// NB is the number of bits in TMsg: for a packed default-alphabet body the
// fill bits behind the header plus seven per septet.
//
// Delivery (52) and notification (53) decode into what the receive callback
// gets: text as UTF-8 when it is default-alphabet (or IRA) without a header,
// else hex with binary set; a notification carries the state from Dst
// (0 delivered, 1 buffered, 2 not delivered) and the SMSC's reference of the
// message it reports on, "<original recipient>:<SCTS>", the same form that
// the submit's acknowledgement gave.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/emiwire/frame.h"

namespace kel::emi {

inline constexpr uint32_t kFlagReceiptRequested = 0x02;
inline constexpr uint32_t kFlagIsReceipt = 0x04;
inline constexpr uint32_t kFlagReceiptBuffered = 0x10;
inline constexpr uint32_t kFlagReceiptFailed = 0x20;
inline constexpr uint32_t kFlagReceiptOnFailure = 0x40;

struct OutgoingMessage {
  std::string_view sender{};
  std::string_view recipient{};
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string_view udh{};   // hex with its length octet
  std::string_view data{};  // UTF-8, or hex when binary
  bool binary = false;
  uint32_t flags = 0;
};

// The fields of a submit (51); 0, or the UCP error code that refuses the
// message (6 AdC invalid, 24 message too long, 2 syntax error), with *why.
int SubmitFields(const OutgoingMessage& m, std::vector<std::string>* fields, std::string* why);

struct IncomingMessage {
  std::string sender{};
  std::string recipient{};
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string udh{};
  std::string data{};
  bool binary = false;
  uint32_t flags = 0;
  std::string smsc_id{};  // notification: "<original recipient>:<SCTS>"
};

// A 52 or 53 operation; false with *why when a field is malformed.
bool DecodeIncoming(const Frame& frame, IncomingMessage* out, std::string* why);

// The reference "<recipient>:<SCTS>" of a message, as an SMSC acknowledges
// and reports on it.
std::string MessageReference(std::string_view recipient, std::string_view scts);

}  // namespace kel::emi
