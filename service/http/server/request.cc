#include "service/http/server/request.h"

#include <cstdint>
#include <cstring>

#include "platform/text.h"

namespace kel::http {
namespace {

constexpr size_t kHeaderValueMax = 100;
constexpr size_t kCredentialsMax = 250;
constexpr size_t kPathMax = 1024;

// The position of the first character below 32 at or after `at`, or the
// size. Eight characters at a time: (w - 0x20 in each byte) & ~w has a
// byte's top bit set only if some byte of w is below 0x20, so a word
// without one is passed over whole and the exact place is found byte by
// byte.
size_t NextControl(std::string_view s, size_t at) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kTops = 0x8080808080808080ULL;
  while (at + 8 <= s.size()) {
    uint64_t w;
    memcpy(&w, s.data() + at, sizeof w);
    if (((w - kOnes * 0x20) & ~w & kTops) != 0) break;
    at += 8;
  }
  while (at < s.size() && static_cast<unsigned char>(s[at]) >= 32) ++at;
  return at;
}

// Value up to max_chars, ending before the first character at or below
// `stop_at_or_below`.
std::string_view HeaderValue(std::string_view headers, std::string_view name, size_t max_chars,
                             unsigned char stop_at_or_below) {
  std::optional<std::string_view> raw = FindHeader(headers, name);
  if (!raw) return "";
  size_t end = 0;
  while (end < raw->size() &&
         end<max_chars&& static_cast<unsigned char>((*raw)[end])> stop_at_or_below)
    ++end;
  return raw->substr(0, end);
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A group of two or three characters carries one or two octets.
void FlushPartial(uint32_t bits, int count, std::string* out) {
  if (count < 2) return;
  bits <<= 6 * (4 - count);
  out->push_back(static_cast<char>((bits >> 16) & 0xFF));
  if (count == 3) out->push_back(static_cast<char>((bits >> 8) & 0xFF));
}

}  // namespace

std::string_view RequestBuffer::request_line() const {
  size_t end = 0;
  while (end < data.size() && static_cast<unsigned char>(data[end]) >= 32) ++end;
  return std::string_view(data).substr(0, end);
}

std::optional<size_t> FindHeaderEnd(std::string* text, size_t* body) {
  std::string& s = *text;
  for (size_t i = s.find('\n'); i != std::string::npos; i = s.find('\n', i + 1)) {
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] != '\n') s[i + 1] = '\n';
    size_t j = i + 1;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\r' || s[j] == '\0')) ++j;
    if (j < s.size() && s[j] == '\n') {
      *body = j + 1;
      return i;
    }
  }
  return std::nullopt;
}

bool CheckComplete(RequestBuffer* request) {
  std::string& s = request->data;
  if (!request->headers_complete) {
    size_t body = 0;
    bool found = FindHeaderEnd(&s, &body).has_value();
    // NULs become blanks in the request line and headers only; the body is
    // kept byte for byte (binary uploads and push content carry NULs).
    size_t header_bytes = found ? body : s.size();
    for (size_t i = request->scanned; i < header_bytes; ++i)
      if (s[i] == '\0') s[i] = ' ';
    request->scanned = header_bytes;
    if (!found) return false;
    request->headers_complete = true;
    request->body_offset = body;
    std::optional<std::string_view> length = FindHeader(request->headers(), "Content-length");
    // Leading digits only; a huge value saturates (and the size limit refuses it).
    size_t v = 0;
    for (char c : length.value_or("")) {
      if (c < '0' || c > '9') break;
      v = v > SIZE_MAX / 20 ? SIZE_MAX / 2 : v * 10 + static_cast<size_t>(c - '0');
    }
    request->content_length = v;
  }
  return s.size() - request->body_offset >= request->content_length;
}

std::optional<std::string_view> FindHeader(std::string_view headers, std::string_view name) {
  // Only the start and the places right after a character below 32 are
  // looked at: from each, the scan runs to the next such character.
  for (size_t at = 0; at + name.size() < headers.size();) {
    size_t colon = at + name.size();
    if (headers[colon] == ':' && EqualsNoCase(headers.substr(at, name.size()), name)) {
      size_t v = colon + 1;
      while (v < headers.size() && headers[v] == ' ') ++v;
      return headers.substr(v);
    }
    at = NextControl(headers, at) + 1;
  }
  return std::nullopt;
}

std::string UserAgent(std::string_view headers) {
  return std::string(HeaderValue(headers, "User-agent", kHeaderValueMax, 31));
}

bool FromBrowser(std::string_view headers) {
  return FindNoCase(HeaderValue(headers, "User-agent", kHeaderValueMax, 31), "Mozilla") !=
         std::string_view::npos;
}

std::string HostHeader(std::string_view headers) {
  return std::string(HeaderValue(headers, "Host", kHeaderValueMax, 32));
}

std::string AcceptHeader(std::string_view headers, size_t max_chars) {
  return std::string(HeaderValue(headers, "Accept", max_chars, 32));
}

std::string DecodeBase64(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) {
      // '=' or a stray character ends the group: the octets it holds are kept.
      FlushPartial(bits, count, &out);
      bits = 0;
      count = 0;
      continue;
    }
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      count = 0;
    }
  }
  FlushPartial(bits, count, &out);
  return out;
}

std::optional<BasicCredentials> BasicAuthorization(std::string_view headers) {
  std::optional<std::string_view> raw = FindHeader(headers, "Authorization");
  if (!raw || !StartsWithNoCase(*raw, "Basic")) return std::nullopt;
  std::string_view rest = raw->substr(5);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && end<kCredentialsMax&& static_cast<unsigned char>(rest[end])> 32)
    ++end;
  std::string decoded = DecodeBase64(rest.substr(0, end));
  BasicCredentials c;
  size_t colon = decoded.find(':');
  c.user = decoded.substr(0, colon);
  if (colon != std::string::npos) c.password = decoded.substr(colon + 1);
  return c;
}

std::string RequestPath(std::string_view request_line) {
  size_t first = request_line.find(' ');
  if (first == std::string_view::npos) return "";
  std::string_view rest = request_line.substr(first + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  size_t end = rest.find(' ');
  return std::string(CutTo(rest.substr(0, end), kPathMax));
}

bool IsPost(std::string_view request_line) { return StartsWithNoCase(request_line, "POST "); }

bool MayChangeState(std::string_view request_line) {
  if (!StartsWithNoCase(request_line, "GET ") && !StartsWithNoCase(request_line, "HEAD "))
    return true;
  return RequestPath(request_line).find('?') != std::string::npos;
}

}  // namespace kel::http
