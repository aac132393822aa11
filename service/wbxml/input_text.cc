/*
 * Turns a document into UTF-8 text and reports the code page of the encoding it declares.
 * DeclaredEncoding reads the encoding= value of the XML declaration. ToUtf8Document treats the
 * text as UTF-8 when that value names UTF-8, or when it is absent and the caller says the input is
 * UTF-8. Otherwise it converts the text from the declared set, or from windows-1252 when none is
 * declared. Either way the result passes through CleanUtf8, so ill-formed octets become U+FFFD and
 * NUL characters are removed.
 */
#include "service/wbxml/input_text.h"

#include "charset/charset_names.h"
#include "charset/utf8.h"
#include "platform/text.h"

namespace kel::wbxml {
namespace {

// The value of encoding= in the XML declaration, or empty.
std::string DeclaredEncoding(std::string_view document) {
  size_t decl = document.find("<?xml");
  if (decl == std::string_view::npos) return {};
  size_t end = document.find("?>", decl);
  // Without a closing "?>" the search stops 200 characters after "<?xml", or at the end of a
  // shorter document.
  std::string_view d = document.substr(decl, end == std::string_view::npos ? 200 : end - decl);
  size_t at = FindNoCase(d, "encoding");
  if (at == std::string_view::npos) return {};
  at = d.find('=', at);
  if (at == std::string_view::npos) return {};
  ++at;
  while (at < d.size() && d[at] == ' ') ++at;
  std::string value;
  // A quoted value runs to the matching quote. An unquoted one stops at the first space, control
  // octet or '?', so encoding=utf-8?> still yields "utf-8".
  char quote = at < d.size() && (d[at] == '"' || d[at] == '\'') ? d[at++] : 0;
  for (; at < d.size() && value.size() < 99; ++at) {
    char c = d[at];
    if (quote ? c == quote : (static_cast<unsigned char>(c) <= ' ' || c == '?')) break;
    value.push_back(c);
  }
  return value;
}

// Length of a well-formed UTF-8 sequence at s[i], or 0.
size_t SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead octet fixes the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation octet, or 0xF8 and above, gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t code = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    code = (code << 6) | (t & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, below the 0x80 minimum for two octets), values
  // past U+10FFFF, and surrogates (ED A0 80 decodes to 0xD800).
  if (code < kMin[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

// Each rejected position costs one U+FFFD and one octet, then scanning resumes: E2 28 A1 becomes
// U+FFFD, '(', U+FFFD.
std::string CleanUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = SequenceLength(s, i);
    if (n == 0) {
      gsm::AppendUtf8(0xFFFD, &out);
      ++i;
      continue;
    }
    // NUL is a well-formed one-octet sequence, so it is dropped here rather than replaced.
    if (s[i] != '\0') out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

InputText ToUtf8Document(std::string_view document, bool input_utf8) {
  InputText in;
  std::string encoding = DeclaredEncoding(document);
  // The match may fall anywhere in the name. An empty declaration defers to input_utf8.
  bool utf8 = FindNoCase(encoding, "UTF-8") != std::string::npos ||
              FindNoCase(encoding, "UTF8") != std::string::npos || (encoding.empty() && input_utf8);
  if (!utf8) {
    std::string name = encoding.empty() ? "windows-1252" : encoding;
    // The code page is recorded before converting and is kept only if the conversion succeeds.
    in.code_page = static_cast<int>(gsm::CodePageOf(name));
    if (std::optional<std::string> converted = gsm::ToUtf8(name, document)) {
      in.utf8 = CleanUtf8(*converted);
      return in;
    }
    in.code_page = 0;  // unknown set: the text is kept as it is
  }
  // Reached both for UTF-8 text and for a set that ToUtf8 could not convert; in the second case
  // the octets are cleaned as if they were UTF-8.
  in.utf8 = CleanUtf8(document);
  return in;
}

}  // namespace kel::wbxml
