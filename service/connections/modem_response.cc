/*
 * Scans received modem bytes line by line for unsolicited indications and cuts each complete one
 * out of the buffer, so that only the answer to the current command remains. Append copies what
 * fits, then walks the line starts from scan_from_ and passes each one to TakeAt. TakeAt matches
 * kPrefixes, uses the mode to decide whether a second line belongs to the indication, and erases
 * the lines it takes. Between calls, pending_ and scan_from_ mark where the next scan must begin.
 * HasError, HasOkAfter and HasPrompt read the same text_ that Append leaves behind.
 */
#include "service/connections/modem_response.h"

#include <algorithm>
#include <array>

namespace kel::connections {
namespace {

struct IndicationPrefix {
  std::string_view prefix;
  IndicationKind kind;
  bool two_lines_in_pdu_mode;
  bool two_lines_in_text_mode;
};

// In text mode only "+CMT:" has a second line; in PDU mode both "+CMT:" and "+CDS:" do.
constexpr std::array<IndicationPrefix, 4> kPrefixes{{
    {"+CMT:", IndicationKind::kMessage, true, true},
    {"+CDS:", IndicationKind::kStatusReport, true, false},
    {"+CMTI:", IndicationKind::kMessageStored, false, false},
    {"+CDSI:", IndicationKind::kReportStored, false, false},
}};

bool IsEol(char c) { return c == '\r' || c == '\n'; }

bool IsHexLine(std::string_view line) {
  // An empty line is not hex, so a blank line never passes as a PDU body.
  if (line.empty()) return false;
  for (char c : line)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The end of the line starting at `at` (the position of its CR or LF), or npos.
size_t LineEnd(const std::string& text, size_t at) {
  for (size_t i = at; i < text.size(); ++i)
    if (IsEol(text[i])) return i;
  return std::string::npos;
}

}  // namespace

bool IsOk(std::string_view text) {
  return text.find("OK\n") != std::string_view::npos || text.find("OK\r") != std::string_view::npos;
}

void ResponseBuffer::Append(std::string_view bytes, std::vector<Indication>* out) {
  // Once text_ reaches capacity_, room is zero and the new bytes are dropped rather than kept for
  // later.
  size_t room = capacity_ > text_.size() ? capacity_ - text_.size() : 0;
  for (char c : bytes.substr(0, room)) text_.push_back(c == '\0' ? ' ' : c);
  // Only lines that were incomplete at the last call can hold anything new.
  pending_ = false;
  // The min guards against a scan_from_ that now lies past the end, because earlier takes erased
  // text.
  size_t at = std::min(scan_from_, text_.size());
  size_t pending_at = std::string::npos;
  while (at < text_.size()) {
    // Only line starts are tried. After a take, the same position holds the text that followed, so
    // the loop continues without advancing.
    if (at == 0 || IsEol(text_[at - 1])) {
      if (TakeAt(at, out)) continue;
      // Only the first incomplete indication is remembered; the next call rescans from it.
      if (pending_ && pending_at == std::string::npos) pending_at = at;
    }
    ++at;
  }
  // With nothing pending, the next scan starts after the last CR or LF, the only line that can
  // still grow: "OK\r\n+CM" gives last_line 3 and scan_from_ 4.
  size_t last_line = text_.find_last_of("\r\n");
  scan_from_ = pending_at != std::string::npos  ? pending_at
               : last_line == std::string::npos ? 0
                                                : last_line + 1;
}

bool ResponseBuffer::TakeAt(size_t at, std::vector<Indication>* out) {
  for (const IndicationPrefix& p : kPrefixes) {
    if (text_.compare(at, p.prefix.size(), p.prefix) != 0) continue;
    size_t header_end = LineEnd(text_, at);
    // A header without its line end is left in place and marked pending.
    if (header_end == std::string::npos) {
      pending_ = true;
      return false;
    }
    Indication ind{p.kind, text_.substr(at, header_end - at), ""};
    size_t end = header_end;
    if (text_mode_ ? p.two_lines_in_text_mode : p.two_lines_in_pdu_mode) {
      size_t body = header_end;
      while (body < text_.size() && IsEol(text_[body])) ++body;
      size_t body_end = LineEnd(text_, body);
      if (body_end == std::string::npos) {
        // The body may still be arriving when it has not started, or in text mode, or while
        // everything so far is hex. Otherwise the unended non-hex text is not treated as a body.
        if (text_mode_ || body == text_.size() || IsHexLine(std::string_view(text_).substr(body))) {
          pending_ = true;
          return false;
        }
        // An empty body fails IsHexLine below, so in PDU mode only the header is dropped.
        body_end = body;  // not hex: the header alone goes
      }
      ind.body = text_.substr(body, body_end - body);
      if (!text_mode_ && !IsHexLine(ind.body)) {
        // This erase stops before the header's line end, so the following line is still seen as a
        // line start and scanned normally.
        text_.erase(at, header_end - at);
        return true;
      }
      end = body_end;
    }
    // The erase ends before the last line end, so the CR or LF stays and the text after it still
    // starts a line.
    text_.erase(at, end - at);
    out->push_back(std::move(ind));
    return true;
  }
  return false;
}

bool ResponseBuffer::HasError() const {
  size_t at = text_.find("ERROR");
  if (at == std::string::npos) return false;
  // "ERROR" counts only once a CR or LF follows it; 5 is its length. A partly received error line
  // does not end a wait.
  for (size_t i = at + 5; i < text_.size(); ++i)
    if (IsEol(text_[i])) return true;
  return false;
}

bool ResponseBuffer::HasOkAfter(std::string_view pattern) const {
  size_t from = 0;
  // An empty pattern checks for OK in the whole text.
  if (!pattern.empty()) {
    from = text_.find(pattern);
    if (from == std::string::npos) return false;
  }
  return IsOk(std::string_view(text_).substr(from));
}

}  // namespace kel::connections
