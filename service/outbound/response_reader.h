// An incremental reader of one HTTP/1.x response, fed the bytes as they
// arrive (split anywhere, down to one byte at a time).
//
// It keeps the response as received in message(): the header, then the body
// with any chunk framing already removed. The end of the response is known
// from "Transfer-Encoding: chunked" (the terminating chunk and trailer),
// "Content-Length", a status of 204 or 304 or a head-only request (end of
// the header), or, with none of these, the peer closing the connection
// (Finish()). Interim 1xx responses are dropped and reading starts over.
//
// Every size a peer sends is checked before it is used: the header may hold
// at most 64 KiB, a chunk-size line 1 KiB, and the whole message at most the
// cap given at construction. Outcomes are kNeedMore, kComplete and kError
// (with error() naming the fault); after kComplete or kError further input
// is ignored. Not thread-safe; one reader per response.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kel::outbound {

class ResponseReader {
 public:
  enum class Result { kNeedMore, kComplete, kError };

  ResponseReader(bool head_only, size_t max_bytes) : head_only_(head_only), max_bytes_(max_bytes) {}

  Result Feed(std::string_view bytes);
  // The peer closed the connection: completes a response that ends there.
  Result Finish();

  bool header_complete() const { return body_offset_ != 0; }
  int status() const { return status_; }
  const std::string& message() const { return message_; }
  std::string& message() { return message_; }
  size_t body_offset() const { return body_offset_; }
  size_t body_length() const { return message_.size() - body_offset_; }
  // Value of a header field (name ignoring case, value trimmed), "" if absent.
  std::string_view Header(std::string_view name) const;
  const std::string& error() const { return error_; }
  // The debug text for how the response ended ("Ok", "Chunked response Ok" ...).
  const char* how_complete() const { return how_complete_; }

 private:
  enum class State {
    kHeader,
    kLength,
    kUntilClose,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailer,
    kDone,
    kFailed
  };

  size_t FeedHeader(std::string_view bytes);
  size_t FeedChunkSize(std::string_view bytes);
  size_t FeedChunkData(std::string_view bytes);
  size_t FeedLine(std::string_view bytes);
  std::optional<std::string_view> TakeLine(std::string_view bytes, size_t* take);
  void StartBody();
  bool AppendBody(std::string_view bytes);
  void Complete(const char* how);
  Result Fail(std::string text);
  Result Outcome() const;

  bool head_only_;
  size_t max_bytes_;
  State state_ = State::kHeader;
  std::string message_;
  std::string line_;        // a chunk-size or trailer line being collected
  size_t body_offset_ = 0;  // 0 until the header is complete
  size_t remaining_ = 0;    // content or chunk bytes still to come
  int status_ = 0;
  std::string error_;
  const char* how_complete_ = "";
};

}  // namespace kel::outbound
