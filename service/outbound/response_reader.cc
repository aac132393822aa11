/*
 * Parses the response as a state machine: Feed hands each piece of input to the handler for the
 * current state, which returns how many bytes it used, and repeats until the input runs out or the
 * state is kDone or kFailed. The header collects in message_ until a blank line; StartBody then
 * picks the framing from the status and header fields and moves to a length, until-close or
 * chunked state. Chunk-size, chunk-end and trailer lines are assembled in line_ across calls by
 * TakeLine. Complete and Fail are the only ways into the two final states.
 */
#include "service/outbound/response_reader.h"

#include <cstdio>
#include <optional>

#include "platform/text.h"

namespace kel::outbound {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxLineBytes = 1024;

// Offset just past the blank line that ends the header, searching from
// `from`; 0 when not there yet.
size_t HeaderEnd(const std::string& text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    // Accepts both a bare LF LF and CR LF CR LF as the end; for "\r\n\r\n" the final LF is
    // preceded by CR and then LF.
    if (i >= 1 && text[i - 1] == '\n') return i + 1;
    if (i >= 2 && text[i - 1] == '\r' && text[i - 2] == '\n') return i + 1;
  }
  return 0;
}

// "HTTP/1.x NNN ..." -> NNN, or 0.
int StatusOf(std::string_view header) {
  if (!StartsWithNoCase(header, "HTTP/")) return 0;
  // E.g. "HTTP/1.1 200 OK": the space is at 8, digits 9 to 11 give 200; a code below 100 is
  // treated as no status.
  size_t space = header.find(' ');
  if (space == std::string_view::npos || header.size() < space + 4) return 0;
  int status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    char c = header[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status >= 100 ? status : 0;
}

std::string_view WithoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string_view ResponseReader::Header(std::string_view name) const {
  // Only the header is searched; the search starts after the first LF, so the status line is never
  // matched as a field.
  std::string_view header = std::string_view(message_).substr(0, body_offset_);
  size_t at = header.find('\n');
  while (at != std::string_view::npos && at + 1 < header.size()) {
    size_t end = header.find('\n', at + 1);
    std::string_view line = WithoutCr(header.substr(at + 1, end - at - 1));
    // The colon must follow the name directly, so "Content-Length-X:" does not match
    // "Content-Length".
    if (line.size() > name.size() && line[name.size()] == ':' && StartsWithNoCase(line, name))
      return TrimBlanks(line.substr(name.size() + 1));
    at = end;
  }
  return {};
}

ResponseReader::Result ResponseReader::Feed(std::string_view bytes) {
  while (!bytes.empty() && state_ != State::kDone && state_ != State::kFailed) {
    size_t used = 0;
    switch (state_) {
      case State::kHeader:
        used = FeedHeader(bytes);
        break;
      case State::kLength:
        // Consumes no more than the declared length; bytes beyond it stay in the input and are not
        // used once the state is kDone.
        used = std::min(remaining_, bytes.size());
        remaining_ -= used;
        if (AppendBody(bytes.substr(0, used)) && remaining_ == 0) Complete("Ok");
        break;
      case State::kUntilClose:
        used = bytes.size();
        AppendBody(bytes);
        break;
      case State::kChunkSize:
        used = FeedChunkSize(bytes);
        break;
      case State::kChunkData:
        used = FeedChunkData(bytes);
        break;
      case State::kChunkDataEnd:
      case State::kTrailer:
        used = FeedLine(bytes);
        break;
      case State::kDone:
      case State::kFailed:
        break;
    }
    bytes.remove_prefix(used);
  }
  return Outcome();
}

ResponseReader::Result ResponseReader::Finish() {
  // A body without length or chunking ends only here; this text is also what KeepsConnection
  // compares against to refuse reuse.
  if (state_ == State::kUntilClose) Complete("ioctlsocket indicates end of request");
  if (state_ == State::kDone || state_ == State::kFailed) return Outcome();
  return Fail(message_.empty() ? "connection closed without a response"
                               : "connection closed before the response was complete");
}

size_t ResponseReader::FeedHeader(std::string_view bytes) {
  size_t old_size = message_.size();
  // Copies at most 4 bytes beyond the 64 KiB cap, so a header that ends just past the limit is
  // still recognised before the size check fails it.
  size_t take = std::min(bytes.size(), kMaxHeaderBytes + 4 - std::min(old_size, kMaxHeaderBytes));
  message_.append(bytes.substr(0, take));
  // Searches from two bytes before the new data, because the blank line may straddle two calls.
  size_t end = HeaderEnd(message_, old_size >= 2 ? old_size - 2 : 0);
  if (end == 0) {
    if (message_.size() > kMaxHeaderBytes) Fail("response header larger than 64 KiB");
    return take;
  }
  // Bytes after the blank line are cut off here and reported as unused, so Feed passes them again
  // to the body state.
  message_.resize(end);
  size_t used = end - old_size;
  status_ = StatusOf(message_);
  if (status_ == 0) {
    Fail("not an HTTP response");
  } else if (status_ < 200) {
    // State stays kHeader and body_offset_ stays 0, so the next header is read from scratch as if
    // it were the first.
    message_.clear();  // "100 Continue" and other interim answers
  } else {
    body_offset_ = end;
    StartBody();
  }
  return used;
}

void ResponseReader::StartBody() {
  if (head_only_) {
    Complete("HEAD Ok");
  } else if (status_ == 204 || status_ == 304) {
    Complete("204 or 304 Response Ok");
  } else if (FindNoCase(Header("Transfer-Encoding"), "chunked") != std::string_view::npos) {
    state_ = State::kChunkSize;
  } else if (std::string_view length = Header("Content-Length"); !length.empty()) {
    size_t value = 0;
    for (char c : length) {
      // Stops as soon as the value exceeds the cap, so a long run of digits cannot grow it
      // further.
      if (c < '0' || c > '9' || value > max_bytes_) {
        Fail("Invalid Content-Length");
        return;
      }
      value = value * 10 + static_cast<size_t>(c - '0');
    }
    // The body must fit together with the header: e.g. a cap of 1000 and a 200-byte header allow
    // at most 800 body bytes.
    if (value > max_bytes_ - std::min(max_bytes_, body_offset_)) {
      Fail("response larger than " + std::to_string(max_bytes_) + " bytes");
      return;
    }
    remaining_ = value;
    state_ = State::kLength;
    if (value == 0) Complete("Ok");
  } else {
    state_ = State::kUntilClose;
  }
}

// Collects bytes up to and including the next LF in line_; *take is what
// was used. The line without its CR LF once complete, else nullopt (also
// when it grew too long, which fails the response).
std::optional<std::string_view> ResponseReader::TakeLine(std::string_view bytes, size_t* take) {
  size_t newline = bytes.find('\n');
  *take = newline == std::string_view::npos ? bytes.size() : newline + 1;
  line_.append(bytes.substr(0, *take));
  // The limit covers the whole line including CR LF, accumulated over calls.
  if (line_.size() > kMaxLineBytes) {
    Fail("Invalid length in chunked HTTP response");
    return std::nullopt;
  }
  if (newline == std::string_view::npos) return std::nullopt;
  // Drops the LF, then any CR before it.
  return WithoutCr(std::string_view(line_).substr(0, line_.size() - 1));
}

size_t ResponseReader::FeedChunkSize(std::string_view bytes) {
  size_t take = 0;
  std::optional<std::string_view> line = TakeLine(bytes, &take);
  if (!line) return take;
  size_t size = 0;
  size_t digits = 0;
  // Reads leading hex digits, e.g. "1a;name=x" gives 26 and stops at ';'.
  for (; digits < line->size() && HexValue((*line)[digits]) >= 0; ++digits) {
    size = size * 16 + static_cast<size_t>(HexValue((*line)[digits]));
    if (size > max_bytes_) {
      Fail("Invalid length in chunked HTTP response");
      return take;
    }
  }
  // After the digits only the end of the line, a chunk extension (';') or a space is accepted.
  bool rest_ok = digits == line->size() || (*line)[digits] == ';' || (*line)[digits] == ' ';
  if (digits == 0 || !rest_ok) {
    char text[64];
    // Shows the two bytes at the first non-hex position, taken from line_ which still holds CR LF;
    // e.g. "zz\r\n" shows "7A 7A".
    snprintf(text, sizeof text, "Invalid character in chunked length field:  %02X %02X",
             digits < line_.size() ? static_cast<uint8_t>(line_[digits]) : 0,
             digits + 1 < line_.size() ? static_cast<uint8_t>(line_[digits + 1]) : 0);
    Fail(text);
    return take;
  }
  line_.clear();
  remaining_ = size;
  // A zero-size chunk ends the data; trailer lines follow up to an empty line.
  state_ = size == 0 ? State::kTrailer : State::kChunkData;
  return take;
}

size_t ResponseReader::FeedChunkData(std::string_view bytes) {
  size_t take = std::min(remaining_, bytes.size());
  remaining_ -= take;
  // When a chunk is used up, its terminating CR LF is expected next.
  if (AppendBody(bytes.substr(0, take)) && remaining_ == 0) state_ = State::kChunkDataEnd;
  return take;
}

// One line after chunk data (must be empty) or of the trailer (ends at an
// empty line).
size_t ResponseReader::FeedLine(std::string_view bytes) {
  size_t take = 0;
  std::optional<std::string_view> line = TakeLine(bytes, &take);
  if (!line) return take;
  bool empty = line->empty();
  line_.clear();
  if (state_ == State::kChunkDataEnd) {
    // The line after chunk data must be empty; anything there means the chunk size was wrong.
    if (!empty) {
      Fail("Invalid chunk end in chunked HTTP response");
      return take;
    }
    state_ = State::kChunkSize;
  } else if (empty) {
    // Non-empty trailer lines are read and discarded.
    Complete("Chunked response Ok");
  }
  return take;
}

bool ResponseReader::AppendBody(std::string_view bytes) {
  // The cap counts the whole message_, header included.
  if (message_.size() + bytes.size() > max_bytes_) {
    Fail("response larger than " + std::to_string(max_bytes_) + " bytes");
    return false;
  }
  message_.append(bytes);
  return true;
}

void ResponseReader::Complete(const char* how) {
  state_ = State::kDone;
  how_complete_ = how;
}

ResponseReader::Result ResponseReader::Fail(std::string text) {
  state_ = State::kFailed;
  error_ = std::move(text);
  return Result::kError;
}

ResponseReader::Result ResponseReader::Outcome() const {
  if (state_ == State::kDone) return Result::kComplete;
  if (state_ == State::kFailed) return Result::kError;
  return Result::kNeedMore;
}

}  // namespace kel::outbound
