// The C entry points of libemiwire.so: thin shells over the client and the
// sessions that keep every C++ exception inside.
#include <mutex>
#include <string_view>

#include "bridges/emiwire/client.h"
#include "bridges/emiwire/debug_log.h"
#include "bridges/emiwire/emiwire.h"
#include "bridges/emiwire/errors.h"
#include "bridges/emiwire/session.h"

namespace {

using kel::emi::Session;
using kel::emi::SessionFor;

// The timeout in milliseconds that UCPConnect hands to ConnectSocket, 30 seconds.
constexpr int kConnectTimeoutMs = 30000;

// Null C strings become empty views, so the C++ code below never sees a null pointer.
std::string_view Text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// Runs `body` on the socket's session under its lock; `failed` when anything
// throws.
template <typename Body>
int32_t OnSession(int socket, const char* connection, int32_t failed, Body body) {
  // Any exception from SessionFor, the lock or the body is turned into `failed`, because none may
  // cross into the C caller.
  try {
    std::shared_ptr<Session> session = SessionFor(socket);
    std::lock_guard lock(session->mu());
    // A non-empty connection name replaces the stored one before the body runs; null or "" keeps
    // the previous name.
    if (connection && *connection) session->set_connection(connection);
    return body(*session);
  } catch (...) {
    return failed;
  }
}

}  // namespace

extern "C" {

// Any non-zero flag enables debug output, and the flag comes back as given, not normalised to 1.
EMIWIRE_API int32_t UCPSetDebugMode(int32_t flag) {
  kel::emi::SetDebugEnabled(flag != 0);
  return flag;
}

EMIWIRE_API const char* UCPErrorText(int32_t code) { return kel::emi::ErrorText(code); }

EMIWIRE_API UCPReceiveCallback UCPSetReceiveMessageCallback(UCPReceiveCallback callback) {
  UCPReceiveCallback previous = nullptr;
  // The previous callback is returned so that a caller can put it back later.
  kel::emi::SetCallback(callback, &previous);
  return previous;
}

EMIWIRE_API int32_t UCPConnect(int socket, const char* connection, const char* host, int32_t port) {
  try {
    // Only a zero result leads to a session being looked up, with the second argument true, and
    // given the connection name; unlike OnSession, an empty name is stored here too. Any other
    // result is returned unchanged.
    int32_t rc = kel::emi::ConnectSocket(socket, host, port, kConnectTimeoutMs);
    if (rc == 0) {
      std::shared_ptr<Session> session = SessionFor(socket, true);
      std::lock_guard lock(session->mu());
      session->set_connection(Text(connection));
    }
    return rc;
  } catch (...) {
    return UCP_RESULT_CONNECT_FAILED;
  }
}

EMIWIRE_API int32_t UCPBind(int socket, const char* connection, const char* user,
                            const char* password) {
  return OnSession(socket, connection, UCP_RESULT_SEND_FAILED,
                   [&](Session& s) { return kel::emi::Login(s, Text(user), Text(password)); });
}

EMIWIRE_API int32_t UCPSubmitMessage(int socket, const char* connection, const char* sender,
                                     const char* text, const char* recipient, int32_t pid,
                                     int32_t dcs, const char* udh, char* data, uint32_t msgFlags,
                                     int32_t binary, const char* extraParms) {
  (void)text;
  // The message's views point into the caller's C strings and are valid only while this call runs.
  return OnSession(socket, connection, UCP_RESULT_SEND_FAILED, [&](Session& s) {
    kel::emi::OutgoingMessage m;
    m.sender = Text(sender);
    m.recipient = Text(recipient);
    // PID and DCS keep only their low octet, e.g. 264 becomes 8.
    m.pid = static_cast<uint8_t>(pid);
    m.dcs = static_cast<uint8_t>(dcs);
    m.udh = Text(udh);
    m.data = Text(data);
    m.binary = binary != 0;
    m.flags = msgFlags;
    return kel::emi::Submit(s, m, {Text(connection), Text(extraParms)});
  });
}

EMIWIRE_API int32_t UCPEnquireLink(int socket, const char* connection, const char* user) {
  return OnSession(socket, connection, UCP_RESULT_SEND_FAILED,
                   [&](Session& s) { return kel::emi::Alert(s, Text(user)); });
}

EMIWIRE_API int32_t UCPCheckLinkStatus(int socket, const char* connection) {
  // A failure of any kind reads as 0, the same as an unusable link.
  return OnSession(socket, connection, 0, [](Session& s) { return s.Usable() ? 1 : 0; });
}

EMIWIRE_API void UCPYield(int socket, const char* connection, int32_t wait_seconds) {
  // Clamps the wait to 0..60 seconds and converts it to milliseconds: -5 gives 0, 10 gives 10000,
  // 90 gives 60000.
  int wait_ms = wait_seconds > 0 ? (wait_seconds > 60 ? 60 : wait_seconds) * 1000 : 0;
  (void)OnSession(socket, connection, 0, [&](Session& s) {
    s.Serve(wait_ms);
    return 0;
  });
}

}  // extern "C"
