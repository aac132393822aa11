/*
 * Sends one submit_sm on a client link and returns the SMSC's answer. PrepareSubmit checks the
 * link, takes the next sequence number, reads the connection's submit settings, drains the link
 * and builds the PDU. SubmitMessage then writes it, waits in WaitForResponseSMPP for that
 * command_id and sequence, and decodes the response. When the status is 0, the message id may be
 * recorded in the user store and is copied to the caller's buffer.
 */
#include "pdulink/submit.h"

#include <cstring>

#include "pdulink/client.h"
#include "pdulink/codec.h"
#include "pdulink/errors.h"
#include "pdulink/link_io.h"
#include "pdulink/options_cache.h"
#include "pdulink/reader.h"
#include "pdulink/session_log.h"
#include "pdulink/socket_state.h"
#include "pdulink/submit_builder.h"
#include "pdulink/submit_settings.h"
#include "pdulink/user_message_ref.h"
#include "userstore/userstore.h"

namespace kel::smpp {

namespace {

constexpr std::string_view kRoutine = "SMPPSubmitMessage";
// A caller's dcs of 4 asks ReadSubmitSettings for the binary data_coding setting.
constexpr uint8_t kDcsBinary = 4;

void Log(const SubmitCall& c, std::string_view text) { SessionLog(c.socket, kRoutine, text); }

// A missing user message reference is only logged, and the submit goes on without it.
SubmitExtras GatherExtras(const SubmitCall& c, const SubmitSettings& s) {
  SubmitExtras extras;
  extras.options = EncodeOptionTlvs(c.extra_parms, s.default_options);
  if (s.generate_user_message_reference) {
    std::string problem;
    extras.user_message_reference = NextUserMessageReference(c.section, &problem);
    if (!extras.user_message_reference) Log(c, "user_message_reference not available: " + problem);
  }
  return extras;
}

void RecordMessageId(const SubmitCall& c, const BuiltSubmit& built, std::string_view message_id) {
  // Records only when a receipt was requested, the call has a section and gateway id, the SMSC
  // returned an id, and TrackSMPPReceipts (default Yes) is on. A failing add is logged but does
  // not change the result.
  if (built.registered_delivery == 0 || c.section.empty() || c.gateway_id.empty() ||
      message_id.empty() ||
      !SettingBool(Setting::kTrackSmppReceipts, SettingsScope::Client(c.section))) {
    return;
  }
  // Copies give each value a terminating NUL for the C interface.
  std::string section(c.section), id(message_id), gateway(c.gateway_id);
  std::string sender(c.sender), recipient(c.recipient);
  if (!SMSCMessageIdAdd(section.c_str(), id.c_str(), gateway.c_str(), built.local_user.c_str(),
                        sender.c_str(), recipient.c_str())) {
    Log(c, "SMSCMessageIdAdd failed: " + std::string(UserStoreLastError()));
  }
}

// The caller's buffer must hold kMaxMessageIdOut plus one bytes, and longer ids are cut.
void CopyMessageId(std::string_view id, char* out) {
  if (out == nullptr) return;
  size_t n = id.size() < kMaxMessageIdOut ? id.size() : kMaxMessageIdOut;
  std::memcpy(out, id.data(), n);
  out[n] = '\0';
}

}  // namespace

int32_t PrepareSubmit(const SubmitCall& c, std::string_view routine, size_t max_setting_chars,
                      BuiltSubmit* built) {
  // A dead link fails before any sequence number is used.
  if (!CheckLinkStatus(c.socket)) {
    SessionLog(c.socket, routine, "Connection is terminated unexpectedly");
    return kResultSendFailed;
  }
  uint32_t sequence = NextSequenceNumber(c.socket);
  bool binary_dcs_wanted = c.content.dcs == kDcsBinary;
  SubmitSettings settings = ReadSubmitSettings(c.section, binary_dcs_wanted, max_setting_chars);
  Drain(c.socket, c.tls, c.section);

  OutboundMessage message;
  message.sender = c.sender;
  message.recipient = c.recipient;
  message.content = c.content;
  message.flags = c.flags;
  // message_id is also input: when non-null, its current NUL-terminated text replaces
  // receipted_id.
  std::string receipted = c.message_id ? c.message_id : std::string(c.receipted_id);
  message.receipted_id = receipted;
  message.extra_parms = c.extra_parms;

  std::string problem;
  if (!BuildSubmit(message, settings, GatherExtras(c, settings), sequence, built, &problem)) {
    SessionLog(c.socket, routine, "Message cannot be sent: " + problem);
    // Nothing is sent, and the caller sees ESME_RINVMSGLEN.
    return static_cast<int32_t>(kStatusInvalidMessageLength);
  }
  built->command_timeout = settings.command_timeout;
  for (const std::string& note : built->notes) SessionLog(c.socket, routine, note);
  // The ambiguous-length rule changes the caller's text as well.
  const std::optional<std::string>& rewritten = built->rewritten_data;
  // Copied back only when the lengths match, so the caller's buffer is never written past its
  // content size.
  if (c.data && rewritten && rewritten->size() == c.content.data.size())
    std::memcpy(c.data, rewritten->data(), rewritten->size());
  return 0;
}

int32_t SubmitMessage(const SubmitCall& c) {
  BuiltSubmit built;
  int32_t prepared = PrepareSubmit(c, kRoutine, kMaxSettingText, &built);
  if (prepared != 0) {
    // The caller's id is cleared on a build failure but left alone when the link was already down.
    if (prepared != kResultSendFailed && c.message_id) c.message_id[0] = '\0';
    return prepared;
  }
  // A short write counts as failure, and the sequence number stays consumed.
  if (SendPdu(c.socket, c.tls, built.bytes) < built.bytes.size()) {
    Log(c, "Error sending data during SMPPSubmitMessage");
    return kResultSendFailed;
  }
  WaitRequest wait;
  wait.socket = c.socket;
  wait.tls = c.tls;
  wait.section = c.section;
  wait.awaited = {built.command_id, built.sequence_number};
  wait.timeout_seconds = built.command_timeout;
  std::string response;
  // Covers both a timeout and a link that ended while waiting.
  if (!WaitForResponseSMPP(wait, &response)) {
    Log(c, "SMPP response failed");
    return kResultNoResponse;
  }
  Log(c, "Got an SMPP response");
  SessionDump(PacketDirection::kReceived, c.socket, response);
  Pdu decoded;
  (void)Decode(response, &decoded);  // a damaged body leaves message_id empty
  std::string_view message_id = decoded.Text(Field::kMessageId);
  if (decoded.command_status == 0) RecordMessageId(c, built, message_id);
  // Cleared first, so a non-zero status leaves an empty id.
  if (c.message_id) c.message_id[0] = '\0';
  if (decoded.command_status == 0) CopyMessageId(message_id, c.message_id);
  return static_cast<int32_t>(decoded.command_status);
}

}  // namespace kel::smpp
