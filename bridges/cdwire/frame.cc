/*
 * Encodes frames into CIMD2 octets and parses bodies read from the stream. Reader cuts the stream
 * at STX and ETX. ParseBody then checks the header, the optional checksum and each parameter
 * against MaxValueLength. Encode and ParseBody share Sum: Encode sums from STX through the last
 * TAB, and ParseBody seeds the sum with STX because a body omits it, so both sides agree on the
 * same octets.
 */
#include "bridges/cdwire/frame.h"

#include <algorithm>
#include <cstdio>

namespace kel::cimd {
namespace {

struct Limit {
  uint16_t code;
  uint16_t max;
};

// Value limits of the parameters we send or read; text values leave room for
// the "_XX" spellings of the default alphabet (three octets a character).
constexpr Limit kLimits[] = {
    {kUserIdentity, 32},
    {kPassword, 32},
    {kDestinationAddress, 20},
    {kOriginatingAddress, 20},
    {kAlphaOriginatingAddress, 11 * 6},
    {kDataCodingScheme, 3},
    {kUserDataHeader, 280},
    {kUserData, 480 * 3},
    {kUserDataBinary, 280 * 2},
    {kProtocolIdentifier, 3},
    {kStatusReportRequest, 2},
    {kServiceCentreTimeStamp, 12},
    {kStatusCode, 2},
    {kStatusErrorCode, 3},
    {kDischargeTime, 12},
    {kErrorCode, 3},
    {kErrorText, 64},
};
// Used for any parameter code missing from kLimits.
constexpr size_t kDefaultLimit = 64;

// An empty string is not digits, so a missing field in the header fails.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers pass only two or three checked digits, so the result is at most 999.
unsigned Number(std::string_view digits) {
  unsigned n = 0;
  for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The cast keeps the sum modulo 256: octets totalling 0x1A3 give 0xA3.
uint8_t Sum(std::string_view octets, uint8_t start) {
  unsigned sum = start;
  for (char c : octets) sum += static_cast<uint8_t>(c);
  return static_cast<uint8_t>(sum);
}

// CR and LF may appear in a value, but no other octet below 0x20. TAB cannot appear, because
// values are split at TABs.
bool ValueOctetsAllowed(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<uint8_t>(c);
    return u < 0x20 && c != '\r' && c != '\n';
  });
}

}  // namespace

size_t MaxValueLength(uint16_t code) {
  for (const Limit& l : kLimits)
    if (l.code == code) return l.max;
  return kDefaultLimit;
}

std::optional<std::string_view> Frame::Get(uint16_t code) const {
  for (const Parameter& p : params)
    if (p.code == code) return std::string_view(p.value);
  return std::nullopt;
}

Frame& Frame::Add(uint16_t code, std::string_view value) {
  params.push_back(Parameter{code, std::string(value)});
  return *this;
}

// Taking op modulo 100 and packet modulo 1000 keeps the header fields at two and three digits: op
// 3, packet 7 gives STX "03:007" TAB. The checksum is taken over out, which then runs from STX
// through the last TAB.
std::string Encode(const Frame& frame) {
  char head[16];
  std::snprintf(head, sizeof head, "%c%02u:%03u%c", kStx, static_cast<unsigned>(frame.op % 100),
                static_cast<unsigned>(frame.packet % 1000), kTab);
  std::string out = head;
  for (const Parameter& p : frame.params) {
    char code[8];
    std::snprintf(code, sizeof code, "%03u:", static_cast<unsigned>(p.code % 1000));
    out += code;
    out += p.value;
    out += kTab;
  }
  char tail[4];
  std::snprintf(tail, sizeof tail, "%02X%c", Sum(out, 0), kEtx);
  out += tail;
  return out;
}

const char* ParseErrorText(ParseError error) {
  switch (error) {
    case ParseError::kNone:
      return "no error";
    case ParseError::kTooLong:
      return "frame too long";
    case ParseError::kHeader:
      return "malformed frame header";
    case ParseError::kParameter:
      return "malformed parameter";
    case ParseError::kValue:
      return "parameter value too long or with control characters";
    case ParseError::kChecksum:
      return "checksum mismatch";
  }
  return "unknown error";
}

ParseError ParseBody(std::string_view body, Frame* out) {
  *out = Frame{};
  // The +2 counts the STX and ETX that the body no longer holds against kMaxFrame.
  if (body.size() + 2 > kMaxFrame) return ParseError::kTooLong;
  // "OO:NNN" TAB
  if (body.size() < 7 || !IsDigits(body.substr(0, 2)) || body[2] != ':' ||
      !IsDigits(body.substr(3, 3)) || body[6] != kTab)
    return ParseError::kHeader;
  out->op = static_cast<uint8_t>(Number(body.substr(0, 2)));
  out->packet = static_cast<uint16_t>(Number(body.substr(3, 3)));
  // Whatever follows the last TAB is the checksum (or nothing).
  size_t last_tab = body.rfind(kTab);
  std::string_view checksum = body.substr(last_tab + 1);
  if (!checksum.empty()) {
    if (checksum.size() != 2 || HexValue(checksum[0]) < 0 || HexValue(checksum[1]) < 0)
      return ParseError::kChecksum;
    auto expected = static_cast<uint8_t>(HexValue(checksum[0]) * 16 + HexValue(checksum[1]));
    // Compares the sum from STX through the last TAB with the two hex digits after it.
    if (Sum(body.substr(0, last_tab + 1), static_cast<uint8_t>(kStx)) != expected)
      return ParseError::kChecksum;
  }
  size_t at = 7;
  // Each item ends at a TAB at or before last_tab: "021:123" gives code 21, value "123". Repeated
  // codes are all kept in order, and Get returns the first.
  while (at < last_tab + 1) {
    size_t end = body.find(kTab, at);  // found: at <= last_tab
    std::string_view item = body.substr(at, end - at);
    if (item.size() < 4 || !IsDigits(item.substr(0, 3)) || item[3] != ':')
      return ParseError::kParameter;
    auto code = static_cast<uint16_t>(Number(item.substr(0, 3)));
    std::string_view value = item.substr(4);
    if (value.size() > MaxValueLength(code) || !ValueOctetsAllowed(value))
      return ParseError::kValue;
    out->Add(code, value);
    at = end + 1;
  }
  return ParseError::kNone;
}

// Bytes before an STX are dropped and counted. ETX is searched from index 1, past the STX.
Reader::Status Reader::Next(std::string* body) {
  size_t stx = buffer_.find(kStx);
  if (stx == std::string::npos) {
    discarded_ += buffer_.size();
    buffer_.clear();
    return Status::kNeedMore;
  }
  if (stx > 0) {
    discarded_ += stx;
    buffer_.erase(0, stx);
  }
  size_t etx = buffer_.find(kEtx, 1);
  if (etx == std::string::npos) {
    // An unterminated frame longer than kMaxFrame stays in the buffer; the caller must Reset.
    if (buffer_.size() > kMaxFrame) return Status::kTooLong;
    return Status::kNeedMore;
  }
  // etx + 1 is the whole frame length including STX and ETX. An oversized complete frame is
  // reported too long and is not consumed.
  if (etx + 1 > kMaxFrame) return Status::kTooLong;
  body->assign(buffer_, 1, etx - 1);
  buffer_.erase(0, etx + 1);
  return Status::kFrame;
}

}  // namespace kel::cimd
