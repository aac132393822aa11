// The C entry points of the client side (SMPPConnect ... SMPPSubmitMessage):
// thin shells that turn C arguments into the C++ calls of client.h,
// connect.h and submit.h and catch everything, so no exception reaches the
// caller. A failure inside (only std::bad_alloc can occur) reads as the
// library's own result for a failed send.
#include "pdulink/client.h"
#include "pdulink/client_deliver_decoder.h"
#include "pdulink/connect.h"
#include "pdulink/errors.h"
#include "pdulink/export_args.h"
#include "pdulink/link_io.h"
#include "pdulink/pdulink.h"
#include "pdulink/reader.h"
#include "pdulink/session_hooks.h"
#include "pdulink/submit.h"

using kel::smpp::Text;

namespace {

// Runs when the library is loaded: received deliver_sm and data_sm are
// decoded for the client receive callback.
[[maybe_unused]] const bool kDecoderInstalled = [] {
  kel::smpp::InstallClientDeliverDecoder();
  return true;
}();

}  // namespace

extern "C" {

PDULINK_API SMPPReceiveMessageCallback
SMPPSetReceiveMessageCallback(SMPPReceiveMessageCallback callback) {
  return kel::smpp::SetClientReceiveCallback(callback);
}

PDULINK_API int32_t SMPPConnect(SMPPSocket socket, void* /*reserved*/, const char* host,
                                int32_t port) {
  try {
    return kel::smpp::ConnectToServer(socket, Text(host), port);
  } catch (...) {
    return kel::smpp::kResultConnectFailed;
  }
}

PDULINK_API int32_t SMPPBind(SMPPSocket socket, SMPPTlsSession tls, const char* section,
                             int32_t interface_version, uint32_t bind_command_id,
                             const char* system_id, const char* password, const char* system_type) {
  try {
    kel::smpp::BindRequestArgs args;
    args.socket = socket;
    args.tls = tls;
    args.section = Text(section);
    args.interface_version = static_cast<uint8_t>(interface_version);
    args.bind_command_id = bind_command_id;
    args.system_id = Text(system_id);
    args.password = Text(password);
    args.system_type = Text(system_type);
    return kel::smpp::Bind(args);
  } catch (...) {
    return kel::smpp::kResultSendFailed;
  }
}

PDULINK_API int32_t SMPPEnquireLink(SMPPSocket socket, SMPPTlsSession tls, const char* section,
                                    void* /*reserved*/) {
  try {
    return kel::smpp::EnquireLink(socket, tls, Text(section));
  } catch (...) {
    return kel::smpp::kResultSendFailed;
  }
}

PDULINK_API int32_t SMPPCheckLinkStatus(SMPPSocket socket, void* /*reserved*/,
                                        const char* /*section*/) {
  try {
    return kel::smpp::CheckLinkStatus(socket);
  } catch (...) {
    return 0;
  }
}

PDULINK_API void SMPPYield(SMPPSocket socket, SMPPTlsSession tls, const char* section,
                           void* /*reserved*/, int32_t timeout_seconds, int32_t* error_flag) {
  try {
    kel::smpp::Yield(socket, tls, Text(section),
                     timeout_seconds > 0 ? static_cast<uint32_t>(timeout_seconds) : 0, error_flag);
  } catch (...) {
    if (error_flag) *error_flag = 1;
  }
}

PDULINK_API int32_t SMPPInputPending(SMPPSocket socket, SMPPTlsSession tls) {
  try {
    return kel::smpp::InputPending(socket, tls) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

PDULINK_API int32_t SMPPUnbind(SMPPSocket socket, SMPPTlsSession tls, const char* section,
                               void* /*reserved*/) {
  try {
    return kel::smpp::Unbind(socket, tls, Text(section));
  } catch (...) {
    return kel::smpp::kResultSendFailed;
  }
}

PDULINK_API int32_t SMPPSubmitMessage(SMPPSocket socket, SMPPTlsSession tls, const char* section,
                                      void* /*reserved*/, const char* sender, const char* recipient,
                                      int32_t pid, int32_t dcs, const char* udh, char* data,
                                      SMPPMessageFlags msgFlags, int32_t binary, char* message_id,
                                      const char* gateway_id, const char* extraParms) {
  try {
    kel::smpp::SubmitCall call = kel::smpp::MakeSubmitCall(
        socket, tls, section, sender, recipient, pid, dcs, udh, data, msgFlags, binary, extraParms);
    call.message_id = message_id;
    call.gateway_id = kel::smpp::Text(gateway_id);
    return kel::smpp::SubmitMessage(call);
  } catch (...) {
    return kel::smpp::kResultSendFailed;
  }
}

}  // extern "C"
