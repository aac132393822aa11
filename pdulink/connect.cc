/*
 * Connects the caller's socket to the SMSC. The host text first loses a "#digits" suffix. A dotted
 * IPv4 address becomes the only candidate, and any other text is resolved through
 * net::AddressesFor. The candidates are tried as a ring starting at TickMs modulo their count,
 * each through ConnectWithin bounded by kConnectTimeoutMs, and the first success returns 0. Each
 * failed attempt, or the lack of any address, is written to the global debug log before -1 is
 * returned.
 */
#include "pdulink/connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "pdulink/debug_log.h"
#include "pdulink/link_io.h"
#include "pdulink/session_log.h"
#include "pdulink/socket_state.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace kel::smpp {

namespace {

// inet_aton accepts the short forms ("10.1" ...) that dotted text may take.
bool DottedCandidate(const std::string& host, int port, net::StreamAddress* out) {
  in_addr a{};
  if (inet_aton(host.c_str(), &a) == 0) return false;
  // The port goes in network byte order through htons. inet_aton has already filled the address
  // that way.
  auto* sin = reinterpret_cast<sockaddr_in*>(&out->address);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(static_cast<uint16_t>(port));
  sin->sin_addr = a;
  out->length = sizeof(sockaddr_in);
  char text[INET_ADDRSTRLEN] = {0};
  // The text form appears only in the log lines.
  inet_ntop(AF_INET, &a, text, sizeof text);
  out->text = text;
  return true;
}

}  // namespace

// "host#2" becomes "host", while "host#" and "host#a1" stay as they are. The cut to kMaxHostText
// comes first, so a suffix past it is not seen.
std::string HostWithoutSuffix(std::string_view host) {
  std::string text(host.substr(0, kMaxHostText));
  size_t hash = text.find('#');
  if (hash != std::string::npos && hash + 1 < text.size() &&
      text.find_first_not_of("0123456789", hash + 1) == std::string::npos) {
    text.resize(hash);
  }
  return text;
}

bool IsDottedAddress(std::string_view host) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t end = host.find('.', pos);
    std::string_view part = host.substr(pos, end == std::string_view::npos ? end : end - pos);
    // Empty parts reject text such as "1..2" or a trailing dot. Non-digit parts reject hex forms
    // such as "0x7f", which then go to name resolution instead of inet_aton.
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255 || (parts == 0 && value == 0)) return false;
    if (++parts > 4) return false;
    if (end == std::string_view::npos) return true;
    pos = end + 1;
  }
}

int32_t ConnectToServer(int socket, std::string_view host_text, int32_t port) {
  ForgetSocketIdentity(socket);  // the handle may name a socket new to the library
  DebugLog& log = GlobalDebugLog();
  std::string host = HostWithoutSuffix(host_text);
  std::vector<net::StreamAddress> candidates;
  net::StreamAddress dotted;
  // A port outside 1..65535 leaves no candidates, so nothing is tried and the "no address" line is
  // logged.
  if (port > 0 && port <= 0xFFFF) {
    if (IsDottedAddress(host) && DottedCandidate(host, port, &dotted)) {
      candidates.push_back(dotted);
    } else {
      candidates = net::AddressesFor(socket, host, static_cast<uint16_t>(port));
    }
  }
  size_t n = candidates.size();
  // With 3 candidates and a tick of 1001, the attempts start at index 2, then go to 0 and 1.
  size_t first = n ? kel::TickMs() % n : 0;
  for (size_t i = 0; i < n; ++i) {
    const net::StreamAddress& c = candidates[(first + i) % n];
    if (net::ConnectWithin(socket, reinterpret_cast<const sockaddr*>(&c.address), c.length,
                           kConnectTimeoutMs)) {
      log.Write("ConnectToServer", Fmt("Connected to %s (%s:%d)", host.c_str(), c.text.c_str(),
                                       static_cast<int>(port)));
      log.Write("SMPPConnect", "Exiting");
      return 0;
    }
    log.Write("ConnectToServer", Fmt("Connection to server %s (%s:%d) failed", host.c_str(),
                                     c.text.c_str(), static_cast<int>(port)));
  }
  if (n == 0) {
    log.Write("ConnectToServer", Fmt("Connection to server %s (%s:%d) failed", host.c_str(),
                                     "no address", static_cast<int>(port)));
  }
  log.Write("SMPPConnect", "Exiting, no connection");
  return -1;
}

}  // namespace kel::smpp
