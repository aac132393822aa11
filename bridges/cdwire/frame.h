// CIMD2 frames: encoding and the bounded, incremental parser.
//
//   STX "OO:NNN" TAB { "PPP:value" TAB } [ CC ] ETX
//
// OO is the two-digit operation code, NNN the packet number (001-255; the
// application numbers its requests with odd numbers, the SMSC with even
// ones, and a response repeats its request's number), PPP a three-digit
// parameter code, CC the checksum: the sum of every octet from STX to the
// last TAB, modulo 256, as two upper-case hex digits. We always send it and
// check it when the peer sends one.
//
// Everything the peer sends is untrusted: a frame longer than kMaxFrame, a
// header or parameter that does not follow the form above, a value longer
// than its parameter's limit, or a wrong checksum is a clear error, never a
// crash or an unbounded allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::cimd {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr char kTab = 0x09;
inline constexpr size_t kMaxFrame = 4096;

enum Op : uint8_t {
  kLogin = 1,
  kLogout = 2,
  kSubmit = 3,
  kDeliverMessage = 20,
  kDeliverStatusReport = 23,
  kAlive = 40,
  kResponseOffset = 50,  // a response's code is its request's + 50
  kGeneralError = 98,
  kNack = 99,
};

enum Param : uint16_t {
  kUserIdentity = 10,
  kPassword = 11,
  kDestinationAddress = 21,
  kOriginatingAddress = 23,
  kAlphaOriginatingAddress = 27,
  kDataCodingScheme = 30,
  kUserDataHeader = 32,
  kUserData = 33,
  kUserDataBinary = 34,
  kProtocolIdentifier = 52,
  kStatusReportRequest = 56,
  kServiceCentreTimeStamp = 60,
  kStatusCode = 61,
  kStatusErrorCode = 62,
  kDischargeTime = 63,
  kErrorCode = 900,
  kErrorText = 901,
};

// The longest value accepted for a parameter code; unknown codes get the
// default. Values are counted in octets as they travel.
size_t MaxValueLength(uint16_t code);

struct Parameter {
  uint16_t code = 0;
  std::string value;
};

struct Frame {
  uint8_t op = 0;
  uint16_t packet = 0;
  std::vector<Parameter> params;

  // The first value of `code`, if present.
  std::optional<std::string_view> Get(uint16_t code) const;
  Frame& Add(uint16_t code, std::string_view value);
};

// The frame's octets, checksum included.
std::string Encode(const Frame& frame);

enum class ParseError {
  kNone,
  kTooLong,
  kHeader,     // operation code, ':' , packet number or TAB malformed
  kParameter,  // a parameter code, ':' or TAB malformed
  kValue,      // a value too long or with a control octet
  kChecksum,   // present and wrong, or not two hex digits
};
const char* ParseErrorText(ParseError error);

// Parses the octets between STX and ETX (both excluded). On kChecksum the
// header is already in *out, so the caller can NACK that packet number.
ParseError ParseBody(std::string_view body, Frame* out);

// Splits a byte stream into frame bodies. Octets before an STX are dropped
// (counted in discarded()); a frame that grows past kMaxFrame without an ETX
// is an error and the reader must be reset.
class Reader {
 public:
  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  enum class Status { kFrame, kNeedMore, kTooLong };
  // On kFrame, *body holds the octets between STX and ETX.
  Status Next(std::string* body);
  size_t discarded() const { return discarded_; }
  void Reset() { buffer_.clear(); }

 private:
  std::string buffer_;
  size_t discarded_ = 0;
};

}  // namespace kel::cimd
