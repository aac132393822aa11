/*
 * Parses [SMPPOptions] entries and converts option values between extraParms text and TLV octets.
 * ParseOptionEntry yields an SmppOption whose type and length then steer EncodeOptionValue on
 * submit and DecodeOptionValue on receive; OptionItem builds the extraParms item from a decoded
 * value.
 */
#include "pdulink/options.h"

#include "charset/septets.h"
#include "pdulink/extra_parms.h"
#include "platform/text.h"

namespace kel::smpp {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

size_t ConfiguredLength(const SmppOption& option) {
  // Lengths above kMaxOptionLength are capped at it.
  return option.length < kMaxOptionLength ? option.length : kMaxOptionLength;
}

std::string IntegerOctets(uint32_t number, size_t width) {
  std::string out(width, '\0');
  // Big-endian, from the last octet backwards: 300 in width 2 gives 01 2C, in width 1 only 2C; any
  // octets beyond four stay 0.
  for (size_t i = 0; i < width && i < 4; ++i)
    out[width - 1 - i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace

OptionType ClassifyOptionType(std::string_view w) {
  if (kel::StartsWithNoCase(w, "String")) return OptionType::kString;
  if (kel::StartsWithNoCase(w, "Integer")) return OptionType::kInteger;
  if (kel::StartsWithNoCase(w, "HexString")) return OptionType::kHexString;
  return OptionType::kOther;
}

SmppOption ParseOptionEntry(std::string_view name, std::string_view value) {
  SmppOption option;
  option.name = std::string(kel::CutTo(kel::TrimBlanks(name), kMaxOptionText));
  std::string_view rest = SkipBlanks(value);
  size_t digits = 0;
  while (digits < rest.size() && kel::IsHexDigit(rest[digits])) ++digits;
  // "1501,Integer" gives tag 0x1501; with no hex digits the tag is 0.
  option.tag = static_cast<uint16_t>(kel::ParseLeadingHex(rest.substr(0, digits)) & 0xFFFF);
  rest = SkipBlanks(rest.substr(digits));
  // Only one comma is skipped between tag and type.
  if (!rest.empty() && rest.front() == ',') rest = SkipBlanks(rest.substr(1));
  size_t comma = rest.find(',');
  std::string_view type = rest.substr(0, comma);
  option.type_word = std::string(kel::CutTo(kel::TrimBlanks(type), kMaxOptionText));
  option.type = ClassifyOptionType(option.type_word);
  if (comma != std::string_view::npos)
    option.length = kel::ParseLeadingUInt(SkipBlanks(rest.substr(comma + 1)));
  return option;
}

std::string EncodeOptionValue(const SmppOption& option, std::string_view value) {
  value = kel::CutTo(value, kMaxOptionText);
  size_t length = ConfiguredLength(option);
  switch (option.type) {
    case OptionType::kString: {
      // Without a length, the text is written without padding or NUL.
      if (length == 0) return std::string(value);
      std::string out(kel::CutTo(value, length));
      out.resize(length, '\0');
      return out;
    }
    case OptionType::kInteger: {
      uint32_t number = kel::ParseLeadingUInt(value);
      // Without a length, 255 takes one octet and 256 takes two.
      if (length == 0) length = number < 256 ? 1 : 2;
      return IntegerOctets(number, length);
    }
    case OptionType::kHexString: {
      std::string out;
      kel::gsm::AppendHexDecoded(value, &out);
      // With a configured length, the decoded octets are zero-padded or cut to exactly that many.
      if (length != 0) out.resize(length, '\0');
      return out;
    }
    case OptionType::kOther:
      break;
  }
  std::string out(value);
  // Types the code does not know are sent as text with a terminating NUL.
  out.push_back('\0');
  return out;
}

std::string DecodeOptionValue(const SmppOption& option, std::string_view octets) {
  auto c_string = [](std::string_view s) { return s.substr(0, s.find('\0')); };
  switch (option.type) {
    case OptionType::kString:
      // Values of 100 octets or more, and empty ones, give an empty text.
      if (octets.empty() || octets.size() >= 100) return {};
      return CleanExtraParmValue(c_string(octets));
    case OptionType::kInteger:
      if (octets.size() == 1) return std::to_string(static_cast<uint8_t>(octets[0]));
      if (octets.size() == 2)
        return std::to_string(static_cast<uint8_t>(octets[0]) << 8 |
                              static_cast<uint8_t>(octets[1]));
      return {};
    case OptionType::kHexString: {
      std::string hex;
      kel::gsm::AppendHex(octets, &hex);
      return hex;
    }
    case OptionType::kOther:
      break;
  }
  return CleanExtraParmValue(c_string(octets));
}

std::string OptionItem(std::string_view name, std::string_view text) {
  std::string item(kOptionItemPrefix);
  item.append(name).append("=").append(text);
  return item;
}

}  // namespace kel::smpp
