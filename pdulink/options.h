// Named SMPP options: the [SMPPOptions] table of the main INI file maps a
// name to a TLV tag, a type and an optional length, one entry a line:
//
//   [SMPPOptions]
//   billing=1501,Integer
//   campaign=1502,String,10
//
// A message carries option values in extraParms as "SMPPOption_<name>=<value>";
// the submit paths turn them into TLVs with EncodeOptionValue(), and the
// receive paths turn a received TLV of a listed tag back into such an item
// with DecodeOptionValue().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::smpp {

enum class OptionType : uint8_t {
  kString,     // type word starting with "String" (any case)
  kInteger,    // "Integer"
  kHexString,  // "HexString"
  kOther,      // any other word: text written with its NUL
};

// Limit of option names, type words and values.
inline constexpr size_t kMaxOptionText = 99;
// Longest value written for an option with a configured length.
inline constexpr size_t kMaxOptionLength = 100;

struct SmppOption {
  std::string name;
  uint16_t tag = 0;  // 0: the entry is unusable
  std::string type_word;
  OptionType type = OptionType::kOther;
  uint32_t length = 0;  // 0: not given
};

OptionType ClassifyOptionType(std::string_view type_word);

// Parses the value of an entry, "TAG,Type[,Length]": hex digits up to the
// first other character; blanks and one optional comma; the type word up to
// the next comma; after it (blanks skipped) the decimal length.
SmppOption ParseOptionEntry(std::string_view name, std::string_view value);

// The value octets of the TLV written for an option (the value text is cut
// at kMaxOptionText characters):
//   String with Length:  the first Length octets of the text, NUL-padded
//   String:              the text without NUL
//   Integer:             Length octets if given, else 1 below 256, else 2;
//                        the decimal value big-endian in that many octets
//   HexString:           the hex digits decoded, zero-padded or cut to
//                        Length (default: half the number of digits)
//   other:               the text and its NUL
// A configured length is capped at kMaxOptionLength.
std::string EncodeOptionValue(const SmppOption& option, std::string_view value);

// The text for a received value:
//   String:    the octets as text (up to a NUL) when 0 < length < 100, else ""
//   Integer:   decimal of a 1- or 2-octet value, else ""
//   HexString: two upper-case hex digits per octet
//   other:     the octets read as a C-string
// The result is cleaned for extraParms (no ';' or control characters).
std::string DecodeOptionValue(const SmppOption& option, std::string_view octets);

// "SMPPOption_" + name + "=" + text.
std::string OptionItem(std::string_view name, std::string_view text);

}  // namespace kel::smpp
