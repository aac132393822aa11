/*
 * Serves a logged-in client's submit_multi, query_sm, cancel_sm and replace_sm by turning the
 * decoded PDU into the C structures of the service's message callbacks and answering with the
 * command's response. ServeMulti builds a destination array whose string pointers point into a
 * parallel vector of printable addresses, calls the submit_multi callback, then lists in
 * unsuccess_sme each destination that was not taken. ServeMessageRequest picks the query, cancel
 * or replace callback by command_id, fills one request record whose fields depend on the command,
 * and answers with that command's response. Both read the callback table at call time and answer
 * generic_nack when the callback is unset.
 */
#include "pdulink/server_ops.h"

#include <chrono>
#include <thread>
#include <vector>

#include "charset/septets.h"
#include "pdulink/address.h"
#include "pdulink/builders.h"
#include "pdulink/client_submit_decoder.h"
#include "pdulink/dest_list.h"
#include "pdulink/extra_parms.h"
#include "pdulink/flags.h"
#include "pdulink/session_hooks.h"
#include "platform/clock.h"

namespace kel::smpp {
namespace {

// Longest address text passed to a callback; longer addresses are cut by PrintableText.
constexpr size_t kMaxAddress = 149;
// Longest message_id passed to the query, cancel and replace callbacks.
constexpr size_t kMaxRequestId = 64;

// The address gets its form for the gateway from its TON, and is then cut to kMaxAddress printable
// characters.
std::string GatewayAddress(std::string_view address, uint8_t ton) {
  return PrintableText(InboundAddress(address, ton), kMaxAddress);
}

// Commands other than these three map to no callback, and ServeMessageRequest answers them with
// generic_nack.
SMPPServerMessageCallback CallbackFor(uint32_t command_id) {
  SMPPServerMessageCallbacks c = ServerMessageCallbacks();
  switch (command_id) {
    case cmd::kQuerySm:
      return c.query;
    case cmd::kCancelSm:
      return c.cancel;
    case cmd::kReplaceSm:
      return c.replace;
  }
  return nullptr;
}

// The fields of replace_sm that change the message, in the forms of a
// submission: the new body as hex, the receipt flags, and the "Validity="
// and "DelayUntil=" items.
void ReadReplacement(const Pdu& pdu, std::string* body_hex, SMPPMessageFlags* flags,
                     std::string* extra) {
  // The body goes to the callback as hex text, so octets that would end a C string survive.
  kel::gsm::AppendHex(pdu.Text(Field::kShortMessage), body_hex);
  *flags = FlagsFromRegisteredDelivery(static_cast<uint8_t>(pdu.Int(Field::kRegisteredDelivery)));
  // Each item is appended only when the field yields a value; an absent or unreadable validity
  // adds nothing.
  if (std::optional<std::string> v = ValidityItemValue(pdu.Text(Field::kValidityPeriod)))
    AppendExtraParm(extra, "Validity=" + *v);
  // The schedule time is read against the current time, so a relative time becomes an absolute
  // DelayUntil.
  if (std::optional<std::string> d =
          DelayItemValue(pdu.Text(Field::kScheduleDeliveryTime), kel::UnixNow()))
    AppendExtraParm(extra, "DelayUntil=" + *d);
}

}  // namespace

bool MultiServed() { return ServerMessageCallbacks().submit_multi != nullptr; }
bool QueryServed() { return ServerMessageCallbacks().query != nullptr; }
bool CancelServed() { return ServerMessageCallbacks().cancel != nullptr; }
bool ReplaceServed() { return ServerMessageCallbacks().replace != nullptr; }

void ServeMulti(const ClientRequest& r) {
  SMPPServerMultiCallback callback = ServerMessageCallbacks().submit_multi;
  if (callback == nullptr) return AnswerUnserved(r);
  ClientSubmit m = DecodeClientSubmit(r.bytes, ReadClientSubmitRules());
  Pdu pdu;
  (void)Decode(r.bytes, &pdu);  // the checks have passed: the list is whole
  std::vector<DestEntry> entries;
  (void)ReadDestList(pdu.Text(Field::kDestAddresses), &entries);
  std::vector<std::string> addresses;
  addresses.reserve(entries.size());
  // Distribution list names keep their text, cut to printable; SME addresses get the gateway form
  // from their TON.
  for (const DestEntry& e : entries)
    addresses.push_back(e.list_name ? PrintableText(e.address, kMaxAddress)
                                    : GatewayAddress(e.address, e.ton));
  // Each destination's pointer points into addresses, which is not changed afterwards; status
  // starts at 0 for the callback to set per destination.
  std::vector<SMPPServerDestination> dests(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    dests[i] = {addresses[i].c_str(), entries[i].list_name ? 1 : 0, 0};

  std::string user(r.context);
  char message_id[SMPP_SERVER_MESSAGE_ID_SIZE] = {0};
  int32_t result =
      callback(r.peer.c_str(), user.c_str(), m.sender.c_str(), dests.data(),
               static_cast<int32_t>(dests.size()), m.pid, m.dcs, m.udh.c_str(), m.msg.c_str(),
               m.flags, m.binary ? 1 : 0, message_id, m.extra_parms.c_str());
  message_id[sizeof message_id - 1] = '\0';

  // Every destination that was not taken is listed with its status; when
  // the whole message was refused, with that status where it has none.
  std::vector<UnsuccessEntry> refused;
  // With three destinations, a result of 0 and the second marked 0x0B, only the second is listed.
  // With result 0x45 and no marks, all three are listed with 0x45.
  for (size_t i = 0; i < entries.size(); ++i) {
    uint32_t code = static_cast<uint32_t>(dests[i].status);
    if (code == 0 && result != 0) code = static_cast<uint32_t>(result);
    if (code == 0) continue;
    UnsuccessEntry u;
    // A distribution list entry keeps the UnsuccessEntry default ton and npi; only SME addresses
    // carry theirs.
    if (!entries[i].list_name) {
      u.ton = entries[i].ton;
      u.npi = entries[i].npi;
    }
    u.address.assign(entries[i].address);
    u.error_status_code = code;
    refused.push_back(std::move(u));
  }
  std::string area = BuildUnsuccessList(refused);
  uint32_t status = static_cast<uint32_t>(result);
  // The message id is sent only when the whole message was taken; refused destinations still go
  // into unsuccess_sme.
  Pdu answer = MessageIdResponse(cmd::kSubmitMulti, status, r.header.sequence_number,
                                 status == 0 ? std::string_view(message_id) : "");
  answer.SetText(Field::kUnsuccessSmes, area);
  // A whole-message refusal waits a second before the answer, like RefuseRequest, but the answer
  // still lists the destinations.
  if (status != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  SendAnswer(r, answer);
}

void ServeMessageRequest(const ClientRequest& r) {
  uint32_t command = r.header.command_id;
  SMPPServerMessageCallback callback = CallbackFor(command);
  if (callback == nullptr) return AnswerUnserved(r);
  Pdu pdu;
  (void)Decode(r.bytes, &pdu);
  // The id asked about, cut to kMaxRequestId printable characters; query_sm_resp echoes the id as
  // the PDU carried it.
  std::string id = PrintableText(pdu.Text(Field::kMessageId), kMaxRequestId);
  std::string sender = GatewayAddress(pdu.Text(Field::kSourceAddr),
                                      static_cast<uint8_t>(pdu.Int(Field::kSourceAddrTon)));
  std::string recipient;
  // Only cancel_sm carries a destination; for the other two commands the recipient is passed as an
  // empty string.
  if (command == cmd::kCancelSm)
    recipient = GatewayAddress(pdu.Text(Field::kDestinationAddr),
                               static_cast<uint8_t>(pdu.Int(Field::kDestAddrTon)));
  std::string body_hex, extra;
  SMPPMessageFlags flags = 0;
  if (command == cmd::kReplaceSm) ReadReplacement(pdu, &body_hex, &flags, &extra);
  std::string user(r.context);

  SMPPServerMessageRequest request{command,          r.peer.c_str(), user.c_str(),
                                   id.c_str(),       sender.c_str(), recipient.c_str(),
                                   body_hex.c_str(), flags,          extra.c_str()};
  // Zero-initialised, so fields the callback leaves unset read as 0 or an empty date.
  SMPPServerQueryAnswer reply{};
  int32_t result = callback(&request, &reply);
  if (result != 0) {
    RefuseRequest(r, static_cast<uint32_t>(result));
    return;
  }
  Pdu answer(ResponseIdFor(command), 0, r.header.sequence_number);
  // The callback's date is terminated in place before it is read, whatever the callback wrote.
  reply.final_date[sizeof reply.final_date - 1] = '\0';
  std::string final_date = PrintableText(reply.final_date);
  // Only query_sm_resp gets fields; cancel_sm_resp and replace_sm_resp go out with nothing set
  // beyond the command, status 0 and the sequence number.
  if (command == cmd::kQuerySm) {
    answer.SetText(Field::kMessageId, pdu.Text(Field::kMessageId))
        .SetText(Field::kFinalDate, final_date)
        .SetInt(Field::kMessageState, reply.message_state)
        .SetInt(Field::kErrorCode, reply.error_code);
  }
  SendAnswer(r, answer);
}

}  // namespace kel::smpp
