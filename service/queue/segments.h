// How a message's content becomes the bodies of its message files: GSM text
// as it is, text that needs UCS-2, and long text or data split by the
// gateway into concatenated segments ("050003" + reference + count + number).
//
//  - GSM text up to 160 septets (extension characters count two) is one
//    body with the text itself. Longer text is split into segments of 153
//    septets (152 with "AltLongText", behind one padding septet so the text
//    starts on an octet boundary), packed as 7-bit hex behind the header.
//    An escape pair is never cut between two segments.
//  - Text the GSM alphabet cannot carry goes as UCS-2: one body below 71
//    UTF-16 units, else segments of 67 units (a surrogate pair is never cut).
//  - Binary data plus header over 140 octets is split into segments that
//    keep the header's other elements; 7-bit packed data (DCS 0) is split on
//    septet boundaries, at most 160 septets per segment with the header;
//    UCS-2 data on unit boundaries, never inside a surrogate pair.
//  - "SendLongMessagesAsIs" keeps everything in one body.
// At most 100 segments are written (SegmentOptions::max_segments); the count
// before that cap is what quota checks charge.
//
// Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "charset/message_content.h"

namespace kel::queue {

inline constexpr unsigned kMaxSegments = 100;

struct SegmentOptions {
  bool send_as_is = false;     // SendLongMessagesAsIs
  bool alt_long_text = false;  // AltLongText
  uint8_t long_text_dcs = 0;   // LongTextDCS
  uint8_t reference = 0;       // concatenation reference of the request
  // Segments written at most (the count octet of the header holds 255).
  unsigned max_segments = kMaxSegments;
};

struct MessagePlan {
  std::vector<MessageContent> bodies;  // at most max_segments
  unsigned count = 1;                  // segments before the cap
  std::string_view kind = "Text";      // "Text", "Binary" or "LongText" for the logs
};

// Greek capitals that look like Latin ones become those Latin capitals.
std::string ReplaceGreekLookalikes(std::string_view utf8);
// True when a round trip through the GSM alphabet changes the text.
bool NeedsUnicode(std::string_view utf8);
// Septets the text takes in the GSM alphabet (extension characters count two).
size_t GsmSeptetCount(std::string_view utf8);
// The DCS for UCS-2: bit 3 set when the top two bits are 00 or 11, else 8.
uint8_t UnicodeDcs(uint8_t dcs);

// Text carried by a binary message behind a header (`udh_hex` non-empty):
// UCS-2 hex with *dcs adjusted when the GSM alphabet cannot carry it
// (*unicode set), else 7-bit packed hex starting on the septet boundary
// after the header.
std::string TextBehindHeader(std::string_view utf8, std::string_view udh_hex, uint8_t* dcs,
                             bool* unicode);

// The header elements of a UDH (length octet first) without concatenation
// elements (identifiers 0 and 8); at most 149 octets of the header are read.
std::string HeaderElementsWithoutConcat(std::string_view udh_octets);

// The bodies of one message. `content` is the request's content after
// validation; every body keeps its pid.
MessagePlan PlanMessage(const MessageContent& content, const SegmentOptions& options);

// "050003" + reference + count + number, two upper-case hex digits each.
std::string ConcatHeader(uint8_t reference, unsigned count, unsigned number);

}  // namespace kel::queue
