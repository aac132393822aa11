// UTF-8 reading and writing as the converters need it.
//
// The reader is forgiving, because message text reaches us from web forms,
// files and peers that mix UTF-8 with raw Windows-1252:
//  - an octet 0x80-0xBF outside a sequence is taken as that code point, so
//    raw Windows-1252 octets pass through;
//  - a lead octet consumes its continuation octets without checking them;
//  - text that ends (or holds a NUL) inside a sequence yields 0 and ends;
//  - four- to six-octet sequences yield code points above 0xFFFF (or U+FFFD
//    when malformed), so they can never alias a Latin letter.
// A NUL octet ends the text, as it does for the C callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::gsm {

inline constexpr uint32_t kReplacementChar = 0xFFFD;

class Utf8Reader {
 public:
  explicit Utf8Reader(std::string_view text) : text_(text) {}

  // The next code point; false at the end of the text.
  bool Next(uint32_t* code_point);

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// Appends the UTF-8 form of a code point (U+FFFD for values above 0x10FFFF).
void AppendUtf8(uint32_t code_point, std::string* out);
// Octets AppendUtf8 writes for the code point.
size_t Utf8Length(uint32_t code_point);

}  // namespace kel::gsm
