// What the library remembers per socket, in a table keyed by the socket
// handle the caller passes with every call (the library keeps no session
// objects of its own):
//
//  - the sequence counter, created at 1 on first use: 1, 2, ...
//    0x7FFFFFFF, then 1 again, never 0 (the numbers a PDU may carry), so no
//    two requests in flight on one link ever share a number; SMPPBind resets
//    it so that the bind is always number 1. A re-used socket handle
//    inherits its counter, as before;
//  - the reader: bytes read ahead from the link and the framer that cuts
//    them into PDUs. A PDU that arrives in pieces is kept across calls, so a
//    slow peer never costs the stream its framing. The reader belongs to
//    one connection: when the handle now names another socket (the caller
//    closed the old one and got the same number back), it starts empty.
//    The handle's identity is looked up again (one fstat) only where a new
//    socket can appear under it: at the first read after SMPPConnect,
//    SMPPBind or a server login wait began, and after the library saw the
//    link end (closed, failed, unbound); not on every read;
//  - a write lock, so that PDUs sent by two threads on one link (a response
//    from a reading thread, a submit from the connection thread) never
//    interleave.
//
// Entries are created on first use and live as long as the process; the
// table holds one small entry per socket number ever used.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "pdulink/framer.h"
#include "platform/net.h"

namespace kel::smpp {

struct LinkReader {
  PduFramer framer;
  std::string inbox;  // octets read from the link, not yet framed
  size_t inbox_pos = 0;
  net::SocketIdentity socket;  // the socket these octets came from

  std::string_view Unframed() const { return std::string_view(inbox).substr(inbox_pos); }
  void Consume(size_t n);
  void Reset();
};

struct SocketState {
  std::timed_mutex read_mu;  // one reader at a time
  LinkReader reader;         // guarded by read_mu
  std::mutex write_mu;       // one PDU on the wire at a time
  // The reader's dev/ino still name the socket behind the handle.
  std::atomic<bool> identity_known{false};
};

SocketState& StateOf(int socket);

// Makes sure the reader belongs to the socket the handle names now (an
// fstat unless the identity is known); call with read_mu held.
void BindReaderToSocket(int socket, SocketState* state);
// A new socket may appear under the handle: the next read checks again.
void ForgetSocketIdentity(int socket);

inline constexpr uint32_t kMaxSequenceNumber = 0x7FFFFFFF;

// The counter of the socket, then advanced by one (after kMaxSequenceNumber
// comes 1).
uint32_t NextSequenceNumber(int socket);
// A value outside 1..kMaxSequenceNumber sets 1.
void ResetSequenceNumber(int socket, uint32_t value);

// The lock shared by the sequence counters and the user message reference
// counter file (UMSGREF.DAT), which must not be read and written by two
// submits at once.
std::mutex& CounterLock();

}  // namespace kel::smpp
