/*
 * Client operations on an EMI session. Login, alert and submit each build one frame and exchange
 * it on the session with kResponseTimeoutMs. A failure from the exchange is returned as it is;
 * otherwise the result frame is read, and a negative result gives its error code. When a submit
 * asks for a receipt, the SMSC's reference from the positive result is stored in the user store
 * against the caller's OurMsgId, so that a later notification can be matched to it.
 */
#include "bridges/emiwire/client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <string>

#include "bridges/emiwire/debug_log.h"
#include "bridges/emiwire/operations.h"
#include "platform/net.h"
#include "platform/text.h"
#include "userstore/userstore.h"

namespace kel::emi {
namespace {

// Returned for a user name that fails SafeField, before anything is sent.
constexpr int32_t kSyntaxError = 2;

// A field value the client puts into a frame as given: printable and
// without the field separator.
bool SafeField(std::string_view text) {
  // Rejects '/', control characters, and every octet above 0x7E, which includes each byte of a
  // multi-byte UTF-8 character.
  for (char c : text)
    if (c == '/' || static_cast<uint8_t>(c) < 0x20 || static_cast<uint8_t>(c) > 0x7E) return false;
  return true;
}

// Does nothing if the connection, OurMsgId or the SMSC's reference is empty. A reference that
// already contains ':' is stored as it is; otherwise it is combined with the recipient, minus any
// leading '+', through MessageReference. A failed store is only logged, and the submit still
// returns 0.
void RecordReference(const SubmitContext& c, const OutgoingMessage& m, std::string_view sm) {
  std::string our_id = ExtraItem(c.extra_parms, "OurMsgId");
  if (c.connection.empty() || our_id.empty() || sm.empty()) return;
  std::string_view recipient = m.recipient.starts_with('+') ? m.recipient.substr(1) : m.recipient;
  std::string id =
      sm.find(':') != std::string_view::npos ? std::string(sm) : MessageReference(recipient, sm);
  std::string section(c.connection), user = ExtraItem(c.extra_parms, "LocalUser");
  std::string sender(m.sender), recip(m.recipient);
  if (!SMSCMessageIdAdd(section.c_str(), id.c_str(), our_id.c_str(), user.c_str(), sender.c_str(),
                        recip.c_str()))
    DebugWrite("UCPSubmitMessage", "SMSCMessageIdAdd failed: " + std::string(UserStoreLastError()));
}

}  // namespace

std::string ExtraItem(std::string_view extra, std::string_view name) {
  return std::string(kel::FindExtraItem(extra, name).value_or(""));
}

int32_t ConnectSocket(int socket, const char* host, int32_t port, int timeout_ms) {
  // Each resolved address gets the full timeout_ms in turn, so with several addresses the whole
  // call can take longer than timeout_ms.
  if (!host || port <= 0 || port > 65535) return UCP_RESULT_CONNECT_FAILED;
  for (const net::StreamAddress& a : net::AddressesFor(socket, host, static_cast<uint16_t>(port)))
    if (net::ConnectWithin(socket, reinterpret_cast<const sockaddr*>(&a.address), a.length,
                           timeout_ms))
      return 0;
  return UCP_RESULT_CONNECT_FAILED;
}

int32_t Login(Session& session, std::string_view user, std::string_view password) {
  if (!SafeField(user)) return kSyntaxError;
  Frame result;
  int32_t rc = session.Exchange(LoginFrame(0, user, password), kResponseTimeoutMs, &result);
  if (rc != 0) return rc;
  ResultView r = ReadResult(result);
  return r.positive ? 0 : r.error_code;
}

// Checks the user name only; the result frame is never read.
int32_t Alert(Session& session, std::string_view user) {
  if (!SafeField(user)) return kSyntaxError;
  Frame result;
  // Any result, positive or not, shows that the SMSC is there.
  return session.Exchange(AlertFrame(0, user), kResponseTimeoutMs, &result);
}

int32_t Submit(Session& session, const OutgoingMessage& message, const SubmitContext& context) {
  std::vector<std::string> fields;
  std::string why;
  int code = SubmitFields(message, &fields, &why);
  // A message that cannot be encoded is refused before sending. Problem reports it on stderr even
  // when debug mode is off.
  if (code != 0) {
    Problem("UCPSubmitMessage",
            "message to " + std::string(message.recipient) + " refused: " + why);
    return code;
  }
  Frame result;
  int32_t rc = session.Exchange(OperationFrame(0, kOtSubmit, std::move(fields)), kResponseTimeoutMs,
                                &result);
  if (rc != 0) return rc;
  ResultView r = ReadResult(result);
  if (!r.positive) return r.error_code;
  // Recorded only when either receipt flag is set, since only then will a notification need
  // matching.
  if (message.flags & (kFlagReceiptRequested | kFlagReceiptOnFailure))
    RecordReference(context, message, r.sm);
  return 0;
}

}  // namespace kel::emi
