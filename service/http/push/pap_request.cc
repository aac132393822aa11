/*
 * Parses a PAP multipart body by hand. The boundary from the Content-Type header gives a
 * delimiter, and three occurrences of it frame the control part and the content part. The control
 * part is scanned with the XML reader for the push id and the recipient addresses. The headers of
 * the content part give the content type, charset, SEC, MAC, application id, initiator URI and
 * push flag, and its body is the content, optionally cut to its Content-length. Each check returns
 * a fixed text at the first failure, and every kept string is cut to a fixed maximum.
 */
#include "service/http/push/pap_request.h"

#include "platform/text.h"
#include "service/http/server/request.h"
#include "service/wbxml/xml_reader.h"

namespace kel::http {
namespace {

constexpr size_t kMaxBoundary = 150;
constexpr size_t kMaxPushId = 499;
constexpr size_t kMaxAddress = 1023;

// Stops at the first character below 32 (CR, LF, tab), so a header value never carries its line
// end or the next header.
std::string_view UpToControl(std::string_view s) {
  size_t end = 0;
  while (end < s.size() && static_cast<unsigned char>(s[end]) >= 32) ++end;
  return s.substr(0, end);
}

// Treats every character of code 32 or below as white space, not only space and tab.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::string Cut(std::string_view s, size_t max) { return std::string(s.substr(0, max)); }

// A header or parameter value: quotes removed, up to `max` characters.
std::string Unquote(std::string_view v, size_t max) {
  v = Trim(v);
  // Only a matching pair of quotes is removed: "abc" and 'abc' lose their quotes, while "abc'
  // keeps both.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return Cut(v, max);
}

// The boundary parameter: quoted or bare, ended by ';', the closing quote
// or (bare) any character of code 32 or below.
std::optional<std::string> Boundary(std::string_view content_type) {
  size_t at = FindNoCase(content_type, "boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  // 9 is the length of "boundary=". The match ignores case, so "Boundary=" is found too.
  std::string_view v = content_type.substr(at + 9);
  char quote = !v.empty() && (v[0] == '"' || v[0] == '\'') ? v[0] : 0;
  if (quote) v.remove_prefix(1);
  std::string out;
  for (char c : v) {
    if (c == ';' || (quote && c == quote) || (!quote && static_cast<unsigned char>(c) <= ' '))
      break;
    out.push_back(c);
  }
  // When "boundary=" is followed directly by ';' or by the closing quote, the value is empty and
  // is treated as missing.
  if (out.empty()) return std::nullopt;
  return Cut(out, kMaxBoundary);
}

// The end of one parameter: the next ';' outside quotes.
size_t ParameterEnd(std::string_view p) {
  char quote = 0;
  for (size_t k = 0; k < p.size(); ++k) {
    // Inside quotes a ';' is content. The quote ends only at the same character that opened it, so
    // 'a"b' is one quoted value.
    if (quote) {
      if (p[k] == quote) quote = 0;
    } else if (p[k] == '"' || p[k] == '\'') {
      quote = p[k];
    } else if (p[k] == ';') {
      return k;
    }
  }
  return p.size();
}

// A parameter of a header value ("charset=", "SEC=", "MAC="); a quoted
// value keeps a ';' it holds.
std::string Parameter(std::string_view value, std::string_view name, size_t max) {
  // The first segment is the content type itself and is skipped. Example: for text/plain;
  // charset="a;b"; SEC=1 the segments are charset="a;b" and then SEC=1, so charset gives a;b and
  // SEC gives 1.
  size_t at = ParameterEnd(value);
  while (at < value.size()) {
    std::string_view rest = value.substr(at + 1);
    size_t end = ParameterEnd(rest);
    std::string_view param = rest.substr(0, end);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && EqualsNoCase(Trim(param.substr(0, eq)), name))
      return Unquote(param.substr(eq + 1), max);
    // Advances past the ';' and this parameter, keeping at as an index into value.
    at += 1 + end;
  }
  return "";
}

std::optional<unsigned> Decimal(std::string_view v) {
  v = Trim(v);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  if (v.empty() || v[0] < '0' || v[0] > '9') return std::nullopt;
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    // Once n passes 100000000 it stops growing, so the largest result is 1000000009 and the
    // unsigned value cannot overflow. "12ab" gives 12, and one leading quote is skipped.
    n = n > 100000000 ? n : n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

void ReadControl(std::string_view control, PushAccessRequest* r) {
  wbxml::XmlReader reader(control);
  for (wbxml::XmlEvent e = reader.Next(); e != wbxml::XmlEvent::kEnd; e = reader.Next()) {
    if (e != wbxml::XmlEvent::kStartTag) continue;
    bool push_message = EqualsNoCase(reader.name(), "push-message");
    bool address = EqualsNoCase(reader.name(), "address");
    for (size_t i = 0; i < reader.attribute_count(); ++i) {
      const wbxml::XmlAttribute& a = reader.attribute(i);
      // A later push-message start tag that has a push-id replaces the id taken from an earlier
      // one.
      if (push_message && EqualsNoCase(a.name, "push-id")) r->push_id = Cut(a.value, kMaxPushId);
      if (address && EqualsNoCase(a.name, "address-value") &&
          r->recipients.size() < kMaxPushRecipients) {
        std::string recipient = PushRecipient(a.value.substr(0, kMaxAddress));
        if (!recipient.empty()) r->recipients.push_back(std::move(recipient));
      }
    }
  }
}

void ReadContentHeaders(std::string_view headers, PushAccessRequest* r) {
  if (auto v = FindHeader(headers, "Content-type")) {
    std::string_view line = UpToControl(*v);
    r->content_type = ContentTypeOnly(line);
    // Parameters are read from the whole line, not from the content type alone, and each value is
    // cut to 99 characters.
    r->charset = Parameter(line, "charset", 99);
    r->sec = Parameter(line, "SEC", 99);
    r->mac = Parameter(line, "MAC", 99);
  }
  if (auto v = FindHeader(headers, "X-Wap-Application-ID"))
    r->application_id = Unquote(UpToControl(*v), 99);
  if (auto v = FindHeader(headers, "X-Wap-Initiator-URI"))
    r->initiator_uri = Unquote(UpToControl(*v), 249);
  // A value that is not a number leaves push_flag empty, because Decimal returns nullopt.
  if (auto v = FindHeader(headers, "Push-flag")) r->push_flag = Decimal(UpToControl(*v));
}

// Skips the rest of a delimiter line (transport padding, CR LF).
size_t AfterLine(std::string_view body, size_t at) {
  size_t lf = body.find('\n', at);
  return lf == std::string_view::npos ? body.size() : lf + 1;
}

// The end of a part's content: the CR LF before the delimiter belongs to it.
size_t ContentEnd(std::string_view body, size_t delimiter) {
  size_t end = delimiter;
  // The LF is removed before the CR, so both "\r\n" and a bare "\n" before the delimiter are
  // dropped from the content.
  if (end > 0 && body[end - 1] == '\n') --end;
  if (end > 0 && body[end - 1] == '\r') --end;
  return end;
}

// A part's header block and where its content starts.
std::string_view PartHeaders(std::string_view part, size_t* content) {
  size_t blank = part.find("\r\n\r\n");
  size_t lf_blank = part.find("\n\n");
  // Whichever blank line comes first wins. The returned block keeps the line end of its last
  // header, so that header can still be found.
  if (blank != std::string_view::npos && (lf_blank == std::string_view::npos || blank < lf_blank)) {
    *content = blank + 4;
    return part.substr(0, blank + 2);
  }
  if (lf_blank != std::string_view::npos) {
    *content = lf_blank + 2;
    return part.substr(0, lf_blank + 1);
  }
  *content = 0;
  return {};
}

}  // namespace

std::string ContentTypeOnly(std::string_view value) {
  // Only the text before the first unquoted ';' is kept, cut to 499 characters.
  return Unquote(value.substr(0, ParameterEnd(value)), 499);
}

std::string HeaderParameter(std::string_view value, std::string_view name, size_t max) {
  return Parameter(value, name, max);
}

std::string PushRecipient(std::string_view v) {
  // Example: "WAPPUSH=+4412345/TYPE=PLMN@x" loses its prefix, then everything from '@', then
  // everything from "/TYPE=", which leaves "+4412345".
  if (StartsWithNoCase(v, "wappush=")) v.remove_prefix(8);
  v = v.substr(0, v.find('@'));
  if (size_t type = FindNoCase(v, "/TYPE="); type != std::string_view::npos) v = v.substr(0, type);
  return std::string(Trim(v));
}

PushAccessParse ParsePushAccessRequest(bool post, std::string_view headers, std::string_view body) {
  auto fail = [](std::string text) { return PushAccessParse{std::nullopt, std::move(text)}; };
  std::optional<std::string_view> type = FindHeader(headers, "Content-Type");
  if (!post || !type)
    return fail("Unsupported or invalid Push Access Protocol (PAP) request - missing content type");
  std::string_view content_type = UpToControl(*type);
  if (!StartsWithNoCase(content_type, "multipart/"))
    return fail(
        "Unsupported or invalid Push Access Protocol (PAP) request - request is not multipart");
  std::optional<std::string> boundary = Boundary(content_type);
  if (!boundary) return fail("Multipart MIME boundary invalid or missing");
  std::string delimiter = "--" + *boundary;

  size_t first = body.find(delimiter);
  if (first == std::string_view::npos) return fail("Invalid MIME boundary");
  // The control part starts on the line after the first delimiter, so anything after the boundary
  // on that line is ignored.
  size_t control_start = AfterLine(body, first + delimiter.size());
  size_t second = body.find(delimiter, control_start);
  if (second == std::string_view::npos) return fail("Closing MIME boundary not found");
  size_t after_second = second + delimiter.size();
  // A "--" right after the second delimiter marks the closing delimiter, which means there is no
  // content part. A delimiter line that ends the body also leaves no content part.
  if (body.substr(after_second).starts_with("--") || AfterLine(body, after_second) >= body.size())
    return fail("Push MIME content part not found");
  size_t content_part = AfterLine(body, after_second);
  size_t third = body.find(delimiter, content_part);
  if (third == std::string_view::npos)
    return fail("Closing MIME boundary for push content part not found");

  PushAccessRequest r;
  ReadControl(body.substr(control_start, ContentEnd(body, second) - control_start), &r);
  // Recipients are checked before the content part is read, so a request that fails both checks
  // reports only this one.
  if (r.recipients.empty()) return fail("No valid push recipients");

  std::string_view part = body.substr(content_part, ContentEnd(body, third) - content_part);
  size_t content = 0;
  std::string_view part_headers = PartHeaders(part, &content);
  ReadContentHeaders(part_headers, &r);
  std::string_view data = part.substr(content);
  if (auto v = FindHeader(part_headers, "Content-length")) {
    // Content-length can only shorten the data: substr stops at the end of the part, so a larger
    // length keeps the whole part.
    if (std::optional<unsigned> length = Decimal(UpToControl(*v)))
      data = part.substr(content, *length);
  }
  if (data.empty() || r.content_type.empty()) return fail("Invalid push content");
  r.content.assign(data);
  return PushAccessParse{std::move(r), ""};
}

}  // namespace kel::http
