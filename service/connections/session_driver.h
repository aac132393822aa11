// The session driver: what one connection kind adds to the session loop that
// every kind shares (session_loop.h), behind one protocol-neutral interface.
//
// The shared loop owns the link: the TCP socket, the local bind, TLS, the
// reconnect wait and its back-off, the failure reports and the status file.
// It asks the driver where to connect and with which texts to report
// failures, then calls, in session order:
//   Begin()                           once per outer pass (callbacks, receivers)
//   Connect(link) and Login(link)     on a fresh socket (TLS already started)
//   Connected(link)                   after a good login
//   Serve(link)                       the send cycle, until the link fails,
//                                     the service stops or a restart is due
//   Logout(link)                      after a session that did not fail
//   Drop(link)                        whenever an attempt that reached Connect
//                                     ends, failed or not (before the socket
//                                     closes)
//   End()                             once the loop ends (stop receivers)
// and ReloadCheck() about once a second while it waits to reconnect.
//
// Contract:
//  - Connect, Login and Logout return 0 for success or the kind's own error
//    code; ErrorText() turns a code into the text the reports carry.
//  - The driver never closes the socket or frees the TLS session it is given;
//    the loop does.
//  - A driver is used by one connection thread for one outer pass; every call
//    may block for at most the library's command timeout; none throws.
//  - A kind whose link is not a TCP socket of its own (a modem device, an
//    HTTP server reached per request) asks for `LinkTransport::kOwn`, opens
//    what it needs in Connect and closes it in Drop; the loop then only
//    supervises and reconnects.
//
// Adding a kind: its row of the kind tables (core/connection_kinds.h and
// kind_table.cc) and the kind's own files. A kind's second link (a separate receiver bind) runs the
// same loop on its own thread with a companion driver (LinkRole) and its own
// ConnectionState, whose restart flag the driver raises from its own calls
// when its stop request is seen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bridges/tlsbridge/tlsbridge.h"
#include "service/connections/connection_state.h"
#include "service/connections/queue_scan.h"

namespace kel::connections {

// A connection's own link, or a second link it keeps beside it (the separate
// receiver bind of an SMPP connection): a companion's failures go to the
// outbound and debug logs only, never to the connection status file or the
// "not available" events, which speak for the connection's own link.
enum class LinkRole { kPrimary, kCompanion };

enum class LinkTransport {
  kTcp,  // the loop opens, binds and closes a TCP socket (and TLS on it)
  kOwn,  // the driver opens its own link in Connect
};

// Where and how to connect, read from the driver's settings at each attempt.
struct LinkTarget {
  LinkTransport transport = LinkTransport::kTcp;
  std::string host;  // as named by the connection (a "#digits" suffix kept)
  uint32_t port = 0;
  bool local_bind = false;    // bind the socket before connecting
  std::string local_address;  // "" = any address
  uint32_t local_port = 0;
  bool tls = false;
};

// The kind's texts for the failure reports; "%s:%u" is host and port, "%u"
// the local port.
struct LinkTexts {
  const char* library_missing;
  const char* socket_error;
  const char* local_bind_failed;  // %u
  const char* local_bound;        // %u, debug log, only for a non-zero port
  const char* connect_failed;     // %s:%u
  const char* tls_failed;         // %s:%u
  const char* login_failed;       // followed by ErrorText(code)
  const char* connected;          // debug log, followed by the connection name
};

// One established link as the driver sees it.
struct Link {
  int socket = -1;     // -1 for LinkTransport::kOwn
  SSLSESSION tls = 0;  // the TLS bridge session, 0 for plain TCP
};

class SessionDriver : public ScanCycle {
 public:
  virtual const LinkTexts& texts() const = 0;
  virtual LinkTarget Target() const = 0;
  // The kind's library is bound (a kind without one: always true).
  virtual bool LibraryAvailable() const = 0;
  virtual LinkRole role() const { return LinkRole::kPrimary; }

  virtual void Begin() {}
  virtual void End() {}
  virtual int32_t Connect(const Link& link, const std::string& host, uint32_t port) = 0;
  virtual int32_t Login(const Link& link) = 0;
  virtual void Connected(const Link& link) { (void)link; }
  virtual void Serve(const Link& link) = 0;
  virtual void Logout(const Link& link) { (void)link; }
  virtual void Drop(const Link& link) { (void)link; }
  virtual std::string ErrorText(int32_t code) const = 0;
};

}  // namespace kel::connections
