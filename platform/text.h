// Small text helpers shared by every module: comparisons that ignore ASCII
// letter case, the yes/no rule of settings and request parameters, leading-
// digit number parsing, blank trimming and hexadecimal text.
//
// All functions are pure and safe on untrusted input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
bool EndsWithNoCase(std::string_view s, std::string_view suffix);
// Like strcasecmp: negative, zero or positive.
int CompareNoCase(std::string_view a, std::string_view b);
// Position of needle in hay ignoring case, or npos.
size_t FindNoCase(std::string_view hay, std::string_view needle, size_t from = 0);

// The boolean rule: true when the value starts with 'Y', 'y' or '1', or equals
// "TRUE" or "On" ignoring case; anything else, also empty, is false.
bool ParseBool(std::string_view value);

// Decimal with leading digits only, after optional blanks and sign (atoi
// rules); empty or non-numeric gives 0; saturates instead of overflowing.
int64_t ParseLeadingInt(std::string_view value);
uint32_t ParseLeadingUInt(std::string_view value);
// Leading hexadecimal digits (any number); the value keeps the low 32 bits.
uint32_t ParseLeadingHex(std::string_view value);

// Removes blanks (space, tab, CR, LF) at both ends / at the end.
std::string_view TrimBlanks(std::string_view s);
std::string_view TrimRightControl(std::string_view s);  // drops chars <= 32 at the end

// Cuts to at most max_chars characters (the "size - 1" rule of C buffers).
inline std::string_view CutTo(std::string_view s, size_t max_chars) {
  return s.size() > max_chars ? s.substr(0, max_chars) : s;
}

// Upper-case "%02X" per octet.
std::string HexEncode(std::string_view bytes);
// The two upper-case hex digits of the value's low octet.
std::string HexOctet(unsigned value);
bool IsHexDigit(char c);
int HexValue(char c);  // -1 when not a hex digit
// Pairs of hex digits to octets; nullopt on an odd length or a non-hex digit.
std::optional<std::string> HexDecode(std::string_view hex);

// A value made safe for one log line: every CR becomes the two characters
// "\r" and every LF "\n", so no value can end a line and forge the next.
std::string EscapeLineBreaks(std::string_view value);

// Splits at any of the separator characters; empty pieces are kept.
std::vector<std::string_view> Split(std::string_view s, std::string_view separators);

// The extra parameters that travel with a message: items "name=value"
// separated by ';' ("ServiceType=WAP; SMPPOption_billing=12"). Blanks around
// names and values are dropped; a piece without '=' or with an empty name is
// skipped; names compare ignoring case.
struct ExtraItem {
  std::string_view name;
  std::string_view value;
};
std::vector<ExtraItem> SplitExtraItems(std::string_view extra);
// The value of the first item called `name`, nullopt when there is none.
std::optional<std::string_view> FindExtraItem(std::string_view extra, std::string_view name);

}  // namespace kel
