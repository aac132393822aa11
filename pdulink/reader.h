// WaitForResponseSMPP: the one routine that reads PDUs from a link, for
// every call of both roles.
//
// It reads what arrives on the socket (or the TLS session) until the PDU the
// caller awaits is there, the time is up, or the link fails, and deals with
// everything else on the way: it answers enquire_link, acknowledges or
// refuses what the peer sends, hands deliver_sm/data_sm to the inbound
// decoder and async submit responses to their queue (session_hooks.h), and
// answers an unbind by closing the link.
//
// Bounded and incremental: PDUs are framed by the socket's PduFramer, whose
// length check comes before anything is stored; a PDU that arrives in
// pieces waits in the framer for the next call. A PDU longer than the
// library takes (kMaxPduLength) is read past and refused with generic_nack
// "invalid command length", and the link stays up. A stream that cannot be
// framed (a length below the header or beyond kMaxSkippedPduLength) is
// closed at once: its remaining octets can never be read as PDUs again. One thread reads a
// socket at a time; a second caller waits for the read lock at most its own
// time limit, and a callback that calls back into the library for the same
// socket on the same thread finds nothing to read.
//
// Time: with a limit of T seconds the call returns within T; with T = 0 it
// handles what has already arrived and returns after at most
// kMaxHandledPerDrain delivered messages or async responses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pdulink/pdulink.h"

namespace kel::smpp {

enum class Role : uint8_t {
  kClient = 0,       // ESME side: connection and receive threads
  kServer = 1,       // server side, client logged in
  kServerLogin = 2,  // server side, waiting for the client's bind
};

// The request whose response a call waits for (the request's command_id and
// sequence_number); all zero never matches.
struct Awaited {
  uint32_t command_id = 0;
  uint32_t sequence_number = 0;
};

struct WaitRequest {
  int socket = -1;
  SMPPTlsSession tls = nullptr;
  std::string_view section;  // connection section of a client call
  Awaited awaited;
  uint32_t timeout_seconds = 0;
  Role role = Role::kClient;
  std::string_view context;       // server side: the session's user name
  int32_t* error_flag = nullptr;  // set to 1 on a socket error
};

inline constexpr int kMaxHandledPerDrain = 4;
// A drain (T = 0) also stops after this many PDUs of any kind, so a peer
// that floods the link cannot hold a caller.
inline constexpr int kMaxPdusPerDrain = 256;

// true: *pdu holds the awaited response (or, on a login wait, the bind).
bool WaitForResponseSMPP(const WaitRequest& request, std::string* pdu);

// Octets of the peer that were read from the link (by the socket's reader,
// or decrypted by the TLS session) and not handled yet: what came in one
// segment behind an awaited response, or what a wait with T = 0 left once it
// had handled kMaxHandledPerDrain messages. The socket no longer reports
// them as readable, so a caller about to wait on it asks here first. false
// while another call reads the link (that call handles them).
bool InputPending(int socket, SMPPTlsSession tls);

}  // namespace kel::smpp
