// The PDU is decoded once by the table-driven codec; the fields, the TLVs
// and the body are then read from it in the order the items of extraParms
// must appear.
#include "pdulink/client_submit_decoder.h"

#include "charset/dcs.h"
#include "pdulink/address.h"
#include "pdulink/codec.h"
#include "pdulink/extra_parms.h"
#include "pdulink/flags.h"
#include "pdulink/options_cache.h"
#include "pdulink/session_log.h"
#include "pdulink/settings.h"
#include "platform/text.h"

namespace kel::smpp {

namespace {

constexpr size_t kRelativeTimeLength = 16;
constexpr uint32_t kDaysForMonths = 30;

uint32_t TwoDigits(std::string_view text, size_t at) {
  return kel::ParseLeadingUInt(text.substr(at, 2));
}

void AddItem(ClientSubmit* out, std::string_view key, std::string_view value) {
  std::string item(key);
  item.append("=").append(value);
  AppendExtraParm(&out->extra_parms, item);
}

void AddTlvItems(const Pdu& pdu, const ClientSubmitRules& rules, ClientSubmit* out) {
  for (const Tlv& tlv : pdu.tlvs) {
    if (rules.route_tlv && tlv.tag == *rules.route_tlv) {
      AddItem(out, "SMSCRouteInfo", CleanExtraParmValue(TlvCString(tlv)));
      continue;
    }
    SmppOption option;
    if (rules.lookup_option && rules.lookup_option(tlv.tag, &option))
      AppendExtraParm(&out->extra_parms,
                      OptionItem(option.name, DecodeOptionValue(option, tlv.value)));
  }
}

void ReadReceipt(const Pdu& pdu, ClientSubmit* out) {
  if (!(out->flags & FlagIsReceipt)) return;
  for (const Tlv& tlv : pdu.tlvs) {
    if (tlv.tag == tag::kMessageState && tlv.value.size() == 1)
      out->flags |= FlagsFromMessageState(static_cast<uint8_t>(tlv.value[0]));
    if (tlv.tag == tag::kReceiptedMessageId)
      out->msg_id = PrintableText(TlvCString(tlv), kMaxReceiptedId);
  }
}

}  // namespace

std::optional<std::string> ValidityItemValue(std::string_view validity_period) {
  std::string_view v = validity_period;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (v.size() != kRelativeTimeLength || v.back() != 'R') return std::nullopt;
  uint32_t year = TwoDigits(v, 0), month = TwoDigits(v, 2), day = TwoDigits(v, 4);
  uint32_t hour = TwoDigits(v, 6), minute = TwoDigits(v, 8);
  if (year != 0 || month != 0) return Fmt("%uD", static_cast<unsigned>(kDaysForMonths));
  if (day != 0) return Fmt("%uD", static_cast<unsigned>(day));
  if (hour != 0) return Fmt("%uH", static_cast<unsigned>(hour));
  if (minute != 0) return Fmt("%uM", static_cast<unsigned>(minute));
  return std::nullopt;
}

ClientSubmitRules ReadClientSubmitRules() {
  SettingsScope scope = SettingsScope::Server();
  ClientSubmitRules rules;
  rules.body.gsm_pack_receive = SettingBool(Setting::kGsmPackReceive, scope);
  rules.body.gsm_pack = SettingBool(Setting::kGsmPack, scope);
  rules.route_tlv = SmscRouteTlv();
  rules.default_del_receipt = SettingBool(Setting::kDefaultDelReceipt, scope);
  rules.default_non_del_receipt = SettingBool(Setting::kDefaultNonDelReceipt, scope);
  rules.lookup_option = LookupSMPPOption;
  return rules;
}

ClientSubmit DecodeClientSubmit(std::string_view bytes, const ClientSubmitRules& rules) {
  Pdu pdu;
  (void)Decode(bytes, &pdu);  // a damaged body keeps the fields read before the damage
  ClientSubmit out;
  out.command_id = pdu.command_id;
  InboundEnvelope envelope = ReadInboundEnvelope(pdu);
  bool data_sm = envelope.data_sm;
  uint8_t esm_class = envelope.esm_class;
  uint8_t dcs = envelope.dcs;
  out.TakeEnvelope(std::move(envelope));

  if (!data_sm) {
    if (std::optional<std::string> validity = ValidityItemValue(pdu.Text(Field::kValidityPeriod)))
      AddItem(&out, "Validity", *validity);
  }
  AddTlvItems(pdu, rules, &out);
  ReadReceipt(pdu, &out);

  InboundBody body = DecodeInboundBody(dcs, (esm_class & esm::kUdhIndicator) != 0, BodyOctets(pdu),
                                       ReadAddressingTlvs(pdu.tlvs), rules.body);
  out.dcs = body.dcs;
  out.udh = std::move(body.udh);
  out.msg = std::move(body.msg);
  out.binary = body.binary;

  std::string_view service_type = pdu.Text(Field::kServiceType);
  if (!service_type.empty())
    AddItem(&out, "ServiceType", CleanExtraParmValue(kel::CutTo(service_type, kMaxServiceType)));
  if (out.flags == 0) {
    if (rules.default_del_receipt) {
      out.flags = FlagReceiptRequested;
    } else if (rules.default_non_del_receipt) {
      out.flags = FlagReceiptOnFailure;
    }
  }
  return out;
}

}  // namespace kel::smpp
