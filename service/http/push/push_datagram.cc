/*
 * Sends a WSP Push PDU to an IPv4 address as one UDP datagram, using the platform socket wrappers.
 * The address and the size are checked before any socket is opened. The socket is bound to the WSP
 * source port when it can be, and the datagram goes to the push port. UniqueFd closes the socket
 * on every return path.
 */
#include "service/http/push/push_datagram.h"

#include <arpa/inet.h>

#include <string>

#include "platform/fd.h"
#include "platform/net.h"
#include "service/core/log.h"

namespace kel::http {

bool SendPushDatagram(std::string_view ipv4, std::string_view pdu, size_t max_octets,
                      const char* source) {
  std::string address(ipv4);
  in_addr parsed{};
  // Anything that inet_pton does not accept as dotted IPv4 is rejected without a log line.
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  if (pdu.size() > max_octets) {
    core::DebugLinef(source, "WAP Push of %zu bytes too large for UDP to %s", pdu.size(),
                     address.c_str());
    return false;
  }
  net::SocketResult opened = net::OpenUdpSocket();
  if (!opened.ok()) {
    core::DebugLinef(source, "Error %lu opening UDP socket",
                     static_cast<unsigned long>(opened.error));
    return false;
  }
  UniqueFd socket(opened.fd);
  if (!net::BindLocal(socket.get(), "", kWspSourcePort))
    core::DebugLinef(source, "Error %lu binding UDP port %u, sending from another port",
                     static_cast<unsigned long>(errno), kWspSourcePort);
  net::IoResult sent = net::SendTo(socket.get(), address, kWapPushPort, pdu.data(), pdu.size());
  // A short send is treated as a failure, the same as an error.
  if (sent.bytes != static_cast<ssize_t>(pdu.size())) {
    core::DebugLinef(source, "Error %lu sending WAP Push to %s",
                     static_cast<unsigned long>(sent.error), address.c_str());
    return false;
  }
  return true;
}

}  // namespace kel::http
