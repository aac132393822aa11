/*
 * Turns text and socket addresses into IpAddress values and answers prefix questions about them.
 * FromV6 stores every IPv6 address that carries the mapped prefix as plain IPv4, so
 * ParseIpAddress, FromSockaddr and the class checks all see one form. PrefixMatches is the single
 * comparison beneath InRange, IsLinkLocal and IsMulticast, and it never matches across families.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace kel::net {
namespace {

// The first 12 octets of ::ffff:a.b.c.d; the four octets after them are the IPv4 address.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

IpAddress FromV6(const uint8_t* octets) {
  IpAddress a;
  if (std::memcmp(octets, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memcpy(a.bytes.data(), octets + 12, 4);
    return a;
  }
  a.v6 = true;
  std::memcpy(a.bytes.data(), octets, 16);
  return a;
}

// Compares whole bytes with memcmp, then the leading `rest` bits of the next byte. For bits 10:
// whole 1, rest 2, mask 0xC0, so fe80:: and febf:: match (0x80 and 0xBF both give 0x80).
bool PrefixMatches(const IpAddress& a, const IpAddress& b, unsigned bits) {
  if (a.v6 != b.v6) return false;
  size_t whole = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// Only the first two octets of the base are set, so any prefix longer than 16 bits compares the
// rest against zero.
bool InV4(const IpAddress& a, uint8_t first, uint8_t second, unsigned bits) {
  IpAddress base;
  base.bytes[0] = first;
  base.bytes[1] = second;
  return PrefixMatches(a, base, bits);
}

bool InV6(const IpAddress& a, uint8_t first, uint8_t second, unsigned bits) {
  IpAddress base;
  base.v6 = true;
  base.bytes[0] = first;
  base.bytes[1] = second;
  return PrefixMatches(a, base, bits);
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  uint8_t octets[16];
  if (inet_pton(AF_INET6, s.c_str(), octets) == 1) return FromV6(octets);
  return std::nullopt;
}

std::optional<IpAddress> FromSockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    IpAddress a;
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    return a;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return FromV6(in6->sin6_addr.s6_addr);
  }
  return std::nullopt;
}

std::string ToText(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {0};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

std::optional<IpRange> ParseIpRange(std::string_view text) {
  size_t slash = text.find('/');
  std::optional<IpAddress> base = ParseIpAddress(text.substr(0, slash));
  if (!base) return std::nullopt;
  // Without a slash, substr(0, npos) is the whole text and the range is the single address: prefix
  // 32 or 128.
  IpRange range{*base, static_cast<unsigned>(base->size() * 8)};
  if (slash == std::string_view::npos) return range;
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > range.prefix) return std::nullopt;
  range.prefix = n;
  return range;
}

bool InRange(const IpRange& range, const IpAddress& address) {
  return PrefixMatches(address, range.base, range.prefix);
}

bool IsLoopback(const IpAddress& a) {
  // Any 127.x.y.z; for IPv6 only ::1 itself.
  if (!a.v6) return a.bytes[0] == 127;
  IpAddress one;
  one.v6 = true;
  one.bytes[15] = 1;
  return a == one;
}

bool IsLinkLocal(const IpAddress& a) {
  return a.v6 ? InV6(a, 0xFE, 0x80, 10) : InV4(a, 169, 254, 16);
}

bool IsUnspecified(const IpAddress& a) {
  // IPv4 takes the whole 0/8; IPv6 only the all-zero address.
  if (!a.v6) return a.bytes[0] == 0;
  IpAddress zero;
  zero.v6 = true;
  return a == zero;
}

// For IPv4, 224/4 covers a first octet of 224 to 239.
bool IsMulticast(const IpAddress& a) { return a.v6 ? a.bytes[0] == 0xFF : InV4(a, 224, 0, 4); }

std::vector<IpAddress> InterfaceAddresses() {
  std::vector<IpAddress> out;
  ifaddrs* list = nullptr;
  // A failing getifaddrs gives an empty list. Entries with a null or non-IP ifa_addr are dropped
  // by FromSockaddr.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    if (std::optional<IpAddress> a = FromSockaddr(i->ifa_addr)) out.push_back(*a);
  freeifaddrs(list);
  return out;
}

}  // namespace kel::net
