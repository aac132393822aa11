/*
 * Implements the shared text helpers over string_view without locale: case folding touches only
 * A-Z and a-z, the number parsers stop at the first byte that does not fit, and the splitters
 * return views into the caller's string rather than copies.
 */
#include "platform/text.h"

#include <cstring>
#include <limits>

namespace kel {

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Bytes compare as unsigned after lowering, and a shorter string that is a prefix sorts first:
    // "ab" against "ABc" gives -1.
    unsigned char x = static_cast<unsigned char>(AsciiLower(a[i]));
    unsigned char y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from) {
  // An empty needle matches at from itself, up to hay.size().
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  if (hay.size() < needle.size()) return std::string_view::npos;
  // Candidates are found with memchr, for both cases of a letter.
  const char lower = AsciiLower(needle[0]), upper = AsciiUpper(lower);
  const size_t last = hay.size() - needle.size();
  for (size_t i = from; i <= last;) {
    const char* base = hay.data() + i;
    size_t span = last - i + 1;
    // The upper-case search only scans before the lower-case hit, so p is the earliest candidate.
    // For hay "xAbab" and needle "ab": 'a' is found at 2, 'A' at 1, and "Ab" matches, returning 1.
    // A non-letter first character needs one search.
    const void* a = memchr(base, lower, span);
    size_t before_a = a ? static_cast<size_t>(static_cast<const char*>(a) - base) : span;
    const void* b = lower == upper ? nullptr : memchr(base, upper, before_a);
    const char* p = static_cast<const char*>(b ? b : a);
    if (!p) break;
    size_t at = static_cast<size_t>(p - hay.data());
    if (EqualsNoCase(hay.substr(at, needle.size()), needle)) return at;
    // Restarting one past a failed candidate keeps overlapping matches.
    i = at + 1;
  }
  return std::string_view::npos;
}

bool ParseBool(std::string_view v) {
  if (v.empty()) return false;
  // Only the first character is tested here, so "yes", "Yikes" and "1x" are true; "t" and "0" are
  // false.
  if (v[0] == 'Y' || v[0] == 'y' || v[0] == '1') return true;
  return EqualsNoCase(v, "TRUE") || EqualsNoCase(v, "On");
}

int64_t ParseLeadingInt(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
  int64_t value = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 10 - 10;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    // Once value exceeds kMax the remaining digits are ignored, so value * 10 + 9 stays below the
    // int64 maximum and negation cannot overflow.
    if (value > kMax) break;  // saturate on absurd lengths
    value = value * 10 + (v[i] - '0');
  }
  return negative ? -value : value;
}

uint32_t ParseLeadingUInt(std::string_view v) {
  int64_t value = ParseLeadingInt(v);
  // "-5" gives 0 and "5000000000" gives 4294967295.
  if (value < 0) return 0;
  if (value > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

bool IsHexDigit(char c) { return HexValue(c) >= 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

uint32_t ParseLeadingHex(std::string_view v) {
  uint32_t value = 0;
  // No blanks, sign or "0x" prefix is skipped: "0x1F" gives 0, while "1FFFFFFFF" keeps the low 32
  // bits, 0xFFFFFFFF.
  for (char c : v) {
    int d = HexValue(c);
    if (d < 0) break;
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  return value;
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string EscapeLineBreaks(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The unsigned cast keeps bytes of 128 and above, so UTF-8 text survives.
std::string_view TrimRightControl(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

std::string HexOctet(unsigned value) {
  // Only the low octet is used: 0x1A5 gives "A5".
  return HexEncode(std::string(1, static_cast<char>(value & 0xFF)));
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  // An empty input is valid and decodes to an empty string; "4g" fails on the second digit.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.resize(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running i up to s.size() emits the last piece: "a;;b;" gives "a", "", "b", "", and an empty
  // input gives one empty piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::vector<ExtraItem> SplitExtraItems(std::string_view extra) {
  std::vector<ExtraItem> items;
  for (std::string_view piece : Split(extra, ";")) {
    // Only the first '=' splits, so "a=b=c" has value "b=c"; names and values view into extra,
    // which must outlive the items.
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = TrimBlanks(piece.substr(0, eq));
    if (!name.empty()) items.push_back({name, TrimBlanks(piece.substr(eq + 1))});
  }
  return items;
}

// Returns the first match and rebuilds the item list on every call.
std::optional<std::string_view> FindExtraItem(std::string_view extra, std::string_view name) {
  for (const ExtraItem& item : SplitExtraItems(extra))
    if (EqualsNoCase(item.name, name)) return item.value;
  return std::nullopt;
}

}  // namespace kel
