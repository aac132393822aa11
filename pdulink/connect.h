// SMPPConnect: connecting the caller's socket to the SMSC.
//
// The host text may end in "#" and digits (several connections to one
// host); that suffix is dropped. A dotted IPv4 address is used as it is;
// a name is resolved, and the addresses are tried once each, starting at
// one picked by the tick count so that connections spread over a server
// farm. Each attempt is bounded by kConnectTimeoutMs; the socket is left in
// the blocking mode it came in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::smpp {

inline constexpr int kConnectTimeoutMs = 30000;
inline constexpr size_t kMaxHostText = 249;

// The host part of a connection's host text: cut at 249 characters, and a
// trailing "#" followed only by digits removed.
std::string HostWithoutSuffix(std::string_view host);

// True for one to four decimal parts separated by ".", the first non-zero,
// each at most 255.
bool IsDottedAddress(std::string_view host);

// 0 connected, -1 failed. Messages under "ConnectToServer" and "SMPPConnect".
int32_t ConnectToServer(int socket, std::string_view host, int32_t port);

}  // namespace kel::smpp
