// DecodeClientSubmit: a submit_sm or data_sm that one of the gateway's own
// SMPP clients sent, turned into the arguments of the server receive
// callback.
//
//   sender, recip  "+" in front when the TON is 1; control characters
//                  (never part of an address) become blanks
//   pid, dcs       protocol_id (0 for data_sm); data_coding with 1 -> 0 and
//                  2 -> 4
//   udh, msg       the body (inbound_body.h), with the [SMPP] packing rules
//   msgFlags       receipt request from registered_delivery, FlagIsReceipt
//                  and the message_state flags for a receipt; with no flag
//                  at all, DefaultDelReceipt / DefaultNonDelReceipt apply
//   msgId          receipted_message_id of a receipt (at most 149 chars)
//   extraParms     in order: "Validity=" (a relative validity_period as
//                  nD / nH / nM; 30D once it counts months or years),
//                  "DelayUntil=" (a schedule_delivery_time still to come,
//                  as the local time YYYYMMDDhhmm; submit_sm and
//                  submit_multi only), the
//                  route TLV as "SMSCRouteInfo=", named options as
//                  "SMPPOption_<name>=", "ServiceType="; at most 250 chars
//
// A damaged PDU gives what could be read before the damage; nothing is read
// outside the PDU. Values from the client never carry ';' or line breaks
// into extraParms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pdulink/inbound_body.h"
#include "pdulink/options.h"
#include "pdulink/pdulink.h"

namespace kel::smpp {

inline constexpr size_t kMaxReceiptedId = 149;
inline constexpr size_t kMaxServiceType = 99;

struct ClientSubmitRules {
  InboundBodyRules body;              // GSMPackReceive and GSMPack of [SMPP]
  std::optional<uint16_t> route_tlv;  // SMSCRouteTLV
  bool default_del_receipt = false;
  bool default_non_del_receipt = false;
  // The [SMPPOptions] entry of a received tag.
  bool (*lookup_option)(uint16_t tag, SmppOption* option) = nullptr;
};

// The rules of the server side, read from [SMPP] now.
ClientSubmitRules ReadClientSubmitRules();

struct ClientSubmit : DecodedMessage {
  uint32_t command_id = 0;  // submit_sm or data_sm
};

ClientSubmit DecodeClientSubmit(std::string_view pdu, const ClientSubmitRules& rules);

// The "Validity=" value of a validity_period: "nD", "nH", "nM" for a
// relative time (16 characters ending in "R" after leading blanks), with
// 30D when the year or month field is set; nullopt for absolute times,
// empty or zero periods and anything else.
std::optional<std::string> ValidityItemValue(std::string_view validity_period);

// The moment (seconds since 1970) a schedule_delivery_time names: absolute
// "YYMMDDhhmmsstnnp" (years 2000-2099, nn quarter hours ahead of (+) or
// behind (-) UTC) or relative "YYMMDDhhmmss000R" after `now` (a year 365
// days, a month 30); nullopt for anything else, empty included.
std::optional<int64_t> ScheduledUnixTime(std::string_view schedule, int64_t now);
// The "DelayUntil=" value of a schedule_delivery_time after `now`: the local
// time YYYYMMDDhhmm; nullopt when there is none or it has passed.
std::optional<std::string> DelayItemValue(std::string_view schedule, int64_t now);

}  // namespace kel::smpp
