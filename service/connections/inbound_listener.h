// A listener on which an SMSC connects to the gateway to deliver messages
// (the UCP and CIMD receive listeners), started by a connection for one
// outer pass when "Receive" is on and "ReceivePort" is set.
//
// The listener thread binds "BindIP" (any address when empty) and the port
// with a backlog of 100 and reports failures in the kind's texts to the
// outbound log (sender "System") and the debug log; that ends it for this
// pass. Each accepted link gets a thread of its own that keeps asking the
// protocol library whether the link is usable and lets it serve the link
// (the library calls the receive callback for what arrives) until the SMSC
// closes it or the service stops; those threads are not waited for.
//
// Only the SMSC may deliver: a link is accepted only from the allowed peers
// (AllowedPeers: the addresses the connection's host resolves to and those
// listed in its "ReceiveAllowedIP"), anyone else is refused with a debug
// line, since what arrives here becomes inbound messages that reach users
// and 2-way commands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/connections/hooks.h"

namespace kel::connections {

struct ListenerTexts {
  const char* thread;             // thread description of the listener
  const char* connection_thread;  // ... and of an accepted link
  const char* socket_error;
  const char* bind_error;
  const char* listen_error;
  const char* started;     // %u: the port
  const char* processing;  // %s: the peer's address
};

// The protocol library's calls on an accepted socket.
struct ListenerLink {
  std::function<bool(int socket)> usable;
  std::function<void(int socket)> serve;  // waits up to a second for input
};

// Null when the port is 0 or the thread cannot start.
std::unique_ptr<ReceiverThread> StartInboundListener(const ListenerTexts& texts, ListenerLink link,
                                                     std::string bind_ip, uint16_t port,
                                                     std::vector<std::string> allowed_peers);

// The dotted IPv4 addresses a connection's listener accepts: those `host`
// resolves to, and the items of `allowed_list` ("," or ";" separated).
std::vector<std::string> AllowedPeers(std::string_view host, std::string_view allowed_list);

// "ReceiveAllowedIP" of the connection section, at most 499 characters.
inline constexpr const char* kReceiveAllowedKey = "ReceiveAllowedIP";
inline constexpr size_t kReceiveAllowedLimit = 499;

}  // namespace kel::connections
