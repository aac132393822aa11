/*
 * Maps character set names to Windows code pages, IANA MIBenum numbers and iconv names, and
 * converts text to and from UTF-8 with iconv. IconvCharset tries the built-in code page table,
 * then the alias table, then a vetted upper-case name that iconv can open; ToUtf8 and FromUtf8
 * feed its result to Convert. All name lookups ignore case and keep no state.
 */
#include "charset/charset_names.h"

#include <iconv.h>

#include <cerrno>

#include "platform/text.h"

namespace kel::gsm {
namespace {

struct NamedCodePage {
  std::string_view name;
  uint32_t code_page;
};

// Several spellings map to one page, e.g. big5 and big-5 both give 950.
constexpr NamedCodePage kBuiltIn[] = {
    {"iso-8859-1", 1252}, {"us-ascii", 1252},   {"big5", 950},        {"big-5", 950},
    {"gbk", 936},         {"gb2312", 936},      {"gb2312-80", 936},   {"shift-jis", 932},
    {"shift_jis", 932},   {"iso-8859-2", 1250}, {"iso-8859-4", 1257}, {"iso-8859-5", 1251},
    {"iso-8859-6", 1256}, {"iso-8859-7", 1253}, {"iso-8859-8", 1255}, {"iso-8859-9", 1254},
};

// Names administrators and browsers use that iconv spells differently.
struct Alias {
  std::string_view name;
  std::string_view iconv_name;
};
constexpr Alias kAliases[] = {
    {"utf8", "UTF-8"},           {"unicode", "UTF-16LE"}, {"unicodefffe", "UTF-16BE"},
    {"ucs-2", "UCS-2BE"},        {"x-sjis", "CP932"},     {"ms_kanji", "CP932"},
    {"ks_c_5601-1987", "CP949"}, {"euc-kr", "EUC-KR"},    {"x-euc-tw", "EUC-TW"},
    {"latin1", "ISO-8859-1"},    {"ascii", "ASCII"},
};

struct NamedMib {
  std::string_view name;
  uint32_t mib;
};
constexpr NamedMib kMibEnums[] = {
    {"us-ascii", 3},
    {"ascii", 3},
    {"iso-8859-1", 4},
    {"latin1", 4},
    {"iso-8859-2", 5},
    {"iso-8859-3", 6},
    {"iso-8859-4", 7},
    {"iso-8859-5", 8},
    {"iso-8859-6", 9},
    {"iso-8859-7", 10},
    {"iso-8859-8", 11},
    {"iso-8859-9", 12},
    {"shift_jis", 17},
    {"shift-jis", 17},
    {"euc-jp", 18},
    {"euc-kr", 38},
    {"iso-2022-jp", 39},
    {"utf-8", 106},
    {"utf8", 106},
    {"gbk", 113},
    {"iso-8859-15", 111},
    {"ucs-2", 1000},
    {"iso-10646-ucs-2", 1000},
    {"utf-16be", 1013},
    {"utf-16le", 1014},
    {"utf-16", 1015},
    {"gb2312", 2025},
    {"big5", 2026},
    {"big-5", 2026},
    {"koi8-r", 2084},
    {"windows-1250", 2250},
    {"windows-1251", 2251},
    {"windows-1252", 2252},
    {"windows-1253", 2253},
    {"windows-1254", 2254},
    {"windows-1255", 2255},
    {"windows-1256", 2256},
    {"windows-1257", 2257},
};

bool IconvKnows(const std::string& name) {
  // Only asks whether glibc can build a converter from this name to UTF-8; the descriptor is
  // closed straight away.
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

std::optional<std::string> Convert(const std::string& to, const std::string& from,
                                   std::string_view text, std::string_view replacement) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 2 + 16);
  // iconv advances a non-const char pointer, so the view is copied into a writable string.
  std::string input(text);
  char* in = input.data();
  size_t in_left = input.size();
  char buffer[4096];
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof buffer;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, sizeof buffer - o_left);
    if (r == static_cast<size_t>(-1)) {
      // E2BIG only means the 4096-byte buffer filled; what it held is already appended, and iconv
      // resumes where it stopped.
      if (errno == E2BIG) continue;
      // An octet that does not belong to the set, or a cut sequence at the
      // end: write a replacement and go on.
      out.append(replacement);
      // One input octet is skipped per bad position, so a damaged multi-octet sequence may give
      // more than one replacement.
      ++in;
      --in_left;
    }
  }
  char* o = buffer;
  size_t o_left = sizeof buffer;
  // A null input flushes any pending shift state of a stateful set into the buffer before the
  // converter is closed.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buffer, sizeof buffer - o_left);
  iconv_close(cd);
  return out;
}

}  // namespace

