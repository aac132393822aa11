// The UCP operations this library speaks, declared once as field tables that
// the encoders, the decoders, the frame check and the debug dump all read.
//
//   31  alert: the keep-alive (client) and the SMSC's alert (answered)
//   51  submit short message (client)
//   52  delivery short message (from the SMSC: a mobile-originated message)
//   53  delivery notification (from the SMSC: a receipt)
//   60  session management: login with STYP 1 (open session)
//
// Results: positive "A" with MVP and SM for the 50 series, "A" with SM for
// the others; negative "N" with EC and SM for every type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/emiwire/frame.h"

namespace kel::emi {

inline constexpr uint8_t kOtAlert = 31;
inline constexpr uint8_t kOtSubmit = 51;
inline constexpr uint8_t kOtDeliver = 52;
inline constexpr uint8_t kOtNotification = 53;
inline constexpr uint8_t kOtSession = 60;

// Fields of the 50 series (51, 52, 53), in frame order.
namespace f5x {
enum : size_t {
  kAdC,
  kOAdC,
  kAC,
  kNRq,
  kNAdC,
  kNT,
  kNPID,
  kLRq,
  kLRAd,
  kLPID,
  kDD,
  kDDT,
  kVP,
  kRPID,
  kSCTS,
  kDst,
  kRsn,
  kDSCTS,
  kMT,
  kNB,
  kMsg,
  kMMS,
  kPR,
  kDCs,
  kMCLs,
  kRPI,
  kCPg,
  kRPLy,
  kOTOA,
  kHPLMN,
  kXSer,
  kRES4,
  kRES5,
  kCount
};
}  // namespace f5x

// Fields of session management (60).
namespace f60 {
enum : size_t {
  kOAdC,
  kOTON,
  kONPI,
  kSTYP,
  kPWD,
  kNPWD,
  kVERS,
  kLAdC,
  kLTON,
  kLNPI,
  kOPID,
  kRES1,
  kCount
};
}  // namespace f60

// Fields of the alert (31).
namespace f31 {
enum : size_t { kAdC, kPID, kCount };
}  // namespace f31

// Fields of a result: ACK (A) or NACK (N) first.
namespace fr {
enum : size_t { kAck, kSecond, kThird };  // A: MVP/SM (50 series) or SM; N: EC/SM
}  // namespace fr

// The field names of an operation (or of a result when `result`); empty
// for a type this library does not know.
std::span<const std::string_view> FieldNames(uint8_t ot, FrameKind kind, bool positive = true);

// Whether a parsed frame has the shape its type asks for; *detail says why
// not. Operations of unknown types pass (they are answered "not supported").
bool CheckShape(const Frame& frame, std::string* detail);

// "name=value" pairs of the frame for the debug log, with the password of a
// session management operation masked.
std::string DescribeFrame(const Frame& frame);

// Builders of the frames the client sends.
Frame OperationFrame(uint8_t trn, uint8_t ot, std::vector<std::string> fields);
Frame LoginFrame(uint8_t trn, std::string_view user, std::string_view password);
Frame AlertFrame(uint8_t trn, std::string_view user);
// The answer to an SMSC operation: positive with the SM text, or negative
// with the error code.
Frame AckFrame(const Frame& operation, std::string_view sm);
Frame NackFrame(const Frame& operation, int error_code, std::string_view sm = "");

// A result: positive, or the error code of a negative one (a missing or
// unreadable code reads as 2, syntax error).
struct ResultView {
  bool positive = false;
  int error_code = 0;
  std::string sm;  // the SMSC's text (for 51: "recipient:timestamp")
};
ResultView ReadResult(const Frame& frame);

}  // namespace kel::emi
