// The callbacks the service registers, and the seams through which the
// async-submit queues, the inbound decoder and the server side plug into the
// one PDU reader (WaitForResponseSMPP).
//
// Each is one process-wide slot, read and written atomically. A hook that is
// not installed leaves the reader's own behaviour:
//  - async submits: a submit_sm_resp/data_sm_resp nobody awaits completes
//    nothing and is treated as an unexpected response; nothing expires;
//  - inbound decoding: a deliver_sm/data_sm is answered with ESME_RX_T_APPN
//    (when a client receive callback is set), so the SMSC keeps it;
//  - server requests: a logged-in client's submit_sm, data_sm, submit_multi,
//    query_sm, cancel_sm and replace_sm are refused with generic_nack
//    ESME_RINVCMDID.
// The async queues (async_queue.h), the client's inbound decoder
// (client_deliver_decoder.h) and the server side (server.h) install their
// hooks when the library is loaded (async_exports.cc, client_exports.cc,
// server_exports.cc). Hooks and callbacks run on the thread that is inside
// the library, outside every library lock except the socket's read lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "pdulink/pdulink.h"

namespace kel::smpp {

// ---- Callbacks of the service (exported setters return the previous one).
SMPPReceiveMessageCallback SetClientReceiveCallback(SMPPReceiveMessageCallback callback);
SMPPReceiveMessageCallback ClientReceiveCallback();
SMPPServerReceiveMessageCallback SetServerReceiveCallback(
    SMPPServerReceiveMessageCallback callback);
SMPPServerReceiveMessageCallback ServerReceiveCallback();
SMPPServerActivityCallback SetServerActivityCallback(SMPPServerActivityCallback callback);
SMPPServerActivityCallback ServerActivityCallback();
// The callbacks of submit_multi, query_sm, cancel_sm and replace_sm (each
// member read atomically on its own).
void SetServerMessageCallbacks(const SMPPServerMessageCallbacks* callbacks);
SMPPServerMessageCallbacks ServerMessageCallbacks();

// ---- Seams of the reader.

// Offered every submit_sm_resp and data_sm_resp that is not the awaited
// response; true when it completed an in-flight async submit.
using CompleteAsyncSubmitFn = bool (*)(int socket, std::string_view response);
// Completes overdue or abandoned async submits (SMPPYield, after its wait).
using ExpireAsyncSubmitsFn = void (*)(int socket);
void SetAsyncSubmitHooks(CompleteAsyncSubmitFn complete, ExpireAsyncSubmitsFn expire);
CompleteAsyncSubmitFn AsyncSubmitCompleter();
ExpireAsyncSubmitsFn AsyncSubmitExpirer();

// Decodes a received deliver_sm or data_sm and hands it to the client
// receive callback; returns the command_status of the answer.
using InboundDecoderFn = uint32_t (*)(std::string_view section, std::string_view pdu);
void SetInboundDecoder(InboundDecoderFn decoder);
InboundDecoderFn InboundDecoder();

// Handles a request about messages (submit_sm, data_sm, submit_multi,
// query_sm, cancel_sm, replace_sm) from a client logged in to the server
// side and sends its answer itself.
struct ServerLink {
  int socket;
  SMPPTlsSession tls;
  std::string_view context;  // the user name the session passes
};
using ServerSubmitFn = void (*)(const ServerLink& link, std::string_view pdu);
void SetServerSubmitHandler(ServerSubmitFn handler);
ServerSubmitFn ServerSubmitHandler();

}  // namespace kel::smpp
