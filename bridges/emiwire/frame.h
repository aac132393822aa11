// UCP frames: STX, then "TRN/LEN/O|R/OT/" and the data fields each followed
// by "/", then two hex digits of checksum, then ETX.
//
//   TRN  two digits, the transaction reference (00-99)
//   LEN  five digits, every character between STX and ETX
//   O|R  "O" an operation, "R" its result
//   OT   two digits, the operation type
//   CK   the sum of every octet from TRN to the last "/", modulo 256, as two
//        upper-case hex digits
//
// FrameReader cuts frames out of a byte stream, incrementally and bounded:
// bytes outside STX ... ETX are skipped, and a frame longer than kMaxFrame
// is dropped as an error. ParseFrame then checks the header, the length and
// the checksum. Nothing here trusts a single byte of its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::emi {

inline constexpr char kStx = '\x02';
inline constexpr char kEtx = '\x03';
// Characters between STX and ETX this library accepts: a 640-character text
// as hex with every other field at its longest stays well below it.
inline constexpr size_t kMaxFrame = 8192;

enum class FrameKind : char { kOperation = 'O', kResult = 'R' };

struct Frame {
  uint8_t trn = 0;
  FrameKind kind = FrameKind::kOperation;
  uint8_t ot = 0;
  std::vector<std::string> fields;  // the data fields between OT and the checksum

  const std::string& Field(size_t index) const;  // "" past the end
};

// The checksum of `text` as the frame carries it.
uint8_t Checksum(std::string_view text);

// STX ... ETX of the frame.
std::string EncodeFrame(const Frame& frame);

enum class ParseError : uint8_t {
  kNone,
  kSyntax,    // the header is not TRN/LEN/O|R/OT, or a character is not printable
  kLength,    // LEN disagrees with the frame
  kChecksum,  // the header is sound (`out` holds it), the checksum is not
};

// `body`: the characters between STX and ETX. *detail says what is wrong.
ParseError ParseFrame(std::string_view body, Frame* out, std::string* detail);

class FrameReader {
 public:
  enum class Outcome { kComplete, kNeedMore, kError };

  // Consumes bytes of `input` up to the end of one frame (*consumed says how
  // many). kComplete: body() holds the frame between STX and ETX. kError: a
  // frame grew past kMaxFrame or was cut by a new STX; it is dropped and the
  // reader looks for the next STX.
  Outcome Feed(std::string_view input, size_t* consumed);
  const std::string& body() const { return body_; }
  // Bytes skipped outside frames since the last call of TakeSkipped().
  size_t TakeSkipped();

 private:
  bool in_frame_ = false;
  bool overlong_ = false;  // inside a frame being dropped
  std::string body_;
  size_t skipped_ = 0;
};

}  // namespace kel::emi
