// DecodeClientDeliver: a deliver_sm or data_sm that an SMSC sent to the
// gateway's client session, turned into the arguments of the client receive
// callback (SMPPReceiveMessageCallback).
//
//   sender, recip  "+" in front when the TON is 1; for a receipt whose
//                  SMSC id the message-id store knows, the recipient and
//                  sender of the submitted message (swapped: the receipt
//                  comes from where the message went)
//   pid, dcs       protocol_id (0 for data_sm); data_coding with 1 -> 0,
//                  2 -> 4, and 0 -> 3 (Windows-1252, 0 again once
//                  converted) when the link's SMSCCharset is iso-8859-1
//   udh, msg       the body (inbound_body.h) with the link's packing rules
//   msgFlags       receipt request from registered_delivery; FlagIsReceipt
//                  from esm_class or from a receipt text ("id:... dlvrd:");
//                  the receipt state from message_state
//   msgId          the receipt's SMSC id (receipted_message_id, else the
//                  "id:" token of the text), replaced by the gateway's id
//                  when the store knows it
//   extraParms     "SMPPOption_<name>=", "ServiceType=", "RouteToLocalUser=",
//                  "ReceiptMsgIdOrig=", "ResolveReceiptID=Yes" (an id the
//                  store did not know yet: the service resolves it later)
//
// A receipt without a text of its own gets the conventional one ("id:...
// sub:001 dlvrd:... stat:... err:..."), and a receipt text's id is rewritten
// to the gateway's id once resolved. A damaged PDU is reported through
// `status` and never read outside its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pdulink/codec.h"
#include "pdulink/inbound_body.h"
#include "pdulink/options.h"
#include "pdulink/pdulink.h"
#include "platform/clock.h"

namespace kel::smpp {

// What the message-id store recorded when the message was submitted.
struct SubmittedMessage {
  std::string gateway_id;
  std::string local_user;
  std::string sender;
  std::string recipient;
  LocalTime submit_time;
};

// Finds the submission of `smsc_id` on connection `section`.
using SubmittedLookupFn = bool (*)(std::string_view section, std::string_view smsc_id,
                                   SubmittedMessage* found);

struct ClientDeliverRules {
  InboundBodyRules body;       // GSMPackReceive, GSMPack, NullRemap of the connection
  bool latin1 = false;         // SMSCCharset iso-8859-1
  bool track_receipts = true;  // TrackSMPPReceipts
  bool fix_receipts = true;    // FixSMPPReceipts: synthesise a receipt text
  LocalTime now;               // the "done date" of a synthesised text
  SubmittedLookupFn lookup = nullptr;
  bool (*lookup_option)(uint16_t tag, SmppOption* option) = nullptr;
};

// The rules of connection `section`, read now (lookup: the user store).
ClientDeliverRules ReadClientDeliverRules(std::string_view section);

struct ClientDeliver : DecodedMessage {
  DecodeStatus status = DecodeStatus::kOk;
};

ClientDeliver DecodeClientDeliver(std::string_view section, std::string_view pdu,
                                  const ClientDeliverRules& rules);

// The inbound decoder of the client session (session_hooks.h): decodes,
// calls the client receive callback and returns the deliver_sm_resp status.
// A PDU that cannot be decoded, or that the callback could not store
// (result 0), is answered with ESME_RX_T_APPN so the SMSC delivers it again.
uint32_t HandleClientDeliver(std::string_view section, std::string_view pdu);

// Plugs HandleClientDeliver into the reader (at library load).
void InstallClientDeliverDecoder();

}  // namespace kel::smpp
