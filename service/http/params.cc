#include "service/http/params.h"

#include <vector>

#include "platform/text.h"

namespace kel::http {
namespace {

bool StartsLine(std::string_view text, size_t at) {
  if (at == 0) return true;
  char c = text[at - 1];
  return c == '/' || c == '\\' || c == '?' || c == '&';
}

bool StartsBody(std::string_view text, size_t at) {
  if (at == 0) return true;
  char c = text[at - 1];
  return c == '?' || c == '&';
}

// Positions (just past "name=") of the occurrences of name in text.
template <typename Visit>
void ForEachOccurrence(std::string_view text, std::string_view name, bool request_line,
                       Visit visit) {
  if (name.empty()) return;
  for (size_t at = FindNoCase(text, name); at != std::string_view::npos;
       at = FindNoCase(text, name, at + 1)) {
    size_t eq = at + name.size();
    if (eq >= text.size() || text[eq] != '=') continue;
    if (!(request_line ? StartsLine(text, at) : StartsBody(text, at))) continue;
    if (!visit(eq + 1)) return;
  }
}

}  // namespace

std::string DecodeValue(std::string_view raw, size_t max_chars, bool stop_at_space) {
  std::string out;
  for (size_t i = 0; i < raw.size() && out.size() < max_chars; ++i) {
    char c = raw[i];
    if (c == '&' || c == '?' || (stop_at_space && c == ' ')) break;
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < raw.size() && IsHexDigit(raw[i + 1]) && IsHexDigit(raw[i + 2])) {
      out.push_back(static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  std::string_view trimmed = TrimRightControl(out);
  out.resize(trimmed.size());
  return out;
}

std::optional<std::string> Params::GetNth(std::string_view name, size_t n,
                                          size_t max_chars) const {
  std::optional<std::string> found;
  size_t seen = 0;
  ForEachOccurrence(line_, name, true, [&](size_t value_at) {
    if (seen++ != n) return true;
    found = DecodeValue(line_.substr(value_at), max_chars, true);
    return false;
  });
  if (found) return found;
  ForEachOccurrence(body_, name, false, [&](size_t value_at) {
    if (seen++ != n) return true;
    found = DecodeValue(body_.substr(value_at), max_chars, false);
    return false;
  });
  return found;
}

std::optional<std::string> Params::Get(std::string_view name, size_t max_chars) const {
  return GetNth(name, 0, max_chars);
}

bool Params::Has(std::string_view name) const { return GetNth(name, 0, 0).has_value(); }

void Params::NamesWithPrefix(std::string_view prefix,
                             const std::function<void(std::string_view)>& visit) const {
  std::vector<std::string_view> seen;
  auto scan = [&](std::string_view text, bool request_line) {
    for (size_t at = FindNoCase(text, prefix); at != std::string_view::npos;
         at = FindNoCase(text, prefix, at + 1)) {
      if (!(request_line ? StartsLine(text, at) : StartsBody(text, at))) continue;
      size_t eq = at;
      while (eq < text.size() && text[eq] != '=' && text[eq] != '&' && text[eq] != '?' &&
             static_cast<unsigned char>(text[eq]) > 32)
        ++eq;
      if (eq >= text.size() || text[eq] != '=') continue;
      std::string_view name = text.substr(at, eq - at);
      bool dup = false;
      for (std::string_view s : seen) dup = dup || EqualsNoCase(s, name);
      if (dup) continue;
      seen.push_back(name);
      visit(name);
    }
  };
  scan(line_, true);
  scan(body_, false);
}

}  // namespace kel::http
