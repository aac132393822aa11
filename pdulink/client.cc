#include "pdulink/client.h"

#include <thread>

#include "pdulink/builders.h"
#include "pdulink/codec.h"
#include "pdulink/errors.h"
#include "pdulink/link_io.h"
#include "pdulink/reader.h"
#include "pdulink/session_hooks.h"
#include "pdulink/session_log.h"
#include "pdulink/settings.h"
#include "pdulink/socket_state.h"
#include "platform/text.h"

namespace kel::smpp {

namespace {

bool ValidBindCommand(uint32_t id) { return IsBind(id); }

}  // namespace

int32_t SendAndWait(const Exchange& x, const Pdu& request, uint32_t wait_seconds) {
  std::string bytes;
  if (Encode(request, &bytes) != EncodeError::kNone) {
    SessionLog(x.socket, x.routine, "cannot encode the request");
    return kResultSendFailed;
  }
  return SendAndWait(x, bytes, {request.command_id, request.sequence_number}, wait_seconds);
}

int32_t SendAndWait(const Exchange& x, std::string_view bytes, const Awaited& awaited,
                    uint32_t wait_seconds) {
  if (SendPdu(x.socket, x.tls, bytes) < bytes.size()) {
    SessionLog(x.socket, x.routine, x.send_error);
    return kResultSendFailed;
  }
  WaitRequest wait;
  wait.socket = x.socket;
  wait.tls = x.tls;
  wait.section = x.section;
  wait.role = x.role;
  wait.context = x.context;
  wait.awaited = awaited;
  wait.timeout_seconds = wait_seconds;
  std::string response;
  if (!WaitForResponseSMPP(wait, &response)) {
    SessionLog(x.socket, x.routine, x.no_response);
    return kResultNoResponse;
  }
  Header h;
  ReadHeader(response, &h);
  SessionLog(x.socket, x.routine, x.got_response);
  SessionDump(PacketDirection::kReceived, x.socket, response);
  return static_cast<int32_t>(h.command_status);
}

void Drain(int socket, SMPPTlsSession tls, std::string_view section) {
  WaitRequest wait;
  wait.socket = socket;
  wait.tls = tls;
  wait.section = section;
  std::string ignored;
  (void)WaitForResponseSMPP(wait, &ignored);
}

int32_t Bind(const BindRequestArgs& a) {
  constexpr std::string_view kRoutine = "SMPPBind";
  if (!ValidBindCommand(a.bind_command_id)) {
    SessionLog(a.socket, kRoutine,
               Fmt("bind command_id %08X is not a bind", static_cast<unsigned>(a.bind_command_id)));
    return static_cast<int32_t>(status::kInvalidCommandId);
  }
  ForgetSocketIdentity(a.socket);  // a bind starts a session, maybe on a new socket
  SettingsScope scope = SettingsScope::Client(a.section);
  BindArgs bind;
  bind.command_id = a.bind_command_id;
  bind.system_id = kel::CutTo(a.system_id, kMaxBindText);
  bind.password = kel::CutTo(a.password, kMaxBindText);
  bind.system_type = kel::CutTo(a.system_type, kMaxBindText);
  bind.interface_version = a.interface_version;
  bind.addr_ton = BindTonNpi(Setting::kBindTon, scope);
  bind.addr_npi = BindTonNpi(Setting::kBindNpi, scope);
  std::string address_range = SettingText(Setting::kAddressRange, scope, kMaxBindText);
  bind.address_range = address_range;
  Drain(a.socket, a.tls, a.section);
  ResetSequenceNumber(a.socket, 1);
  bind.sequence_number = NextSequenceNumber(a.socket);
  Exchange x{a.socket,
             a.tls,
             a.section,
             kRoutine,
             "Error sending data during SMPPBind",
             "SMPP response failed",
             "Got an SMPP response",
             Role::kClient,
             {}};
  return SendAndWait(x, BindRequest(bind), BindTimeoutSeconds(scope));
}

int32_t EnquireLink(int socket, SMPPTlsSession tls, std::string_view section) {
  constexpr std::string_view kRoutine = "SMPPEnquireLink";
  uint32_t sequence = NextSequenceNumber(socket);
  Yield(socket, tls, section, 0, nullptr);
  if (!CheckLinkStatus(socket)) {
    SessionLog(socket, kRoutine,
               "Error sending data during SMPPEnquireLink - connection was terminated "
               "unexpectedly");
    return kResultSendFailed;
  }
  SessionLog(socket, kRoutine, "Sending enquire_link");
  Exchange x{socket,
             tls,
             section,
             kRoutine,
             "Error sending data during SMPPEnquireLink",
             "SMPP response failed on SMPPEnquireLink",
             "Response received for enquire_link",
             Role::kClient,
             {}};
  return SendAndWait(x, HeaderOnly(cmd::kEnquireLink, 0, sequence),
                     CommandTimeoutSeconds(SettingsScope::Client(section)));
}

int32_t Unbind(int socket, SMPPTlsSession tls, std::string_view section) {
  constexpr std::string_view kRoutine = "SMPPUnbind";
  uint32_t sequence = NextSequenceNumber(socket);
  Drain(socket, tls, section);
  if (!CheckLinkStatus(socket)) {
    SessionLog(socket, kRoutine, "Connection is terminated unexpectedly");
    return kResultSendFailed;
  }
  Exchange x{socket,
             tls,
             section,
             kRoutine,
             "Error sending data during SMPPUnbind",
             "SMPP response failed",
             "Got an SMPP response",
             Role::kClient,
             {}};
  return SendAndWait(x, HeaderOnly(cmd::kUnbind, 0, sequence), kUnbindWaitSeconds);
}

void Yield(int socket, SMPPTlsSession tls, std::string_view section, uint32_t timeout_seconds,
           int32_t* error_flag) {
  WaitRequest wait;
  wait.socket = socket;
  wait.tls = tls;
  wait.section = section;
  wait.timeout_seconds = timeout_seconds;
  wait.error_flag = error_flag;
  std::string ignored;
  (void)WaitForResponseSMPP(wait, &ignored);
  if (ExpireAsyncSubmitsFn expire = AsyncSubmitExpirer()) expire(socket);
  if (timeout_seconds != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace kel::smpp
