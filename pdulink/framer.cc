#include "pdulink/framer.h"

#include <cstring>

#include "pdulink/byte_order.h"

namespace kel::smpp {

namespace {
constexpr size_t kLengthOctets = 4;
}  // namespace

FrameOutcome PduFramer::Feed(std::string_view data, size_t* consumed) {
  *consumed = 0;
  if (state_ == State::kFailed) return FrameOutcome::kError;
  if (state_ == State::kDone) {
    state_ = State::kLength;
    have_ = 0;
    length_ = 0;
  }
  while (true) {
    size_t want = needed();
    size_t take = data.size() - *consumed < want ? data.size() - *consumed : want;
    if (take > 0) std::memcpy(buffer_.data() + have_, data.data() + *consumed, take);
    have_ += take;
    *consumed += take;
    if (take < want) return FrameOutcome::kNeedMore;
    if (state_ == State::kBody) {
      state_ = State::kDone;
      return FrameOutcome::kComplete;
    }
    // The four length octets are in: check them before accepting a body.
    length_ = GetU32(buffer_.data());
    if (length_ < kHeaderLength || length_ > kMaxPduLength) {
      error_ = length_ < kHeaderLength ? FrameError::kLengthTooSmall : FrameError::kLengthTooLarge;
      state_ = State::kFailed;
      return FrameOutcome::kError;
    }
    state_ = State::kBody;
  }
}

std::string_view PduFramer::pdu() const {
  if (state_ != State::kDone) return {};
  return std::string_view(buffer_.data(), length_);
}

size_t PduFramer::needed() const {
  switch (state_) {
    case State::kLength:
      return kLengthOctets - have_;
    case State::kBody:
      return length_ - have_;
    case State::kDone:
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
}

}  // namespace kel::smpp
