/*
 * Encodes text for the compilers: multi-byte integers, a string table addressed by byte offset,
 * entity decoding, and TextWriter. TextWriter gathers plain text into pending_ and writes it
 * through Flush, as STR_T when the whole run equals a table string and as STR_I otherwise. Entity
 * references in content and variable references break the run: the text so far is flushed first,
 * then their own ENTITY or EXT token follows. TextWriter only reads the table, so every string
 * meant to be found by offset must be added before writing starts.
 */
#include "service/wbxml/writer.h"

#include "charset/utf8.h"
#include "platform/text.h"

namespace kel::wbxml {
namespace {

struct NamedEntity {
  std::string_view name;
  uint32_t code;
};
// Names are compared exactly, case included; nbsp gives U+00A0.
constexpr NamedEntity kNamedEntities[] = {{"amp", '&'}, {"quot", '"'},  {"lt", '<'},
                                          {"gt", '>'},  {"apos", '\''}, {"nbsp", 160}};

// The characters allowed in the unbracketed $name form, so in "$user.x" the name ends at the dot.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Refuses zero and surrogates as well as values past U+10FFFF.
bool ValidCode(uint32_t c) { return c > 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// The escaping mode of a variable suffix: 0 escaped, 1 unescaped, 2 none;
// -1 when the suffix is not one of them.
int EscapeMode(std::string_view suffix) {
  // The result is added to EXT_I_0 or EXT_T_0, so it must stay within 0..2.
  if (EqualsNoCase(suffix, "escape") || EqualsNoCase(suffix, "esc") || EqualsNoCase(suffix, "e"))
    return 0;
  if (EqualsNoCase(suffix, "unesc") || EqualsNoCase(suffix, "u")) return 1;
  if (EqualsNoCase(suffix, "noesc") || EqualsNoCase(suffix, "n")) return 2;
  return -1;
}

}  // namespace

// Seven bits per octet, with the high bit set on every octet but the last. 300 gives 0x82 0x2C, 0
// gives a single 0x00, and 32 bits need at most five octets.
void AppendMultiByte(uint32_t value, std::string* out) {
  char octets[5];
  int n = 0;
  do {
    octets[n++] = static_cast<char>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out->push_back(static_cast<char>(octets[--n] | 0x80));
  out->push_back(octets[0]);
}

// Each string is stored once, NUL-terminated, and known by its byte offset. Adding "a" then "bc"
// gives offsets 0 and 2, and adding "a" again returns 0.
uint32_t StringTable::Add(std::string_view s) {
  if (int64_t at = Find(s); at >= 0) return static_cast<uint32_t>(at);
  uint32_t offset = static_cast<uint32_t>(bytes_.size());
  bytes_.append(s);
  bytes_.push_back('\0');
  entries_.emplace_back(offset, static_cast<uint32_t>(s.size()));
  return offset;
}

// A linear search over whole entries, so a string that only occurs inside a longer entry is not
// found.
int64_t StringTable::Find(std::string_view s) const {
  for (const auto& [offset, length] : entries_)
    if (length == s.size() && std::string_view(bytes_).substr(offset, length) == s) return offset;
  return -1;
}

size_t ReadEntity(std::string_view raw, size_t at, uint32_t* code) {
  size_t semi = raw.find(';', at + 1);
  // The ';' must come within 12 octets of '&', which bounds the scan; in "&#x1F600;" it sits at 8.
  if (semi == std::string_view::npos || semi - at > 12) return 0;
  std::string_view body = raw.substr(at + 1, semi - at - 1);
  if (body.size() > 1 && body[0] == '#') {
    bool hex = body[1] == 'x' || body[1] == 'X';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    uint32_t value = 0;
    for (char c : digits) {
      int d = hex ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      // Stopping once the value passes 0x10FFFF keeps the next multiply inside 32 bits.
      if (d < 0 || value > 0x10FFFF) return 0;
      value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    // "&#0;" and surrogate references fail here, so the '&' stays literal text.
    if (!ValidCode(value)) return 0;
    *code = value;
    return semi - at + 1;
  }
  for (const NamedEntity& e : kNamedEntities) {
    if (body == e.name) {
      *code = e.code;
      return semi - at + 1;
    }
  }
  return 0;
}

// Any octet up to 0x20 counts as whitespace: "  a\n\t b " becomes " a b ", with each edge kept as
// one blank.
void TextWriter::Content(std::string_view raw) {
  bool blank = true;
  for (char c : raw)
    if (static_cast<unsigned char>(c) > ' ') blank = false;
  if (blank) return;
  std::string collapsed;
  collapsed.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (static_cast<unsigned char>(raw[i]) > ' ') {
      collapsed.push_back(raw[i]);
      continue;
    }
    collapsed.push_back(' ');
    while (i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) <= ' ') ++i;
  }
  Write(collapsed, true);
}

// No entity or variable handling, but the text still goes through Flush, so it becomes STR_T when
// it equals a table string.
void TextWriter::Verbatim(std::string_view text) {
  if (text.empty()) return;
  pending_.assign(text);
  Flush();
}

// Entities resolve to characters, but variable references still become EXT tokens.
void TextWriter::AttributeValue(std::string_view raw) { Write(raw, false); }

// Non-digits are skipped and an odd count is padded with '0'. "12:30:00" gives 0x12 0x30 0x00,
// which is cut to 0x12 0x30 with length 2. Input without digits gives OPAQUE with length 0.
void TextWriter::Date(std::string_view raw) {
  std::string digits;
  for (char c : raw)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() % 2) digits.push_back('0');
  std::string octets;
  for (size_t i = 0; i < digits.size(); i += 2)
    octets.push_back(static_cast<char>(((digits[i] - '0') << 4) | (digits[i + 1] - '0')));
  while (!octets.empty() && octets.back() == '\0') octets.pop_back();
  out_->push_back(static_cast<char>(token::kOpaque));
  AppendMultiByte(static_cast<uint32_t>(octets.size()), out_);
  out_->append(octets);
}

// Entity and Variable return the octets they consumed, at least one, so the loop always advances.
void TextWriter::Write(std::string_view raw, bool content) {
  pending_.clear();
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c == '&') {
      i += Entity(raw, i, content);
    } else if (c == '$') {
      i += Variable(raw, i);
    } else {
      size_t next = raw.find_first_of("&$", i);
      if (next == std::string_view::npos) next = raw.size();
      pending_.append(raw.substr(i, next - i));
      i = next;
    }
  }
  Flush();
}

