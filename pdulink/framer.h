// Incremental framing of a byte stream into PDUs.
//
// Bytes may arrive split at any point. Feed() takes bytes only up to the end
// of the current PDU and reports one of four outcomes: a whole PDU is ready,
// more bytes are needed (needed() says how many, so a socket reader can ask
// for exactly that and never read into the next PDU), a PDU too long to take
// was passed over, or the stream is broken.
//
// The command_length is checked as soon as its four octets are in, before
// anything else is stored: 16..kMaxPduLength is a PDU, whose octets are kept
// (the buffer grows to that length at most, so a peer can never make us
// allocate more); up to kMaxSkippedPduLength it is a PDU too long to take:
// only its header is kept, the rest is read and dropped, and kOversized
// hands the header over so that the caller can refuse it and keep the link;
// anything else is kError.
//
// After kError the framer stays failed until Reset(): the stream has lost
// its framing and the caller drops the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pdulink/pdu_table.h"

namespace kel::smpp {

enum class FrameOutcome : uint8_t { kComplete, kNeedMore, kOversized, kError };
enum class FrameError : uint8_t { kNone, kLengthTooSmall, kLengthTooLarge };

class PduFramer {
 public:
  // Consumes bytes from data (at most up to the end of the current PDU) and
  // sets *consumed. After kComplete, pdu() holds the PDU until the next Feed;
  // after kOversized, its 16-octet header.
  FrameOutcome Feed(std::string_view data, size_t* consumed);

  std::string_view pdu() const;
  // Octets still missing from the current PDU (4 before its length is known).
  size_t needed() const;
  // The command_length read so far (0 before its four octets arrived).
  uint32_t command_length() const { return length_; }
  FrameError error() const { return error_; }
  void Reset();

 private:
  enum class State : uint8_t { kLength, kBody, kSkipHeader, kSkip, kDone, kSkipped, kFailed };

  State state_ = State::kLength;
  FrameError error_ = FrameError::kNone;
  uint32_t length_ = 0;
  size_t have_ = 0;
  std::string buffer_;  // the PDU so far; its size is what was taken
};

}  // namespace kel::smpp
