// The WBXML encoder shared by every compiler: global tokens, multi-byte
// integers, the string table, and the rules for writing element text and
// attribute values (entities, variable references, table strings, inline
// strings, packed dates).
//
// Input text is UTF-8 (the compiler converts the document first); every
// string written is valid UTF-8 when the input is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::wbxml {

namespace token {
inline constexpr uint8_t kSwitchPage = 0x00;
inline constexpr uint8_t kEnd = 0x01;
inline constexpr uint8_t kEntity = 0x02;
inline constexpr uint8_t kStrI = 0x03;
inline constexpr uint8_t kLiteral = 0x04;
inline constexpr uint8_t kExtI0 = 0x40;
inline constexpr uint8_t kStrT = 0x83;
inline constexpr uint8_t kExtT0 = 0x80;
inline constexpr uint8_t kOpaque = 0xC3;
inline constexpr uint8_t kHasAttributes = 0x80;
inline constexpr uint8_t kHasContent = 0x40;
inline constexpr uint8_t kCharsetUtf8 = 0x6A;
}  // namespace token

// mb_u_int32: 7 bits per octet, most significant first.
void AppendMultiByte(uint32_t value, std::string* out);

// Strings referred to by byte offset; each added once.
class StringTable {
 public:
  // The offset of `s`, adding it on first use.
  uint32_t Add(std::string_view s);
  // The offset of `s`, or -1 when it is not in the table.
  int64_t Find(std::string_view s) const;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::vector<std::pair<uint32_t, uint32_t>> entries_;  // offset, length
};

// Appends content and attribute values to a body buffer.
class TextWriter {
 public:
  TextWriter(std::string* out, const StringTable* table, bool escape_by_default)
      : out_(out), table_(table), escape_by_default_(escape_by_default) {}

  // Element content: whitespace runs become one blank, whitespace-only text
  // is dropped, named and numeric entities become ENTITY tokens.
  void Content(std::string_view raw);
  // CDATA content: written as it stands.
  void Verbatim(std::string_view text);
  // An attribute value: entities resolved into the string.
  void AttributeValue(std::string_view raw);
  // Digits of a date packed two per octet, trailing zero octets dropped.
  void Date(std::string_view raw);

 private:
  void Write(std::string_view raw, bool content);
  size_t Entity(std::string_view raw, size_t at, bool content);
  size_t Variable(std::string_view raw, size_t at);
  void Flush();

  std::string* out_;
  const StringTable* table_;
  bool escape_by_default_;
  std::string pending_;
};

// Resolves one entity reference at raw[at] ('&'); returns its length and the
// character code, or 0 when it is not one the writer knows.
size_t ReadEntity(std::string_view raw, size_t at, uint32_t* code);

}  // namespace kel::wbxml
