// Fields first, then the body in its form, then the TLV tail; strings the
// PDU views are kept in a deque until it is encoded.
#include "pdulink/deliver_builder.h"

#include <deque>

#include "charset/cp1252.h"
#include "charset/dcs.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "pdulink/address.h"
#include "pdulink/codec.h"
#include "pdulink/extra_parms.h"
#include "pdulink/flags.h"
#include "pdulink/session_log.h"
#include "pdulink/settings.h"
#include "platform/text.h"

namespace kel::smpp {

namespace {

// The strings are held in a deque so their addresses stay put as more are added. The views given
// to pdu then remain valid until Encode. A vector could reallocate and move short strings, leaving
// those views dangling.
struct Draft {
  Pdu pdu;
  std::deque<std::string> keep;
  std::string_view Keep(std::string s) { return keep.emplace_back(std::move(s)); }
};

// Turns the message's hex-coded content into raw octets for the binary and TLV bodies.
std::string Octets(std::string_view hex) {
  std::string out;
  kel::gsm::AppendHexDecoded(hex, &out);
  return out;
}

// sends_udh feeds EsmClassFor, which sets esm_class from it, so it must be true only when the
// octets sent begin with a header.
struct Body {
  std::string octets;
  bool sends_udh = false;
};

// UseTLV: ports and concatenation as TLVs, the rest in message_payload.
Body TlvBody(const OutboundMessage& m, const UdhSummary& udh, bool default_alphabet,
             const SubmitSettings& s, Draft* d) {
  // Ports and concatenation go out as TLVs, so only the remaining header elements lead
  // message_payload. short_message is left empty.
  std::string body = udh.other_header;
  if (default_alphabet) {
    body += SeptetsInCharset(UnpackedBody(m.content.data, udh.header.size(), s), s);
  } else {
    body += Octets(m.content.data);
  }
  AddPortAndSarTlvs(udh, &d->pdu);
  d->pdu.AddTlv(Tlv::Octets(tag::kMessagePayload, d->Keep(std::move(body))));
  // The returned octets are empty because the body already travels in message_payload.
  return Body{{}, !udh.other_header.empty()};
}

Body BinaryBody(const OutboundMessage& m, const UdhSummary& udh, bool default_alphabet,
                const DeliverSettings& s) {
  // A non-default alphabet, or LongSMSPacked on, sends the octets as given. Otherwise the septets
  // are unpacked and converted to the SMSC charset.
  if (!default_alphabet || s.long_sms_packed)
    return Body{udh.header + Octets(m.content.data), !udh.header.empty()};
  std::string septets = UnpackedBody(m.content.data, udh.header.size(), s.common);
  return Body{udh.header + SeptetsInCharset(std::move(septets), s.common), !udh.header.empty()};
}

// The text form never carries a header, so every branch returns sends_udh false.
Body TextBody(const OutboundMessage& m, const SubmitSettings& s) {
  // Septets beyond kMaxSeptets are not produced.
  std::string septets = kel::gsm::GsmFromUtf8(m.content.data, kel::gsm::kMaxSeptets);
  if (s.gsm_pack) {
    std::string packed;
    kel::gsm::PackSeptets(septets, 0, &packed);
    return Body{std::move(packed), false};
  }
  // For iso-8859-1, the original UTF-8 is converted to Windows-1252 and the septets are discarded.
  if (s.charset == SmscCharset::kIso88591)
    return Body{kel::gsm::Utf8ToCp1252(m.content.data), false};
  return Body{std::move(septets), false};
}

void AddTail(const OutboundMessage& m, const DeliverSettings& s,
             const std::vector<EncodedOption>& options, BuiltSubmit* out, Draft* d) {
  // The order is receipt TLVs, then the route TLV, then the caller's options.
  AddReceiptTlvs(m.flags, m.receipted_id, s.common, &d->pdu);
  if (s.route_tlv) {
    if (std::optional<std::string_view> route = FindExtraParm(m.extra_parms, "SMSCRouteInfo")) {
      // The route value is cut to 99 characters. It is sent only when a route tag is configured
      // and that tag is at least kLowestTlvTag.
      std::string_view value = kel::CutTo(*route, kMaxRouteInfo);
      if (*s.route_tlv >= kLowestTlvTag) d->pdu.AddTlv(Tlv::CString(*s.route_tlv, value));
    }
  }
  for (const EncodedOption& option : options) {
    // An option tag below the TLV range is skipped with a note in out->notes; it does not fail the
    // build.
    if (option.tag < kLowestTlvTag) {
      out->notes.push_back(Fmt("option tag %04X cannot be sent, skipped", option.tag));
      continue;
    }
    d->pdu.AddTlv(option.AsTlv());
  }
}

}  // namespace

// Every key is read from the server scope. BinaryDCS is read only when asked for, and is otherwise
// left at its default.
DeliverSettings ReadDeliverSettings(bool binary_dcs_wanted) {
  SettingsScope scope = SettingsScope::Server();
  DeliverSettings d;
  SubmitSettings& s = d.common;
  s.source_ton = TonNpiSetting(Setting::kSourceTon, scope);
  s.source_npi = TonNpiSetting(Setting::kSourceNpi, scope);
  s.dest_ton = TonNpiSetting(Setting::kDestTon, scope);
  s.dest_npi = TonNpiSetting(Setting::kDestNpi, scope);
  s.max_short_code_len = SettingNumber(Setting::kMaxSmppShortCodeLen, scope);
  if (binary_dcs_wanted) s.binary_dcs = BinaryDcs(scope);
  s.charset = SmscCharsetSetting(scope);
  s.charset_default = SettingBool(Setting::kSmscCharsetDefault, scope);
  s.gsm_pack = SettingBool(Setting::kGsmPack, scope);
  s.use_tlv = SettingBool(Setting::kUseTlv, scope);
  s.disable_delivery_receipt = SettingBool(Setting::kDisableDeliveryReceipt, scope);
  s.delivery_receipt_flag = SettingNumber(Setting::kDeliveryReceiptFlag, scope);
  s.default_del_receipt = SettingBool(Setting::kDefaultDelReceipt, scope);
  s.default_non_del_receipt = SettingBool(Setting::kDefaultNonDelReceipt, scope);
  s.ignore_receipted_message_id = SettingBool(Setting::kIgnoreReceiptedMessageId, scope);
  s.validity_period = SettingText(Setting::kValidityPeriod, scope);
  d.long_sms_packed = SettingBool(Setting::kLongSmsPacked, scope);
  d.route_tlv = SmscRouteTlv();
  return d;
}

bool BuildDeliver(const OutboundMessage& m, const DeliverSettings& s,
                  const std::vector<EncodedOption>& options, uint32_t sequence_number,
                  BuiltSubmit* out, std::string* error) {
  // Works on a copy, so that marking a message with a header as binary leaves the caller's message
  // unchanged.
  OutboundMessage message = m;
  if (!message.content.udh.empty()) message.content.binary = true;
  UdhSummary udh = ScanUdh(message.content.udh);
  uint8_t dcs = kel::gsm::NormalizeOutboundDcs(message.content.dcs);
  bool default_alphabet = kel::gsm::IsGsmDefaultCoding(dcs);

  std::string_view service_type = FindExtraParm(message.extra_parms, "ServiceType").value_or("");
  // A ServiceType of "WAP", in any case, is sent as an empty service_type.
  if (kel::EqualsNoCase(service_type, "WAP")) service_type = {};

  out->command_id = cmd::kDeliverSm;
  out->sequence_number = sequence_number;
  out->registered_delivery = RegisteredDelivery(message.flags, s.common);
  Draft d;
  d.pdu = Pdu(cmd::kDeliverSm, 0, sequence_number);
  Body body;
  // The TLV form needs UseTLV on, a header that scanned, and ports or concatenation in it.
  // Otherwise any binary content, including any message with a header, takes the binary form, and
  // the rest is text.
  if (s.common.use_tlv && udh.scanned && (udh.HasPorts() || udh.HasConcatenation())) {
    out->form = PduForm::kTlv;
    body = TlvBody(message, udh, default_alphabet, s.common, &d);
  } else if (message.content.binary) {
    out->form = PduForm::kBinary;
    body = BinaryBody(message, udh, default_alphabet, s);
  } else {
    out->form = PduForm::kText;
    body = TextBody(message, s.common);
  }
  const SubmitSettings& c = s.common;
  WireAddress source =
      SourceAddress(message.sender, c.source_ton, c.source_npi, c.max_short_code_len);
  WireAddress dest = DestinationAddress(message.recipient, c.dest_ton, c.dest_npi);
  // The cut service type is a temporary, so Keep must hold it until Encode.
  d.pdu.SetText(Field::kServiceType, d.Keep(std::string(kel::CutTo(service_type, 249))))
      .SetText(Field::kSourceAddr, source.address)
      .SetInt(Field::kSourceAddrTon, source.ton)
      .SetInt(Field::kSourceAddrNpi, source.npi)
      .SetText(Field::kDestinationAddr, dest.address)
      .SetInt(Field::kDestAddrTon, dest.ton)
      .SetInt(Field::kDestAddrNpi, dest.npi)
      .SetInt(Field::kEsmClass, EsmClassFor(message.flags, body.sends_udh))
      .SetInt(Field::kProtocolId, message.content.pid)
      .SetInt(Field::kPriorityFlag, 0)
      .SetText(Field::kValidityPeriod, c.validity_period)
      .SetInt(Field::kRegisteredDelivery, out->registered_delivery)
      .SetInt(Field::kDataCoding, DataCodingSent(dcs, c, false))
      .SetText(Field::kShortMessage, d.Keep(std::move(body.octets)));
  AddTail(message, s, options, out, &d);

  EncodeError encoded = Encode(d.pdu, &out->bytes);
  // On failure, command_id, form and the other out fields stay set; only the bytes are unusable.
  if (encoded != EncodeError::kNone) {
    *error = std::string(EncodeErrorText(encoded));
    return false;
  }
  return true;
}

}  // namespace kel::smpp
