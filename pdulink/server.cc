// Each call is a short sequence over the shared pieces: the reader in the
// server roles, the fixed PDU builders and the request/response exchange
// of the client side.
#include "pdulink/server.h"

#include <chrono>
#include <thread>

#include "pdulink/builders.h"
#include "pdulink/client.h"
#include "pdulink/client_submit_decoder.h"
#include "pdulink/codec.h"
#include "pdulink/link_io.h"
#include "pdulink/reader.h"
#include "pdulink/server_ops.h"
#include "pdulink/session_hooks.h"
#include "pdulink/session_log.h"
#include "pdulink/settings.h"
#include "pdulink/socket_state.h"
#include "pdulink/submit_check.h"
#include "platform/text.h"

namespace kel::smpp {

namespace {

// The routine name under which WaitForLogin logs a damaged bind; it is the name of the C entry
// point that calls it.
constexpr std::string_view kLoginRoutine = "SMPPServerWaitForLogin";
// RefuseRequest sleeps this long on the thread running the handler, which is inside the reader's
// call, so nothing else on that link is read during the pause.
constexpr std::chrono::seconds kRefusalPause{1};

// Returns the octet count SendPdu reports, or 0 without sending anything when Encode fails, in
// which case the encode error is logged under the given routine name.
size_t SendEncoded(int socket, SMPPTlsSession tls, const Pdu& pdu, std::string_view routine) {
  std::string bytes;
  EncodeError error = Encode(pdu, &bytes);
  if (error != EncodeError::kNone) {
    SessionLog(socket, routine, "cannot encode the answer: " + std::string(EncodeErrorText(error)));
    return 0;
  }
  return SendPdu(socket, tls, bytes);
}

}  // namespace

// The reader returns the bind itself as the awaited PDU in the login role. A bind that decodes
// with an error is still returned as a login, so the service decides on the fields that could be
// read.
bool WaitForLogin(int socket, SMPPTlsSession tls, uint32_t timeout_seconds, Login* login) {
  WaitRequest wait;
  wait.socket = socket;
  wait.tls = tls;
  wait.timeout_seconds = timeout_seconds;
  // awaited stays all zero, which never matches; in this role the reader hands back the bind
  // instead.
  wait.role = Role::kServerLogin;
  std::string bytes;
  if (!WaitForResponseSMPP(wait, &bytes)) return false;
  Pdu bind;
  DecodeStatus status = Decode(bytes, &bind);
  if (status != DecodeStatus::kOk) {
    SessionLog(socket, kLoginRoutine,
               "bind is damaged (" + std::string(DecodeStatusText(status)) +
                   "), fields after the damage read as empty");
  }
  login->bind_command_id = bind.command_id;
  login->sequence_number = bind.sequence_number;
  // The cut bounds the length that CopyOut in the C shell copies into the caller's buffer, with a
  // terminator after it.
  login->system_id = std::string(kel::CutTo(bind.Text(Field::kSystemId), SMPP_MAX_LOGIN_TEXT));
  login->password = std::string(kel::CutTo(bind.Text(Field::kPassword), SMPP_MAX_LOGIN_TEXT));
  // interface_version is one octet in a bind, so narrowing keeps its value.
  login->interface_version = static_cast<uint8_t>(bind.Int(Field::kInterfaceVersion));
  return true;
}

int32_t AcceptLogin(int socket, SMPPTlsSession tls, uint32_t sequence_number,
                    uint32_t bind_command_id, uint8_t interface_version) {
  constexpr std::string_view kRoutine = "SMPPServerAcceptLogin";
  // Guards against building a bind response for a command that is not a bind; the caller gets 0,
  // the same as a send that wrote nothing.
  if (!IsBind(bind_command_id)) {
    SessionLog(
        socket, kRoutine,
        Fmt("command_id %08X is not a bind, nothing sent", static_cast<unsigned>(bind_command_id)));
    return 0;
  }
  // The 3.4 response form is used when the server setting asks for it or the client bound above
  // 0x33: a client at 0x34 gets it, and a client at 0x33 gets it only if the setting forces it.
  bool smpp34 = Smpp34Server() || interface_version > 0x33;
  return static_cast<int32_t>(
      SendEncoded(socket, tls, BindAccept(bind_command_id, sequence_number, smpp34), kRoutine));
}

int32_t RejectLogin(int socket, SMPPTlsSession tls, uint32_t sequence_number,
                    uint32_t bind_command_id) {
  constexpr std::string_view kRoutine = "SMPPServerRejectLogin";
  // Same guard as AcceptLogin: nothing is sent for a command that is not a bind.
  if (!IsBind(bind_command_id)) {
    SessionLog(
        socket, kRoutine,
        Fmt("command_id %08X is not a bind, nothing sent", static_cast<unsigned>(bind_command_id)));
    return 0;
  }
  return static_cast<int32_t>(
      SendEncoded(socket, tls, BindReject(bind_command_id, sequence_number), kRoutine));
}

// Nothing is awaited, so the reader only handles what the client sends for up to timeout_seconds,
// and its result is dropped.
void ServerYield(int socket, SMPPTlsSession tls, uint32_t timeout_seconds, std::string_view context,
                 int32_t* error_flag) {
  WaitRequest wait;
  wait.socket = socket;
  wait.tls = tls;
  wait.timeout_seconds = timeout_seconds;
  wait.role = Role::kServer;
  wait.context = context;
  wait.error_flag = error_flag;
  std::string ignored;
  (void)WaitForResponseSMPP(wait, &ignored);
  // Only a timed wait sleeps afterwards; a drain (0) returns at once, so ServerEnquireLink and
  // ServerSubmitMessage add no delay when they drain.
  if (timeout_seconds != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int32_t ServerEnquireLink(int socket, SMPPTlsSession tls, std::string_view context) {
  // The sequence number is taken before the drain. The drain then handles what the client already
  // sent (at most kMaxHandledPerDrain messages), before this call waits for its own response.
  uint32_t sequence = NextSequenceNumber(socket);
  ServerYield(socket, tls, 0, context, nullptr);
  // The routine name and the three log texts for a failed send, a failed response and a received
  // response, in that order.
  Exchange x{socket,
             tls,
             {},
             "SMPPEnquireLink",
             "Error sending data during SMPPEnquireLink",
             "SMPP response failed on SMPPEnquireLink",
             "Response received for enquire_link",
             Role::kServer,
             context};
  // enquire_link is header-only with status 0; the wait lasts up to the server section's command
  // timeout.
  return SendAndWait(x, HeaderOnly(cmd::kEnquireLink, 0, sequence),
                     CommandTimeoutSeconds(SettingsScope::Server()));
}

// ------------------------------------------------------ client requests --

void SendAnswer(const ClientRequest& r, const Pdu& answer) {
  // The octet count is dropped; only an encoding failure leaves a trace, as SendEncoded's log
  // line.
  SendEncoded(r.socket, r.tls, answer, kYieldRoutine);
}

void AnswerUnserved(const ClientRequest& r) {
  // The request's own sequence number is echoed so the client can match the nack to what it sent.
  SendAnswer(r, HeaderOnly(cmd::kGenericNack, status::kInvalidCommandId, r.header.sequence_number));
}

void RefuseRequest(const ClientRequest& r, uint32_t command_status) {
  // The pause comes before the answer is built, so every refusal, including a callback's nonzero
  // result, reaches the client at least a second late.
  std::this_thread::sleep_for(kRefusalPause);
  Pdu answer = MessageIdResponse(r.header.command_id, command_status, r.header.sequence_number, "");
  // query_sm_resp has no empty form of its fields: a refusal is the header.
  answer.no_body = r.header.command_id == cmd::kQuerySm;
  SendAnswer(r, answer);
}

namespace {

void ServeSubmit(const ClientRequest& r) {
  // The callback is read again here rather than trusting the served() check, so a callback cleared
  // in between gets generic_nack instead of a call through null.
  SMPPServerReceiveMessageCallback callback = ServerReceiveCallback();
  if (callback == nullptr) return AnswerUnserved(r);
  ClientSubmit m = DecodeClientSubmit(r.bytes, ReadClientSubmitRules());
  std::string user(r.context);
  // The callback writes the id here. The last byte is forced to NUL after the call, so an id that
  // fills all SMPP_SERVER_MESSAGE_ID_SIZE bytes still ends as a string.
  char message_id[SMPP_SERVER_MESSAGE_ID_SIZE] = {0};
  int32_t result = callback(r.peer.c_str(), user.c_str(), m.sender.c_str(), m.recip.c_str(), m.pid,
                            m.dcs, m.udh.c_str(), m.msg.c_str(), m.flags, m.binary ? 1 : 0,
                            m.msg_id.c_str(), message_id, m.extra_parms.c_str());
  message_id[sizeof message_id - 1] = '\0';
  // A nonzero result becomes the response's command_status: a callback returning 0x45 yields
  // submit_sm_resp (or data_sm_resp) with status 0x45 and an empty message_id.
  if (result != 0) {
    RefuseRequest(r, static_cast<uint32_t>(result));
    return;
  }
  // On success, the response of the same command carries the id the callback wrote.
  SendAnswer(r, MessageIdResponse(r.header.command_id, 0, r.header.sequence_number, message_id));
}

bool SubmitServed() { return ServerReceiveCallback() != nullptr; }

// One row per request a client may send about messages: the debug line of
// its arrival, whether the service takes it, and its handler.
struct RequestKind {
  uint32_t command_id;
  std::string_view received;
  bool (*served)();
  void (*serve)(const ClientRequest& r);
};

// data_sm shares submit_sm's debug line, check and handler, so both reach the same receive
// callback.
constexpr RequestKind kRequestKinds[] = {
    {cmd::kSubmitSm, "SMPP Debug:  received a submit message", SubmitServed, ServeSubmit},
    {cmd::kDataSm, "SMPP Debug:  received a submit message", SubmitServed, ServeSubmit},
    {cmd::kSubmitMulti, "SMPP Debug:  received a submit_multi message", MultiServed, ServeMulti},
    {cmd::kQuerySm, "SMPP Debug:  received a query_sm request", QueryServed, ServeMessageRequest},
    {cmd::kCancelSm, "SMPP Debug:  received a cancel_sm request", CancelServed,
     ServeMessageRequest},
    {cmd::kReplaceSm, "SMPP Debug:  received a replace_sm request", ReplaceServed,
     ServeMessageRequest},
};

}  // namespace

void HandleClientRequest(int socket, SMPPTlsSession tls, std::string_view context,
                         std::string_view bytes) {
  ClientRequest r{socket, tls, context, bytes, {}, PeerAddress(socket)};
  // Only the header is read here; each handler decodes the body from r.bytes itself.
  ReadHeader(bytes, &r.header);
  const RequestKind* kind = nullptr;
  // A linear search over six rows; the loop does not stop early, so with distinct command_ids the
  // one match is kept.
  for (const RequestKind& k : kRequestKinds)
    if (k.command_id == r.header.command_id) kind = &k;
  SessionLog(socket, kYieldRoutine,
             kind ? kind->received : "SMPP Debug:  received an unknown client request");
  SessionDump(PacketDirection::kReceived, socket, bytes);
  // Unknown and unserved commands are nacked before CheckClientSubmit, so only commands the
  // service takes are checked.
  if (kind == nullptr || !kind->served()) {
    SendAnswer(r,
               HeaderOnly(cmd::kGenericNack, status::kInvalidCommandId, r.header.sequence_number));
    return;
  }
  // A request that cannot be taken never reaches the service: nothing is
  // written or charged for it.
  if (uint32_t fault = CheckClientSubmit(bytes); fault != status::kOk) {
    // The status is printed in hex with at least two digits: a fault of 10 logs as "0A".
    SessionLog(socket, kYieldRoutine,
               Fmt("Submission refused with status %02X: ", static_cast<unsigned>(fault)) +
                   std::string(ClientSubmitFaultText(fault)));
    RefuseRequest(r, fault);
    return;
  }
  // Only requests that passed the check reach the handler, which calls the service and sends the
  // answer.
  kind->serve(r);
}

void InstallServerHooks() {
  // The reader calls this for each client request it reads in the server role, passing the link's
  // socket, TLS session and user name along.
  SetServerSubmitHandler([](const ServerLink& link, std::string_view pdu) {
    HandleClientRequest(link.socket, link.tls, link.context, pdu);
  });
}

}  // namespace kel::smpp
