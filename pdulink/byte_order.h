// Network byte order for the SMPP codec: appending to an output buffer and
// reading from a span the caller has already checked for length.
#pragma once

#include <cstdint>
#include <string>

namespace kel::smpp {

inline void PutU8(std::string* out, uint32_t v) { out->push_back(static_cast<char>(v & 0xFF)); }

inline void PutU16(std::string* out, uint32_t v) {
  char b[2] = {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
  out->append(b, 2);
}

inline void PutU32(std::string* out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF),
               static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
  out->append(b, 4);
}

// Overwrites four octets at `pos` (the command_length of a finished PDU).
inline void PatchU32(std::string* out, size_t pos, uint32_t v) {
  (*out)[pos] = static_cast<char>(v >> 24);
  (*out)[pos + 1] = static_cast<char>((v >> 16) & 0xFF);
  (*out)[pos + 2] = static_cast<char>((v >> 8) & 0xFF);
  (*out)[pos + 3] = static_cast<char>(v & 0xFF);
}

inline uint16_t GetU16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] << 8 | u[1]);
}

inline uint32_t GetU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
}

}  // namespace kel::smpp
