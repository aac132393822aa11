// The steps of a deliver: sequence number, settings, what the client has
// sent meanwhile, the PDU, then the exchange shared with the other calls.
#include "pdulink/server_submit.h"

#include "pdulink/client.h"
#include "pdulink/deliver_builder.h"
#include "pdulink/errors.h"
#include "pdulink/options_cache.h"
#include "pdulink/server.h"
#include "pdulink/session_log.h"
#include "pdulink/settings.h"
#include "pdulink/socket_state.h"
#include "pdulink/submit.h"

namespace kel::smpp {

namespace {

constexpr std::string_view kRoutine = "SMPPServerSubmitMessage";
// data_coding 4, the 8-bit binary coding, which selects the binary deliver settings.
constexpr uint8_t kDcsBinary = 4;

}  // namespace

int32_t ServerSubmitMessage(const ServerSubmitCall& c) {
  // The sequence number is taken before the drain, as in ServerEnquireLink.
  uint32_t sequence = NextSequenceNumber(c.socket);
  DeliverSettings settings = ReadDeliverSettings(c.content.dcs == kDcsBinary);
  // Handles what the client already sent before this call waits for the deliver_sm response.
  ServerYield(c.socket, c.tls, 0, c.context, nullptr);

  OutboundMessage message;  // the caller's buffers are never written
  message.sender = c.sender;
  message.recipient = c.recipient;
  message.content = c.content;
  message.flags = c.flags;
  message.receipted_id = c.receipted_id;
  message.extra_parms = c.extra_parms;

  BuiltSubmit built;
  std::string problem;
  // Every build failure is logged and returned as an invalid message length, whatever the problem
  // text says; nothing is sent.
  if (!BuildDeliver(message, settings, EncodeOptionTlvs(c.extra_parms, ""), sequence, &built,
                    &problem)) {
    SessionLog(c.socket, kRoutine, "Message cannot be sent: " + problem);
    return static_cast<int32_t>(kStatusInvalidMessageLength);
  }
  for (const std::string& note : built.notes) SessionLog(c.socket, kRoutine, note);

  Exchange x{c.socket,
             c.tls,
             {},
             kRoutine,
             "Error sending data during SMPPSubmitMessage",
             "SMPP response failed",
             "Got an SMPP response",
             Role::kServer,
             c.context};
  // The wait ends on the response that matches the built command_id and sequence number, or on the
  // server section's command timeout.
  return SendAndWait(x, built.bytes, {built.command_id, built.sequence_number},
                     CommandTimeoutSeconds(SettingsScope::Server()));
}

}  // namespace kel::smpp
