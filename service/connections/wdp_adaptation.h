// WDP adaptation without TLVs: an SMSC that reassembles WAP datagrams itself
// gets the segments of a long message as one submission. The connection
// collects every segment file of the message ("SAR-<text>-<ref>-<count>-
// <number>.req"), removes the concatenation elements (IEI 0x00 and 0x08)
// from the user data header, keeps the others, and joins the segments'
// bodies in segment order: for a GSM 7-bit message without any header left
// each segment is unpacked to text first and the whole goes as text;
// otherwise the hex bodies are joined and the message goes as binary.
//
// Pure functions; the connection's SMPP cycle claims the files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/queue/message_file.h"

namespace kel::connections {

struct SegmentName {
  std::string prefix;     // "SAR-<text>"
  std::string reference;  // as written (hex)
  uint32_t count = 0;
  uint32_t number = 0;
};

// nullopt when the name is not "SAR-...-ref-count-number.ext" with a count of
// at least 1 and a number between 1 and the count.
std::optional<SegmentName> ParseSegmentName(std::string_view file_name);

// The file name pattern of all segments of the message ("<prefix>-<ref>-
// <count>-*.req").
std::string SegmentPattern(const SegmentName& name);

// The header without concatenation elements, as hex with its new length
// octet; "" when nothing is left. At most 149 octets are looked at; a
// malformed element ends the walk.
std::string StripConcatenation(std::string_view udh_hex);

// `segments` in segment order; the first one's header and DCS decide, and
// its pid and dcs are kept.
MessageContent JoinSegments(std::span<const queue::SmsMessage* const> segments);

}  // namespace kel::connections
