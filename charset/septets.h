// GSM 7-bit packing: eight septets in seven octets, least significant bit
// first, after the fill bits that align the text to a septet boundary behind
// a user data header.
//
// The fill phase is the number of header octets (length octet included)
// before the text, modulo 7; the header then leaves (7 - phase) % 7 fill bits.
// When the last octet has exactly seven unused bits, the packer puts a space
// there, so a receiver that counts octets does not read a trailing "@"; the
// unpacker, for its part, drops a final zero septet that only fills a group.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "charset/gsm_alphabet.h"

namespace kel::gsm {

inline unsigned FillPhase(size_t header_octets) { return static_cast<unsigned>(header_octets % 7); }
inline unsigned FillBits(unsigned fill_phase) { return (7 - fill_phase % 7) % 7; }

// Octets that `septets` packed septets take at the given fill phase.
size_t PackedLength(size_t septets, unsigned fill_phase);

// Packs septets (the low 7 bits of each octet) and appends the octets.
void PackSeptets(std::string_view septets, unsigned fill_phase, std::string* out);
// The same, appending two upper-case hex digits per packed octet.
void PackSeptetsHex(std::string_view septets, unsigned fill_phase, std::string* hex_out);

// Unpacks at most max_septets septets from packed octets and appends them,
// one per octet. Returns the number appended.
size_t UnpackSeptets(std::string_view packed, unsigned fill_phase, std::string* out,
                     size_t max_septets = kMaxSeptets);
// The same from hex text (either letter case; a non-hex digit reads as 0, an
// odd last digit is ignored).
size_t UnpackSeptetsHex(std::string_view hex, unsigned fill_phase, std::string* out,
                        size_t max_septets = kMaxSeptets);

// Hex text of the message bodies: "%02X" per octet, appended.
void AppendHex(std::string_view octets, std::string* hex_out);
// Pairs of hex digits to octets, appended; non-hex digits read as 0.
void AppendHexDecoded(std::string_view hex, std::string* out);

}  // namespace kel::gsm
