/*
 * Turns a multipart/form-data body into a query string and a list of uploaded files. SplitParts
 * cuts the body at delimiter lines into header and content views. DispositionValue reads name= and
 * filename= from each part's headers. ConvertMultipart then appends an escaped name=value& for
 * each named part while copying each file's contents under its base name.
 */
#include "service/http/server/multipart.h"

#include "platform/text.h"

namespace kel::http {
namespace {

constexpr size_t kNameMax = 200;

// Value of `key` (e.g. "name=") in a part's headers, quotes optional.
std::optional<std::string> DispositionValue(std::string_view headers, std::string_view key) {
  // Each hit is tried until one stands at the start or after a blank, ';', tab or newline; in
  // filename="a"; name="f" the hit inside filename= is skipped and "f" is returned.
  for (size_t at = FindNoCase(headers, key); at != std::string_view::npos;
       at = FindNoCase(headers, key, at + 1)) {
    // "filename=" also contains "name=": require a separator before the key.
    if (at > 0) {
      char before = headers[at - 1];
      if (before != ' ' && before != ';' && before != '\t' && before != '\n') continue;
    }
    std::string_view rest = headers.substr(at + key.size());
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t end = rest.find('"', 1);
      // An unclosed quote takes the rest of the headers, which the cut below ends at the first
      // line break.
      value = std::string(rest.substr(1, end == std::string_view::npos ? end : end - 1));
    } else {
      size_t end = 0;
      while (end < rest.size() && rest[end] != ';' && static_cast<unsigned char>(rest[end]) > 32)
        ++end;
      value = std::string(rest.substr(0, end));
    }
    size_t line_end = value.find_first_of("\r\n");
    if (line_end != std::string::npos) value.resize(line_end);
    return value;
  }
  return std::nullopt;
}

// Keeps what follows the last '/' or '\', so "C:\dir\a.txt" gives "a.txt".
std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (char& c : base)
    if (c == '\0') c = '_';
  return base;
}

bool UsableFileName(const std::string& name) {
  return !name.empty() && name != "." && name != "..";
}

struct Part {
  std::string_view headers;
  std::string_view content;
};

// Splits the body at the delimiter lines of `boundary`.
std::vector<Part> SplitParts(std::string_view body, std::string_view boundary) {
  std::vector<Part> parts;
  std::string delimiter = "--" + std::string(boundary);
  size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    size_t start = at + delimiter.size();
    // A delimiter followed by "--" closes the body; anything after it is ignored.
    if (body.substr(start, 2) == "--") break;  // closing delimiter
    size_t line_end = body.find('\n', start);
    // A delimiter with no line break after it ends a truncated body.
    if (line_end == std::string_view::npos) break;
    size_t next = body.find(delimiter, line_end + 1);
    std::string_view part =
        body.substr(line_end + 1, next == std::string_view::npos ? std::string_view::npos
                                                                 : next - (line_end + 1));
    // The line break before the next delimiter belongs to the delimiter.
    if (next != std::string_view::npos) {
      if (!part.empty() && part.back() == '\n') part.remove_suffix(1);
      if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
    }
    size_t blank = part.find("\r\n\r\n");
    size_t skip = 4;
    size_t lf = part.find("\n\n");
    // Headers end at the first blank line, written CRLF CRLF or LF LF, and skip is that
    // separator's length; a part with no blank line is dropped.
    if (lf != std::string_view::npos && (blank == std::string_view::npos || lf < blank)) {
      blank = lf;
      skip = 2;
    }
    if (blank != std::string_view::npos)
      parts.push_back(Part{part.substr(0, blank), part.substr(blank + skip)});
    at = next;
  }
  return parts;
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view headers) {
  if (FindNoCase(headers, "multipart/form-data") == std::string_view::npos &&
      FindNoCase(headers, "multipart\\form-data") == std::string_view::npos)
    return std::nullopt;
  size_t at = FindNoCase(headers, "boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = headers.substr(at + 9);
  std::string value;
  if (!rest.empty() && rest.front() == '"') {
    size_t end = rest.find('"', 1);
    // An unclosed quoted boundary is refused.
    if (end == std::string_view::npos) return std::nullopt;
    value = std::string(rest.substr(1, end - 1));
  } else {
    size_t end = 0;
    while (end < rest.size() && rest[end] != ';' && static_cast<unsigned char>(rest[end]) > 32)
      ++end;
    value = std::string(rest.substr(0, end));
  }
  if (value.empty() || value.size() > 200) return std::nullopt;
  return value;
}

std::string EscapeFieldValue(std::string_view value) {
  std::string out;
  std::string_view trimmed = TrimRightControl(value);
  for (char c : trimmed) {
    switch (c) {
      case ' ':
        out += '+';
        break;
      // '+' is escaped because the reader turns '+' into a blank, and '&' and '?' because they end
      // a value there; '%' would start an escape.
      case '+':
        out += "%2B";
        break;
      case '&':
        out += "%26";
        break;
      case '?':
        out += "%3F";
        break;
      case '%':
        out += "%25";
        break;
      default:
        out += c;
    }
  }
  return out;
}

MultipartResult ConvertMultipart(std::string_view body, std::string_view boundary) {
  MultipartResult result;
  for (const Part& part : SplitParts(body, boundary)) {
    std::optional<std::string> name = DispositionValue(part.headers, "name=");
    std::optional<std::string> file = DispositionValue(part.headers, "filename=");
    // An empty filename= counts as a plain field, so its content goes into the query.
    bool is_file = file && !file->empty();
    if (is_file) {
      std::string base = BaseName(*file);
      if (UsableFileName(base)) result.files.push_back({base, std::string(part.content)});
    }
    if (!name) continue;
    result.query += CutTo(*name, kNameMax);
    result.query += '=';
    // A file's query value is its escaped base name even when the file itself was dropped as
    // unusable: filename="dir/" adds no file but gives "f=&" for name "f".
    result.query += is_file ? EscapeFieldValue(BaseName(*file)) : EscapeFieldValue(part.content);
    result.query += '&';
  }
  return result;
}

}  // namespace kel::http