uint32_t BuiltInCodePage(std::string_view name) {
  for (const NamedCodePage& n : kBuiltIn)
    if (EqualsNoCase(n.name, name)) return n.code_page;
  return 0;
}

// e.g. "cp1251" and "Windows-1251" give 1251; "cp", any other prefix or a non-digit anywhere give
// 0.
uint32_t CodePageOf(std::string_view name) {
  if (uint32_t cp = BuiltInCodePage(name)) return cp;
  std::string_view digits;
  if (StartsWithNoCase(name, "windows-"))
    digits = name.substr(8);
  else if (StartsWithNoCase(name, "cp"))
    digits = name.substr(2);
  // At most five digits keep cp below 100000, so the uint32_t cannot overflow.
  if (digits.empty() || digits.size() > 5) return 0;
  uint32_t cp = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    cp = cp * 10 + static_cast<uint32_t>(c - '0');
  }
  return cp;
}

uint32_t MibEnum(std::string_view name) {
  for (const NamedMib& m : kMibEnums)
    if (EqualsNoCase(m.name, name)) return m.mib;
  return 0;
}

std::optional<std::string> IconvCharset(std::string_view name) {
  // An empty name counts as UTF-8, so ToUtf8 and FromUtf8 copy such text unchanged.
  if (name.empty() || EqualsNoCase(name, "utf-8")) return std::string("UTF-8");
  // The ISO sets convert as themselves: their Windows pages place letters
  // elsewhere (0xB6 is Cyrillic Zhe in ISO-8859-5 but a pilcrow in 1251).
  // ISO-8859-1 and US-ASCII keep 1252, which only adds characters.
  if (uint32_t cp = BuiltInCodePage(name)) {
    // e.g. "iso-8859-5" (table page 1251) gives "ISO-8859-5", while "iso-8859-1" and "big5" give
    // "CP1252" and "CP950".
    if (StartsWithNoCase(name, "iso-8859-") && cp != 1252) return ToUpperAscii(name);
    return "CP" + std::to_string(cp);
  }
  for (const Alias& a : kAliases)
    if (EqualsNoCase(a.name, name)) return std::string(a.iconv_name);
  std::string upper = ToUpperAscii(name);
  // Only plain names reach iconv (no "//" conversion suffixes).
  for (char c : upper)
    if (!(IsHexDigit(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.' || c == ':' ||
          (c >= '0' && c <= '9')))
      return std::nullopt;
  // Names over 64 characters are refused; otherwise the upper-cased name is returned only if iconv
  // can open it, e.g. "koi8-r" gives "KOI8-R".
  if (upper.size() > 64 || !IconvKnows(upper)) return std::nullopt;
  return upper;
}

std::optional<std::string> ToUtf8(std::string_view charset, std::string_view text) {
  std::optional<std::string> from = IconvCharset(charset);
  if (!from) return std::nullopt;
  if (*from == "UTF-8") return std::string(text);
  return Convert("UTF-8", *from, text, "\xEF\xBF\xBD");
}

std::optional<std::string> FromUtf8(std::string_view charset, std::string_view text) {
  std::optional<std::string> to = IconvCharset(charset);
  if (!to) return std::nullopt;
  if (*to == "UTF-8") return std::string(text);
  // //TRANSLIT lets glibc substitute a close look-alike where one exists; characters it cannot
  // approximate take the error path and become '?'.
  return Convert(*to + "//TRANSLIT", "UTF-8", text, "?");
}

}  // namespace kel::gsm
