// Listening sockets and the listener thread loop.
//
// A port's own bind key ("WebBindAddress" for the web ports,
// "SMPPServerBindAddress" for the SMPP server ports) names the one IPv4
// address it listens on; a port whose key is empty binds to "IPAddress" of
// [RELAYCFG] when that is one of the first 100 IPv4 addresses the local host
// name resolves to, and to all interfaces otherwise. A bind key that is no
// address of this host fails the listener like a port in use. The listener loop waits for
// connections, accepts them and hands each to a new thread inside the thread contract; closing
// (shutting down) the listening socket at shutdown makes the loop leave. A listener with a
// ConnectionGate admits a connection before its thread starts; a refused one
// is answered by `refuse` (which must not block) and closed at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "service/core/connection_gate.h"

namespace kel::core {

using net::LocalHostAddresses;
inline constexpr const char* kWebBindKey = "WebBindAddress";
inline constexpr const char* kSmppBindKey = "SMPPServerBindAddress";

// The listening address of a port with the bind key `bind_key` (null: only
// the "IPAddress" rule), or "" for all interfaces.
std::string ListeningAddress(const char* bind_key = nullptr);

using ListenerResult = net::ListenResult;
// TCP socket with SO_REUSEADDR bound to the listening address and `port`,
// listening with `backlog`. The descriptor is close-on-exec.
ListenerResult OpenTcpListener(uint16_t port, int backlog, const char* bind_key = nullptr);

using net::PeerAddress;
using net::PeerPort;

// Handler for an accepted connection; runs in its own thread and owns `fd`.
using ConnectionHandler = std::function<void(int fd)>;

// After a failed accept: true when the listener goes on (a failed or
// vanished connection; descriptor or memory shortage after a pause of 100 ms,
// the caller waiting in the backlog meanwhile), false when the listening
// socket itself is shut down or broken.
bool ContinueAfterAcceptFailure(int error);

struct ListenerAdmission {
  ConnectionGate* gate = nullptr;      // none: every connection gets a thread
  std::function<void(int fd)> refuse;  // optional answer before the close
};

// Logs refusals at most once every 10 seconds, so a flood cannot flood the
// log. Used by one listener thread.
class RefusalLog {
 public:
  void Note(uint32_t peer_ipv4, ConnectionGate::Refusal why);

 private:
  bool logged_ = false;
  uint32_t last_ = 0;
  unsigned count_ = 0;
};

// Answers a refused connection (when the admission asks), drops what the
// peer already sent so that the close does not reset the answer away, and
// closes; never blocks.
void CloseRefused(int fd, const ListenerAdmission& admission);

// The loop of a listener thread: until the stop flag rises or the socket
// fails, accept and start `connection_thread` with `handler` for each
// admitted connection. A connection whose thread cannot be started is closed.
void RunListenerLoop(int listen_fd, const std::string& connection_thread,
                     const ConnectionHandler& handler, const ListenerAdmission& admission = {});

// Shuts down sending, drains what the peer still sends (500 bytes at a time,
// at most 60 s, leaving early on shutdown), then closes. The log lines go
// under "WaitForSocketClose".
void GracefulClose(int fd);

}  // namespace kel::core
