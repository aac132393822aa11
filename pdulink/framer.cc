#include "pdulink/framer.h"

#include "pdulink/byte_order.h"

namespace kel::smpp {

namespace {
constexpr size_t kLengthOctets = 4;
// The buffer of an oversized PDU, or of a long one just taken, is given back
// when the next PDU starts, so that one long PDU does not keep its memory.
constexpr size_t kKeptCapacity = 4096;
}  // namespace

FrameOutcome PduFramer::Feed(std::string_view data, size_t* consumed) {
  *consumed = 0;
  if (state_ == State::kFailed) return FrameOutcome::kError;
  if (state_ == State::kDone || state_ == State::kSkipped) {
    state_ = State::kLength;
    have_ = 0;
    length_ = 0;
    buffer_.clear();
    if (buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();
  }
  while (true) {
    size_t want = needed();
    size_t take = data.size() - *consumed < want ? data.size() - *consumed : want;
    // Octets of an oversized PDU past its header are dropped, not stored.
    if (state_ != State::kSkip) buffer_.append(data.substr(*consumed, take));
    have_ += take;
    *consumed += take;
    if (take < want) return FrameOutcome::kNeedMore;
    switch (state_) {
      case State::kBody:
        state_ = State::kDone;
        return FrameOutcome::kComplete;
      case State::kSkipHeader:
        state_ = State::kSkip;
        continue;
      case State::kSkip:
        state_ = State::kSkipped;
        return FrameOutcome::kOversized;
      default:
        break;
    }
    // The four length octets are in: check them before accepting a body.
    length_ = GetU32(buffer_.data());
    if (length_ < kHeaderLength || length_ > kMaxSkippedPduLength) {
      error_ = length_ < kHeaderLength ? FrameError::kLengthTooSmall : FrameError::kLengthTooLarge;
      state_ = State::kFailed;
      return FrameOutcome::kError;
    }
    if (length_ > kMaxPduLength) {
      state_ = State::kSkipHeader;
    } else {
      buffer_.reserve(length_);
      state_ = State::kBody;
    }
  }
}

std::string_view PduFramer::pdu() const {
  if (state_ != State::kDone && state_ != State::kSkipped) return {};
  return buffer_;
}

size_t PduFramer::needed() const {
  switch (state_) {
    case State::kLength:
      return kLengthOctets - have_;
    case State::kBody:
    case State::kSkip:
      return length_ - have_;
    case State::kSkipHeader:
      return kHeaderLength - have_;
    case State::kDone:
    case State::kSkipped:
      return kLengthOctets;
    case State::kFailed:
      return 0;
  }
  return 0;
}

void PduFramer::Reset() {
  state_ = State::kLength;
  error_ = FrameError::kNone;
  length_ = 0;
  have_ = 0;
  buffer_.clear();
  if (buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();
}

}  // namespace kel::smpp