// "&#36;" and "&#x24;" stand for a dollar sign that starts no variable. In
// content, other known entities become ENTITY tokens; in values, characters.
size_t TextWriter::Entity(std::string_view raw, size_t at, bool content) {
  uint32_t code = 0;
  size_t length = ReadEntity(raw, at, &code);
  // An unknown reference keeps '&' as text and resumes right after it, so the rest is read as
  // ordinary characters.
  if (length == 0) {
    pending_.push_back('&');
    return 1;
  }
  // A decoded '$' goes into pending_, which is never rescanned, so it cannot start a variable.
  if (code == '$' || !content) {
    gsm::AppendUtf8(code, &pending_);
    return length;
  }
  // The pending text must go out before the ENTITY token to keep the text order.
  Flush();
  out_->push_back(static_cast<char>(token::kEntity));
  AppendMultiByte(code, out_);
  return length;
}

// "$name", "$(name)" or "$(name:mode)"; "$$" is one dollar sign.
size_t TextWriter::Variable(std::string_view raw, size_t at) {
  if (at + 1 < raw.size() && raw[at + 1] == '$') {
    pending_.push_back('$');
    return 2;
  }
  std::string_view name;
  int mode = escape_by_default_ ? 0 : 2;
  size_t length = 0;
  if (at + 1 < raw.size() && raw[at + 1] == '(') {
    size_t close = raw.find(')', at + 2);
    // A missing ')', or one more than 120 octets away, leaves a literal '$'.
    if (close == std::string_view::npos || close - at > 120) {
      pending_.push_back('$');
      return 1;
    }
    std::string_view inside = raw.substr(at + 2, close - at - 2);
    if (size_t colon = inside.find(':'); colon != std::string_view::npos) {
      // An unknown mode keeps the default, but the text after the colon is still cut from the
      // name.
      int m = EscapeMode(inside.substr(colon + 1));
      if (m >= 0) mode = m;
      inside = inside.substr(0, colon);
    }
    name = inside;
    length = close - at + 1;
  } else {
    size_t end = at + 1;
    while (end < raw.size() && IsNameChar(raw[end])) ++end;
    name = raw.substr(at + 1, end - at - 1);
    length = end - at;
  }
  // A '$' followed by a non-name character, or "$()", stays a literal dollar.
  if (name.empty()) {
    pending_.push_back('$');
    return 1;
  }
  Flush();
  if (int64_t offset = table_->Find(name); offset >= 0) {
    // A name found in the table becomes EXT_T plus the mode, followed by its offset. Otherwise it
    // becomes EXT_I plus the mode with the name inline, so "$(user:u)" absent from the table gives
    // 0x41 "user" 0x00.
    out_->push_back(static_cast<char>(token::kExtT0 + mode));
    AppendMultiByte(static_cast<uint32_t>(offset), out_);
  } else {
    out_->push_back(static_cast<char>(token::kExtI0 + mode));
    out_->append(name);
    out_->push_back('\0');
  }
  return length;
}

void TextWriter::Flush() {
  if (pending_.empty()) return;
  // STR_T needs an exact whole-run match: a run "abc" is written inline even when "xabc" is in the
  // table.
  if (int64_t offset = table_->Find(pending_); offset >= 0) {
    out_->push_back(static_cast<char>(token::kStrT));
    AppendMultiByte(static_cast<uint32_t>(offset), out_);
  } else {
    out_->push_back(static_cast<char>(token::kStrI));
    out_->append(pending_);
    out_->push_back('\0');
  }
  pending_.clear();
}

}  // namespace kel::wbxml
