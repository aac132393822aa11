/*
 * Maps charset names to names iconv accepts, and converts text to or from UTF-8. IconvCharset maps
 * empty or "utf-8" to UTF-8, then tries the built-in code-page table, then the alias table, and
 * finally any plain name that iconv can open. ToUtf8 and FromUtf8 resolve a name this way and then
 * run Convert, which writes a replacement for input it cannot convert instead of failing. Only an
 * unknown name gives nullopt.
 */
#include "service/http/charset.h"

#include <iconv.h>

#include <cerrno>

#include "platform/text.h"

namespace kel::http {
namespace {

struct NamedCodePage {
  std::string_view name;
  uint32_t code_page;
};

constexpr NamedCodePage kBuiltIn[] = {
    {"iso-8859-1", 1252}, {"us-ascii", 1252},  {"big5", 950},       {"big-5", 950},
    {"gbk", 936},         {"gb2312", 936},     {"gb2312-80", 936},  {"shift-jis", 932},
    {"shift_jis", 932},   {"iso-8859-2", 1250}, {"iso-8859-4", 1257}, {"iso-8859-5", 1251},
    {"iso-8859-6", 1256}, {"iso-8859-7", 1253}, {"iso-8859-8", 1255}, {"iso-8859-9", 1254},
};

// Names administrators and browsers use that iconv spells differently.
struct Alias {
  std::string_view name;
  std::string_view iconv_name;
};
constexpr Alias kAliases[] = {
    {"utf8", "UTF-8"},         {"unicode", "UTF-16LE"},   {"unicodefffe", "UTF-16BE"},
    {"ucs-2", "UCS-2BE"},      {"x-sjis", "CP932"},       {"ms_kanji", "CP932"},
    {"ks_c_5601-1987", "CP949"}, {"euc-kr", "EUC-KR"},    {"x-euc-tw", "EUC-TW"},
    {"latin1", "ISO-8859-1"},  {"ascii", "ASCII"},
};

// Probes a name by trying to open a converter to UTF-8, and closes it at once.
bool IconvKnows(const std::string& name) {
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
  std::string input(text);
  char* in = input.data();
  size_t in_left = input.size();
  char buffer[4096];
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof buffer;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, sizeof buffer - o_left);
    // E2BIG means the buffer filled; it has already been appended, so the loop simply runs again.
    // Any other error skips a single input octet after writing the replacement.
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An octet that does not belong to the set, or a cut sequence at the
      // end: write a replacement and go on.
      out.append(replacement);
      ++in;
      --in_left;
    }
  }
  char* o = buffer;
  size_t o_left = sizeof buffer;
  // Calling iconv with no input flushes any final shift-state sequence into the output.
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

std::optional<std::string> IconvCharset(std::string_view name) {
  if (name.empty() || EqualsNoCase(name, "utf-8")) return std::string("UTF-8");
  // The ISO sets convert as themselves: their Windows pages place letters
  // elsewhere (0xB6 is Cyrillic Zhe in ISO-8859-5 but a pilcrow in 1251).
  // ISO-8859-1 and US-ASCII keep 1252, which only adds characters.
  if (uint32_t cp = BuiltInCodePage(name)) {
    // For example, "iso-8859-5" becomes "ISO-8859-5", "iso-8859-1" becomes "CP1252", and "big5"
    // becomes "CP950".
    if (StartsWithNoCase(name, "iso-8859-") && cp != 1252) return ToUpperAscii(name);
    return "CP" + std::to_string(cp);
  }
  for (const Alias& a : kAliases)
    if (EqualsNoCase(a.name, name)) return std::string(a.iconv_name);
  std::string upper = ToUpperAscii(name);
  // Only plain names reach iconv (no "//" conversion suffixes).
  for (char c : upper)
    if (!(IsHexDigit(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.' ||
          c == ':' || (c >= '0' && c <= '9')))
      return std::nullopt;
  // Names longer than 64 characters are refused before iconv is asked about them.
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
  // //TRANSLIT asks iconv for close substitutes. Characters still left unconvertible are written
  // as "?".
  return Convert(*to + "//TRANSLIT", "UTF-8", text, "?");
}

}  // namespace kel::http
