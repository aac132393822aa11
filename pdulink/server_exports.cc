// The C entry points of the server side: thin shells over server.h and
// server_submit.h that catch everything, so no exception reaches the caller
// (only std::bad_alloc can arise; it reads as a failed send, or as no
// login). Loading the library plugs the client-submit handler into the PDU
// reader.
#include <arpa/inet.h>

#include <cstring>

#include "pdulink/errors.h"
#include "pdulink/export_args.h"
#include "pdulink/pdulink.h"
#include "pdulink/server.h"
#include "pdulink/server_submit.h"
#include "pdulink/session_hooks.h"

using kel::smpp::Text;

namespace {

// Zero or negative limits both become 0, a drain: -5 gives 0.
uint32_t Seconds(int32_t timeout) { return timeout > 0 ? static_cast<uint32_t>(timeout) : 0; }

// The copy has no bound of its own: the caller's buffer must hold text.size() plus one octet.
// WaitForLogin's cut to SMPP_MAX_LOGIN_TEXT limits that size. A null buffer is skipped.
void CopyOut(const std::string& text, char* out) {
  if (out == nullptr) return;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
}

// Runs when the library is loaded, before any entry point is called.
[[maybe_unused]] const bool kHooksInstalled = [] {
  // Runs during static initialisation, so a client request read on the first yield already reaches
  // HandleClientRequest.
  kel::smpp::InstallServerHooks();
  return true;
}();

}  // namespace

extern "C" {

PDULINK_API SMPPServerReceiveMessageCallback
SMPPServerSetReceiveMessageCallback(SMPPServerReceiveMessageCallback callback) {
  // Whatever the setter returns is passed straight back to the caller.
  return kel::smpp::SetServerReceiveCallback(callback);
}

PDULINK_API SMPPServerActivityCallback
SMPPServerSetActivityCallback(SMPPServerActivityCallback callback) {
  return kel::smpp::SetServerActivityCallback(callback);
}

PDULINK_API void SMPPServerSetMessageCallbacks(const SMPPServerMessageCallbacks* callbacks) {
  // The pointer is handed over as given; the table is read again on each request.
  kel::smpp::SetServerMessageCallbacks(callbacks);
}

PDULINK_API int32_t SMPPServerWaitForLogin(SMPPSocket socket, SMPPTlsSession tls,
                                           int32_t timeout_seconds, char* system_id, char* password,
                                           uint32_t* sequence_number, uint32_t* bind_command_id,
                                           uint8_t* interface_version) {
  try {
    kel::smpp::Login login;
    // On a timeout or failure, 0 is returned and no output is written.
    if (!kel::smpp::WaitForLogin(socket, tls, Seconds(timeout_seconds), &login)) return 0;
    CopyOut(login.system_id, system_id);
    CopyOut(login.password, password);
    // The sequence number goes out in network order; AcceptLogin and RejectLogin convert it back
    // with ntohl, so the caller passes it back unchanged.
    if (sequence_number) *sequence_number = htonl(login.sequence_number);
    // bind_command_id stays in host order, as WaitForLogin read it, and is passed back
    // unconverted.
    if (bind_command_id) *bind_command_id = login.bind_command_id;
    if (interface_version) *interface_version = login.interface_version;
    return 1;
  } catch (...) {
    return 0;
  }
}

PDULINK_API int32_t SMPPServerAcceptLogin(SMPPSocket socket, SMPPTlsSession tls,
                                          uint32_t sequence_number, uint32_t bind_command_id,
                                          int32_t interface_version) {
  try {
    // Undoes the htonl of SMPPServerWaitForLogin. The version is narrowed to one octet, so 0x134
    // arrives as 0x34.
    return kel::smpp::AcceptLogin(socket, tls, ntohl(sequence_number), bind_command_id,
                                  static_cast<uint8_t>(interface_version));
  } catch (...) {
    return 0;
  }
}

PDULINK_API int32_t SMPPServerRejectLogin(SMPPSocket socket, SMPPTlsSession tls,
                                          uint32_t sequence_number, uint32_t bind_command_id) {
  try {
    // Same conversion as in accept: the sequence number comes back in network order.
    return kel::smpp::RejectLogin(socket, tls, ntohl(sequence_number), bind_command_id);
  } catch (...) {
    return 0;
  }
}

PDULINK_API void SMPPServerYield(SMPPSocket socket, SMPPTlsSession tls, int32_t timeout_seconds,
                                 const char* context, int32_t* error_flag) {
  try {
    kel::smpp::ServerYield(socket, tls, Seconds(timeout_seconds), Text(context), error_flag);
  } catch (...) {
    // An exception reads to the caller like a socket error on the link.
    if (error_flag) *error_flag = 1;
  }
}

PDULINK_API int32_t SMPPServerEnquireLink(SMPPSocket socket, SMPPTlsSession tls,
                                          const char* context) {
  try {
    return kel::smpp::ServerEnquireLink(socket, tls, Text(context));
  } catch (...) {
    // An exception counts as a failed send, one of the results listed for ServerEnquireLink.
    return kel::smpp::kResultSendFailed;
  }
}

PDULINK_API int32_t SMPPServerSubmitMessage(SMPPSocket socket, SMPPTlsSession tls,
                                            const char* context, const char* sender,
                                            const char* recipient, int32_t pid, int32_t dcs,
                                            const char* udh, char* data, SMPPMessageFlags msgFlags,
                                            int32_t binary, const char* receipted_message_id,
                                            void* /*reserved*/, const char* extraParms) {
  try {
    kel::smpp::ServerSubmitCall call;
    call.socket = socket;
    call.tls = tls;
    call.context = Text(context);
    call.sender = Text(sender);
    call.recipient = Text(recipient);
    // pid and dcs are narrowed to their one-octet fields; values above 255 keep only the low
    // octet.
    call.content = kel::ContentView(binary != 0, static_cast<uint8_t>(pid),
                                    static_cast<uint8_t>(dcs), Text(udh), Text(data));
    call.flags = msgFlags;
    call.receipted_id = Text(receipted_message_id);
    call.extra_parms = Text(extraParms);
    // data is only read through Text; the deliver is built from copies and no caller buffer is
    // written.
    return kel::smpp::ServerSubmitMessage(call);
  } catch (...) {
    return kel::smpp::kResultSendFailed;
  }
}

}  // extern "C"
