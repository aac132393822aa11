// WAP push to a handset reached over IP: the WSP Push PDU as one UDP
// datagram from local port 9200 (the connectionless WSP port) to port 2948
// (the push port) of an IPv4 address.
//
// When port 9200 is taken by another program the datagram leaves from any
// free port (logged), since the handset only needs the destination port.
// Called on connection threads; each call opens and closes its own socket.
#pragma once

#include <string_view>

namespace kel::http {

inline constexpr unsigned short kWapPushPort = 2948;
inline constexpr unsigned short kWspSourcePort = 9200;

// False when the address is not a dotted IPv4 address, the PDU is longer
// than `max_octets`, or the socket cannot be opened or the send fails
// (each logged under `source`).
bool SendPushDatagram(std::string_view ipv4, std::string_view pdu, size_t max_octets,
                      const char* source);

}  // namespace kel::http
