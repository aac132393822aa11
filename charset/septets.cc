// Both directions run a 64-bit bit accumulator over the stream rather than
// the seven-phase switch of the classic description; the results are the
// same octet for octet, and the loop costs a few instructions per septet.
#include "charset/septets.h"

#include <cstdint>

#include "platform/text.h"

namespace kel::gsm {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int LenientHexValue(char c) {
  int v = kel::HexValue(c);
  return v < 0 ? 0 : v;
}

// Shared by the octet and hex packers: calls emit(octet) per packed octet.
template <typename Emit>
void Pack(std::string_view septets, unsigned fill_phase, Emit emit) {
  if (septets.empty()) return;
  uint64_t acc = 0;
  unsigned bits = FillBits(fill_phase);
  for (char c : septets) {
    acc |= uint64_t{static_cast<uint8_t>(c) & 0x7Fu} << bits;
    bits += 7;
    while (bits >= 8) {
      emit(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits == 0) return;
  uint8_t last = static_cast<uint8_t>(acc);
  if (bits == 1) last |= 0x20 << 1;  // seven free bits: a space, not "@"
  emit(last);
}

// Shared by the octet and hex unpackers: next(&octet) yields packed octets.
template <typename Next>
size_t Unpack(unsigned fill_phase, std::string* out, size_t max_septets, Next next) {
  size_t written = 0;
  uint64_t acc = 0;
  unsigned bits = 0;
  unsigned skip = FillBits(fill_phase);
  uint8_t octet = 0;
  bool exhausted = true;
  while (next(&octet)) {
    acc |= uint64_t{octet} << bits;
    bits += 8;
    if (skip) {
      acc >>= skip;
      bits -= skip;
      skip = 0;
    }
    while (bits >= 7) {
      if (written == max_septets) {
        exhausted = false;
        break;
      }
      out->push_back(static_cast<char>(acc & 0x7F));
      ++written;
      acc >>= 7;
      bits -= 7;
    }
    if (!exhausted) break;
  }
  // Ending on a group boundary with a zero septet: that septet was padding.
  if (exhausted && bits == 0 && written > 0 && out->back() == 0) {
    out->pop_back();
    --written;
  }
  return written;
}

}  // namespace

size_t PackedLength(size_t septets, unsigned fill_phase) {
  if (septets == 0) return 0;
  return (FillBits(fill_phase) + 7 * septets + 7) / 8;
}

void PackSeptets(std::string_view septets, unsigned fill_phase, std::string* out) {
  size_t start = out->size();
  out->resize(start + PackedLength(septets.size(), fill_phase));
  char* p = out->data() + start;
  Pack(septets, fill_phase, [&p](uint8_t o) { *p++ = static_cast<char>(o); });
}

void PackSeptetsHex(std::string_view septets, unsigned fill_phase, std::string* hex_out) {
  size_t start = hex_out->size();
  hex_out->resize(start + 2 * PackedLength(septets.size(), fill_phase));
  char* p = hex_out->data() + start;
  Pack(septets, fill_phase, [&p](uint8_t o) {
    *p++ = kHexDigits[o >> 4];
    *p++ = kHexDigits[o & 0x0F];
  });
}

size_t UnpackSeptets(std::string_view packed, unsigned fill_phase, std::string* out,
                     size_t max_septets) {
  out->reserve(out->size() + (packed.size() * 8) / 7 + 1);
  size_t i = 0;
  return Unpack(fill_phase, out, max_septets, [&](uint8_t* o) {
    if (i >= packed.size()) return false;
    *o = static_cast<uint8_t>(packed[i++]);
    return true;
  });
}

size_t UnpackSeptetsHex(std::string_view hex, unsigned fill_phase, std::string* out,
                        size_t max_septets) {
  size_t i = 0;
  return Unpack(fill_phase, out, max_septets, [&](uint8_t* o) {
    if (i + 1 >= hex.size()) return false;
    *o = static_cast<uint8_t>(LenientHexValue(hex[i]) << 4 | LenientHexValue(hex[i + 1]));
    i += 2;
    return true;
  });
}

void AppendHex(std::string_view octets, std::string* hex_out) {
  size_t start = hex_out->size();
  hex_out->resize(start + 2 * octets.size());
  char* p = hex_out->data() + start;
  for (char c : octets) {
    uint8_t o = static_cast<uint8_t>(c);
    *p++ = kHexDigits[o >> 4];
    *p++ = kHexDigits[o & 0x0F];
  }
}

void AppendHexDecoded(std::string_view hex, std::string* out) {
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out->push_back(static_cast<char>(LenientHexValue(hex[i]) << 4 | LenientHexValue(hex[i + 1])));
}

}  // namespace kel::gsm
