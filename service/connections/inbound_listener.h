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
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
                                                     std::string bind_ip, uint16_t port);

}  // namespace kel::connections
