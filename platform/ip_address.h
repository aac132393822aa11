// IP addresses as values (IPv4 or IPv6), address ranges in CIDR form, and
// the kinds of address a server must not be talked into reaching on its
// own behalf: loopback, link-local, unspecified, multicast, and the
// addresses of this machine's own interfaces.
//
// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) is the IPv4 address:
// ParseIpAddress and FromSockaddr unwrap it, so one rule covers both forms.
// Pure functions, except InterfaceAddresses, which asks the kernel. All are
// thread-safe.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::net {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first 4 octets
  size_t size() const { return v6 ? 16 : 4; }
  bool operator==(const IpAddress&) const = default;
};

// A numeric IPv4 or IPv6 address; nullopt for anything else (names too).
std::optional<IpAddress> ParseIpAddress(std::string_view text);
// The address of an AF_INET or AF_INET6 socket address.
std::optional<IpAddress> FromSockaddr(const sockaddr* address);
std::string ToText(const IpAddress& address);

// "a.b.c.d/n", "x::y/n", or a single address (all its bits).
struct IpRange {
  IpAddress base;
  unsigned prefix = 0;
};
std::optional<IpRange> ParseIpRange(std::string_view text);
bool InRange(const IpRange& range, const IpAddress& address);

// 127/8 and ::1; 169.254/16 and fe80::/10; 0/8 and ::; 224/4 and ff00::/8.
bool IsLoopback(const IpAddress& address);
bool IsLinkLocal(const IpAddress& address);
bool IsUnspecified(const IpAddress& address);
bool IsMulticast(const IpAddress& address);

// The addresses of every interface of this machine (getifaddrs).
std::vector<IpAddress> InterfaceAddresses();

}  // namespace kel::net
