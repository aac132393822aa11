// The value forms inside UCP fields:
//  - IRA text: each character as two hex digits. The client sends ISO 8859-1
//    octets (the SMSC maps them to the GSM alphabet) and reads them back the
//    same way; characters outside it are never put into IRA text.
//  - alphanumeric originator (OTOA 5039): two hex digits giving the number of
//    semi-octets used, then the GSM 7-bit packed name as hex (11 characters
//    at most).
//  - XSer: a sequence of type (2 hex), length (2 hex) and that many octets
//    as hex; type 01 carries the user data header (with its length octet),
//    02 the data coding scheme.
// Decoders are bounded and never trust a length they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::emi {

inline constexpr uint8_t kXSerUdh = 0x01;
inline constexpr uint8_t kXSerDcs = 0x02;
inline constexpr size_t kMaxAlphaSender = 11;

// ISO 8859-1 octets of UTF-8 text, or nullopt when a character has none
// (a C1 control included).
std::optional<std::string> Latin1FromUtf8(std::string_view utf8);
std::string IraHex(std::string_view octets);
// Octets of IRA hex text; nullopt for an odd length or a non-hex digit.
std::optional<std::string> IraOctets(std::string_view hex);
std::string Utf8FromLatin1(std::string_view octets);

// True for 1-16 digits.
bool IsAddressDigits(std::string_view text);

std::string EncodeAlphaAddress(std::string_view utf8);
// The name of an OTOA 5039 originator; nullopt when malformed.
std::optional<std::string> DecodeAlphaAddress(std::string_view field);

// XSer with the header and/or the coding scheme; "" when neither is given.
std::string EncodeXSer(std::string_view udh_hex, std::optional<uint8_t> dcs);

struct XSerItems {
  std::string udh_hex;  // upper-case, "" when absent
  std::optional<uint8_t> dcs;
};
// nullopt when the service list does not parse (unknown types are skipped).
std::optional<XSerItems> DecodeXSer(std::string_view field);

}  // namespace kel::emi
