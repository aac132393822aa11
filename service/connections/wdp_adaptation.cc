/*
 * Implements the pure helpers of WDP adaptation. ParseSegmentName splits a segment file name into
 * prefix, reference, count and number, and SegmentPattern turns that result into a glob for every
 * sibling segment. JoinSegments takes the segments in order, strips the concatenation elements
 * from the first one's header through StripConcatenation, and then either joins the raw bodies or
 * unpacks each one to text.
 */
#include "service/connections/wdp_adaptation.h"

#include <algorithm>

#include "platform/text.h"
#include "service/core/content_text.h"

namespace kel::connections {
namespace {

// The hex slice below keeps (149 + 1) * 2 = 300 characters: the length octet plus at most 149
// header octets.
constexpr size_t kMaxHeaderOctets = 149;

// GSM 7-bit data coding (the same rule as the logs use).
bool IsGsm7Bit(uint8_t dcs) {
  // Below 0x40, bits 2-3 give the alphabet. For example 0x00 gives 0 (7-bit), 0x04 gives 1
  // (8-bit), 0x08 gives 2 (UCS2); the value 3 is also taken as 7-bit.
  if (dcs < 0x40) return ((dcs >> 2) & 3) == 0 || ((dcs >> 2) & 3) == 3;
  // 0xC0-0xDF count as 7-bit whatever their low bits; 0xE0-0xEF fall through and are not 7-bit.
  if (dcs >= 0xC0 && dcs <= 0xDF) return true;
  // From 0xF0 up, only bit 2 decides: clear is 7-bit, set is 8-bit.
  return dcs >= 0xF0 && (dcs & 0x04) == 0;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<SegmentName> ParseSegmentName(std::string_view file_name) {
  if (!StartsWithNoCase(file_name, "SAR-")) return std::nullopt;
  // Without a '.', rfind gives npos and the whole name is the stem. For example "SAR-x-1A-3-2.req"
  // gives prefix "SAR-x", reference "1A", count 3, number 2.
  std::string_view stem = file_name.substr(0, file_name.rfind('.'));
  size_t d3 = stem.rfind('-');
  // Requiring index 4 or more means the dash of "SAR-" at index 3 is never taken, and d3 - 1
  // cannot underflow.
  if (d3 == std::string_view::npos || d3 < 4) return std::nullopt;
  size_t d2 = stem.rfind('-', d3 - 1);
  if (d2 == std::string_view::npos || d2 < 4) return std::nullopt;
  size_t d1 = stem.rfind('-', d2 - 1);
  if (d1 == std::string_view::npos || d1 < 4) return std::nullopt;
  std::string_view count = stem.substr(d2 + 1, d3 - d2 - 1);
  std::string_view number = stem.substr(d3 + 1);
  std::string_view reference = stem.substr(d1 + 1, d2 - d1 - 1);
  if (!AllDigits(count) || !AllDigits(number) || reference.empty()) return std::nullopt;
  SegmentName out;
  out.prefix = std::string(stem.substr(0, d1));
  out.reference = std::string(reference);
  out.count = ParseLeadingUInt(count);
  out.number = ParseLeadingUInt(number);
  // A count or number of 0, or a number past the count, such as 4 of 3, is refused.
  if (out.count == 0 || out.number == 0 || out.number > out.count) return std::nullopt;
  return out;
}

std::string SegmentPattern(const SegmentName& name) {
  return name.prefix + "-" + name.reference + "-" + std::to_string(name.count) + "-*.req";
}

std::string StripConcatenation(std::string_view udh_hex) {
  // Hex that does not decode yields "", as does an empty header.
  std::optional<std::string> octets = HexDecode(udh_hex.substr(0, (kMaxHeaderOctets + 1) * 2));
  if (!octets || octets->empty()) return {};
  std::string_view header(*octets);
  // The length octet is clamped to the octets actually present.
  size_t length = std::min<size_t>(static_cast<uint8_t>(header[0]), header.size() - 1);
  header = header.substr(1, length);
  std::string kept;
  // Each element is IEI, length octet, then that many data octets.
  while (header.size() >= 2) {
    uint8_t iei = static_cast<uint8_t>(header[0]);
    size_t element = 2 + static_cast<uint8_t>(header[1]);
    if (element > header.size()) break;
    // Elements 0x00 and 0x08 are dropped. For example 0B 05 04 0B 84 23 F0 00 03 A1 02 01 keeps
    // only the 6-octet 05 element and becomes 06 05 04 0B 84 23 F0.
    if (iei != 0x00 && iei != 0x08) kept.append(header.substr(0, element));
    header.remove_prefix(element);
  }
  if (kept.empty()) return {};
  // A new length octet counts only the kept elements.
  std::string out(1, static_cast<char>(kept.size()));
  out += kept;
  return HexEncode(out);
}

MessageContent JoinSegments(std::span<const queue::SmsMessage* const> segments) {
  MessageContent out;
  // An empty span yields empty binary content.
  out.binary = true;
  if (segments.empty()) return out;
  const queue::SmsMessage& first = *segments.front();
  out.pid = first.pid;
  out.dcs = first.dcs;
  out.udh = StripConcatenation(first.udh);
  // The message goes as text only when no header remains and the first DCS is 7-bit; the later
  // segments' DCS values are not consulted for this choice.
  out.binary = !(out.udh.empty() && IsGsm7Bit(first.dcs));
  for (const queue::SmsMessage* segment : segments) {
    if (out.binary) {
      out.data += segment->data;
      continue;
    }
    std::string text;
    // A binary segment that BinaryContentAsText cannot convert, and any non-binary segment, is
    // appended unchanged.
    if (segment->binary &&
        core::BinaryContentAsText(segment->dcs, segment->udh, segment->data, &text))
      out.data += text;
    else
      out.data += segment->data;
  }
  return out;
}

}  // namespace kel::connections
