// The builder works in three steps: the common fields (addresses, classes,
// receipt request, validity, service type), the body in the chosen form,
// and the TLV tail. Strings the PDU points at live in a Draft until the PDU
// is encoded.
#include "pdulink/submit_builder.h"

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
#include "pdulink/udh_summary.h"
#include "platform/text.h"

namespace kel::smpp {

namespace {

// A header plus body of 140 octets or fewer goes in short_message. At 141 the same octets move to
// message_payload and sm_length is left at 0.
constexpr size_t kMaxShortBinary = 140;   // octets in short_message (binary, packed)
constexpr size_t kMaxShortSeptets = 160;  // septets or characters in short_message
// Caps the ServiceType= and LocalUser= values of extraParms through CutTo before they are used.
constexpr size_t kMaxExtraValue = 249;    // ServiceType= and LocalUser= values
// The normalised data coding of an 8-bit body. DataCodingSent swaps it for BinaryDCS when one is
// set, and in data_sm turns 0xF5 and 0xF7 into it.
constexpr uint8_t kDcsBinary = 4;

// Strings that must outlive the Pdu that views them.
struct Draft {
  Pdu pdu;
  // A deque keeps each string at one place as later ones are added, so every view Keep returns
  // stays valid until the Draft and its Pdu are dropped together.
  std::deque<std::string> keep;
  std::string_view Keep(std::string s) { return keep.emplace_back(std::move(s)); }
};

// TruncateText when it is set and below kMaxSeptets, else kMaxSeptets. So truncate_text 100 gives
// 100, while 0 or anything at or above the maximum gives kMaxSeptets.
size_t SeptetLimit(const SubmitSettings& s) {
  return s.truncate_text != 0 && s.truncate_text < kel::gsm::kMaxSeptets ? s.truncate_text
                                                                         : kel::gsm::kMaxSeptets;
}

std::string Octets(std::string_view hex) {
  std::string out;
  kel::gsm::AppendHexDecoded(hex, &out);
  return out;
}

}  // namespace

// Packed septets of a hex body, one per octet, cut at the text limit.
std::string UnpackedBody(std::string_view hex, size_t header_octets, const SubmitSettings& s) {
  std::string septets;
  // The fill phase follows from the header's octet count, so the first septet after the header is
  // read from the right bit.
  kel::gsm::UnpackSeptetsHex(hex, kel::gsm::FillPhase(header_octets), &septets, SeptetLimit(s));
  return septets;
}

// For SMSCCharset iso-8859-1 the septets travel as Windows-1252 text.
std::string SeptetsInCharset(std::string septets, const SubmitSettings& s) {
  // Only iso-8859-1 converts, going through UTF-8 to Windows-1252. Every other charset gets the
  // septets back unchanged.
  if (s.charset != SmscCharset::kIso88591) return septets;
  return kel::gsm::Utf8ToCp1252(kel::gsm::GsmToUtf8(septets));
}

uint8_t DataCodingSent(uint8_t dcs, const SubmitSettings& s, bool data_sm) {
  // Checked in order. dcs 0 becomes 1 for IA5 or 3 for iso-8859-1 unless SMSCCharsetDefault is on,
  // and dcs 4 becomes BinaryDCS. The data_sm check runs last, so a BinaryDCS of 0xF5 still goes
  // out as 4 in a data_sm.
  uint8_t sent = dcs;
  if (dcs == 0 && !s.charset_default && s.charset == SmscCharset::kIa5) sent = 1;
  if (dcs == 0 && !s.charset_default && s.charset == SmscCharset::kIso88591) sent = 3;
  if (dcs == kDcsBinary && s.binary_dcs) sent = *s.binary_dcs;
  if (data_sm && (sent == 0xF5 || sent == 0xF7)) sent = kDcsBinary;
  return sent;
}

namespace {

std::string ServiceTypeFor(const UdhSummary& udh, std::string_view from_message,
                           const SubmitSettings& s) {
  // EMSServiceType is tried only when the header has elements besides ports and concatenation. An
  // empty value falls through to ServiceType= of extraParms, then to the section's service_type.
  std::string type = udh.other ? s.ems_service_type : std::string();
  if (type.empty()) type = std::string(from_message);
  if (type.empty()) type = s.service_type;
  return type;
}

}  // namespace

// Ports and the concatenation reference are two-octet integers; total and sequence are one octet
// each. Concatenation is added after the ports, so the TLV order is fixed.
void AddPortAndSarTlvs(const UdhSummary& udh, Pdu* pdu) {
  if (udh.HasPorts()) {
    pdu->AddTlv(Tlv::Integer(tag::kSourcePort, udh.originator_port, 2));
    pdu->AddTlv(Tlv::Integer(tag::kDestinationPort, udh.destination_port, 2));
  }
  if (udh.HasConcatenation()) {
    pdu->AddTlv(Tlv::Integer(tag::kSarMsgRefNum, udh.reference, 2));
    pdu->AddTlv(Tlv::Integer(tag::kSarTotalSegments, udh.total, 1));
    pdu->AddTlv(Tlv::Integer(tag::kSarSegmentSeqnum, udh.sequence, 1));
  }
}

namespace {

// short_message when the body fits, else sm_length 0 and message_payload.
void PlaceBody(Draft* d, std::string body, bool fits) {
  // The body is kept before either branch, so short_message or message_payload views the Draft's
  // copy, not the moved-from local.
  std::string_view kept = d->Keep(std::move(body));
  if (fits) {
    d->pdu.SetText(Field::kShortMessage, kept);
  } else {
    d->pdu.AddTlv(Tlv::Octets(tag::kMessagePayload, kept));
  }
}

// Everything a form needs besides the draft.
struct Context {
  const OutboundMessage& m;
  const SubmitSettings& s;
  const UdhSummary& udh;
  uint8_t dcs;  // normalised
  // True when dcs is the GSM default alphabet. Every form then reads hex data as packed septets
  // and unpacks it, instead of sending raw octets.
  bool default_alphabet;
  BuiltSubmit* out;
};

// ---- the forms ----------------------------------------------------------

void BuildWapDatagram(const Context& c, Draft* d) {
  // The header itself is never sent here; its ports and concatenation go as TLVs. Its length still
  // sets the fill phase of the packed body.
  std::string body = c.default_alphabet ? UnpackedBody(c.m.content.data, c.udh.header.size(), c.s)
                                        : Octets(c.m.content.data);
  AddPortAndSarTlvs(c.udh, &d->pdu);
  d->pdu.AddTlv(Tlv::Octets(tag::kMessagePayload, d->Keep(std::move(body))));
}

// Returns whether a header goes out with the body.
bool BuildTlvForm(const Context& c, Draft* d) {
  // Only header elements other than ports and concatenation stay in the body, in front of it. The
  // body always goes to message_payload, short or not, and a header is reported only when such
  // elements exist.
  std::string body = c.udh.other_header;
  if (c.default_alphabet) {
    body += SeptetsInCharset(UnpackedBody(c.m.content.data, c.udh.header.size(), c.s), c.s);
  } else {
    body += Octets(c.m.content.data);
  }
  AddPortAndSarTlvs(c.udh, &d->pdu);
  d->pdu.AddTlv(Tlv::Octets(tag::kMessagePayload, d->Keep(std::move(body))));
  return !c.udh.other_header.empty();
}

// A packed GSM body whose octet count leaves exactly seven free bits at the
// end (header + body a multiple of 7) and ends in 0 or 1 would be read with
// a trailing "@": the free bits become a space (and the caller's text too).
void FixAmbiguousLength(const Context& c, std::string* body) {
  // Applies only to a non-empty default-alphabet body.
  if (!c.default_alphabet || body->empty()) return;
  // The header counts as well, since the septets follow it. For example, 6 header octets and 8
  // body octets make 14, a multiple of 7.
  size_t total = c.udh.header.size() + body->size();
  auto last = static_cast<uint8_t>(body->back());
  if (total % 7 != 0 || last >= 2) return;
  // Bit 0 belongs to the previous septet and is kept. Bits 1 to 7 become 0x20, the space septet. A
  // last octet of 0x01 becomes 0x41, and 0x00 becomes 0x40.
  uint8_t fixed = static_cast<uint8_t>((last & 1) | 0x40);
  body->back() = static_cast<char>(fixed);
  c.out->notes.push_back("Ambiguous message length, appending space character to message");
  std::string_view hex = c.m.content.data;
  // Each octet is two hex characters: with a 7-octet body the last one sits at characters 12 and
  // 13. The rewrite is made only when the hex reaches that far.
  size_t pos = 2 * (body->size() - 1);
  if (pos + 2 <= hex.size()) {
    std::string rewritten(hex);
    rewritten.replace(pos, 2, kel::HexEncode(std::string_view(reinterpret_cast<char*>(&fixed), 1)));
    c.out->rewritten_data = std::move(rewritten);
  }
}

bool BuildBinaryForm(const Context& c, Draft* d) {
  std::string body = Octets(c.m.content.data);
  FixAmbiguousLength(c, &body);
  std::string all = c.udh.header + body;
  // For example, a 6-octet header with 134 body octets is 140 and fits; with 135 it goes to
  // message_payload.
  bool fits = all.size() <= kMaxShortBinary;
  PlaceBody(d, std::move(all), fits);
  return !c.udh.header.empty();
}

bool BuildSeptetForm(const Context& c, Draft* d) {
  // The header stays raw octets and each septet then takes one octet. The 160 limit counts header
  // octets together with septets.
  std::string septets =
      SeptetsInCharset(UnpackedBody(c.m.content.data, c.udh.header.size(), c.s), c.s);
  std::string all = c.udh.header + septets;
  bool fits = all.size() <= kMaxShortSeptets;
  PlaceBody(d, std::move(all), fits);
  return !c.udh.header.empty();
}

void BuildTextForm(const Context& c, Draft* d) {
  // Cut at SeptetLimit, so TruncateText bounds the septet count before packing.
  std::string septets = kel::gsm::GsmFromUtf8(c.m.content.data, SeptetLimit(c.s));
  if (c.s.gsm_pack) {
    std::string packed;
    // Packed from phase 0, since text has no header. 160 septets pack into 140 octets and fit; 161
    // need 141 and go to message_payload.
    kel::gsm::PackSeptets(septets, 0, &packed);
    bool fits = packed.size() <= kMaxShortBinary;
    PlaceBody(d, std::move(packed), fits);
    return;
  }
  if (c.s.charset == SmscCharset::kIso88591) {
    // Converted straight from UTF-8 and cut only at TruncateText, with no kMaxSeptets cap. A
    // 200-character text with TruncateText 0 therefore goes to message_payload.
    std::string text = kel::gsm::Utf8ToCp1252(c.m.content.data);
    if (c.s.truncate_text != 0 && text.size() > c.s.truncate_text) text.resize(c.s.truncate_text);
    bool fits = text.size() <= kMaxShortSeptets;
    PlaceBody(d, std::move(text), fits);
    return;
  }
  // Only the unpacked septet branch reaches this, after the packed and iso-8859-1 branches have
  // returned. Each 0 septet, the GSM "@", is replaced by the configured value.
  if (c.s.null_remap) {
    for (char& septet : septets)
      if (septet == 0) septet = static_cast<char>(*c.s.null_remap);
  }
  bool fits = septets.size() <= kMaxShortSeptets;
  PlaceBody(d, std::move(septets), fits);
}

void AddReceiptTlvs(const Context& c, Draft* d) {
  AddReceiptTlvs(c.m.flags, c.m.receipted_id, c.s, &d->pdu);
}

void AddTail(const Context& c, const SubmitExtras& extras, const WireAddress& source, Draft* d) {
  // Options keep their given order. A tag below kLowestTlvTag is skipped and noted, not sent.
  // Their values are viewed without being kept, so `extras` must outlive the Encode call in
  // BuildSubmit.
  for (const EncodedOption& option : extras.options) {
    if (option.tag < kLowestTlvTag) {
      c.out->notes.push_back(Fmt("option tag %04X cannot be sent, skipped", option.tag));
      continue;
    }
    d->pdu.AddTlv(Tlv::Octets(option.tag, option.value));
  }
  if (extras.user_message_reference)
    d->pdu.AddTlv(Tlv::Integer(tag::kUserMessageReference, *extras.user_message_reference, 2));
  if (c.s.insert_sender_as_callback_num) {
    // Digit mode 1, then TON, NPI and the digits. Source TON 1, NPI 1 and address 4412 give the
    // octets 01 01 01 followed by "4412".
    std::string value;
    value.push_back(1);  // digit_mode_indicator: ASCII digits
    value.push_back(static_cast<char>(source.ton));
    value.push_back(static_cast<char>(source.npi));
    value.append(source.address);
    d->pdu.AddTlv(Tlv::Octets(tag::kCallbackNum, d->Keep(std::move(value))));
  }
}

PduForm ChooseForm(const Context& c, bool wap_service) {
  const UdhSummary& u = c.udh;
  // First match wins. The datagram needs a scanned header with ports and no other elements;
  // without ports, a WAP service falls through to the later forms.
  if ((c.s.wdp_adaptation || wap_service) && u.scanned && !u.other && u.HasPorts())
    return PduForm::kWapDatagram;
  if (c.s.use_tlv && u.scanned && (u.HasPorts() || u.HasConcatenation())) return PduForm::kTlv;
  if (c.m.content.binary || !c.m.content.udh.empty()) {
    // A default-alphabet body is unpacked into kSeptets only when LongSMSAlt is on. Even then it
    // stays as given when its dcs is not 0 and GSMPackLongSMSWithClass is on.
    bool as_given = !c.default_alphabet || !c.s.long_sms_alt ||
                    (c.dcs != 0 && c.s.gsm_pack_long_sms_with_class);
    return as_given ? PduForm::kBinary : PduForm::kSeptets;
  }
  return PduForm::kText;
}

}  // namespace

void AddReceiptTlvs(SMPPMessageFlags flags, std::string_view receipted_id, const SubmitSettings& s,
                    Pdu* pdu) {
  // Messages not flagged as receipts get no receipt TLVs.
  if (!(flags & FlagIsReceipt)) return;
  pdu->AddTlv(Tlv::Integer(tag::kMessageState, MessageStateFor(flags), 1));
  // An empty receipted id, or IgnoreReceiptedMessageId, leaves out receipted_message_id while
  // message_state is still sent.
  if (!receipted_id.empty() && !s.ignore_receipted_message_id)
    pdu->AddTlv(Tlv::CString(tag::kReceiptedMessageId, receipted_id));
}

std::optional<std::string> RelativeValidity(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  size_t digits = pos;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Needs at least one digit and a character after the digits. "12" and " h" give nothing.
  if (digits == pos || digits >= text.size()) return std::nullopt;
  uint32_t n = kel::ParseLeadingUInt(text.substr(pos, digits - pos));
  if (n == 0) return std::nullopt;
  // The fields hold two digits.
  if (n > 99) n = 99;
  // Only the character right after the digits counts, so "12 h" and "12x" give nothing, while
  // "2hours" converts.
  switch (kel::AsciiLower(text[digits])) {
    case 'd':
      // Builds the 16-character YYMMDDhhmmsstnnR form. "3d" gives 000003000000000R, " 12h" gives
      // 000000120000000R, and "150m" is capped to 000000009900000R.
      return Fmt("0000%02u000000000R", static_cast<unsigned>(n));
    case 'h':
      return Fmt("000000%02u0000000R", static_cast<unsigned>(n));
    case 'm':
      return Fmt("00000000%02u00000R", static_cast<unsigned>(n));
    default:
      return std::nullopt;
  }
}

uint8_t RegisteredDelivery(SMPPMessageFlags flags, const SubmitSettings& s) {
  // Precedence runs top to bottom. DisableDeliveryReceipt beats everything, and a per-message
  // failure-only request gives 2 even when DefaultDelReceipt is on.
  if (s.disable_delivery_receipt) return 0;
  if (s.delivery_receipt_flag != 0 || (flags & FlagReceiptRequested)) return 1;
  if (flags & FlagReceiptOnFailure) return 2;
  if (s.default_del_receipt) return 1;
  if (s.default_non_del_receipt) return 2;
  return 0;
}

bool BuildSubmit(const OutboundMessage& m, const SubmitSettings& s, const SubmitExtras& extras,
                 uint32_t sequence_number, BuiltSubmit* out, std::string* error) {
  // The copy lets a header mark the body binary without changing the caller's message. The Context
  // below views this copy, so it must not outlive this call.
  OutboundMessage message = m;
  if (!message.content.udh.empty()) message.content.binary = true;

  UdhSummary udh = ScanUdh(message.content.udh);
  uint8_t dcs = kel::gsm::NormalizeOutboundDcs(message.content.dcs);
  Context c{message, s, udh, dcs, kel::gsm::IsGsmDefaultCoding(dcs), out};

  std::string_view service_param =
      kel::CutTo(FindExtraParm(message.extra_parms, "ServiceType").value_or(""), kMaxExtraValue);
  out->local_user = std::string(
      kel::CutTo(FindExtraParm(message.extra_parms, "LocalUser").value_or(""), kMaxExtraValue));
  std::optional<std::string> validity =
      RelativeValidity(FindExtraParm(message.extra_parms, "Validity").value_or(""));

  // ServiceType=WAP matches in any case, and only after the 249-character cut.
  out->form = ChooseForm(c, kel::EqualsNoCase(service_param, "WAP"));
  out->registered_delivery = RegisteredDelivery(message.flags, s);
  out->sequence_number = sequence_number;
  // data_sm is chosen only for kWapDatagram.
  bool data_sm = out->form == PduForm::kWapDatagram;
  out->command_id = data_sm ? cmd::kDataSm : cmd::kSubmitSm;

  Draft d;
  // A request always carries command_status 0.
  d.pdu = Pdu(out->command_id, 0, sequence_number);
  WireAddress source =
      SourceAddress(message.sender, s.source_ton, s.source_npi, s.max_short_code_len);
  WireAddress dest = DestinationAddress(message.recipient, s.dest_ton, s.dest_npi);
  d.pdu.SetText(Field::kSourceAddr, source.address)
      .SetInt(Field::kSourceAddrTon, source.ton)
      .SetInt(Field::kSourceAddrNpi, source.npi)
      .SetText(Field::kDestinationAddr, dest.address)
      .SetInt(Field::kDestAddrTon, dest.ton)
      .SetInt(Field::kDestAddrNpi, dest.npi)
      .SetInt(Field::kRegisteredDelivery, out->registered_delivery)
      .SetInt(Field::kDataCoding, DataCodingSent(dcs, s, data_sm));

  // Stays false for the WAP and text forms, which never send header octets in the body.
  bool sends_udh = false;
  switch (out->form) {
    case PduForm::kWapDatagram:
      d.pdu.SetText(Field::kServiceType, "WAP");
      BuildWapDatagram(c, &d);
      break;
    case PduForm::kTlv:
      sends_udh = BuildTlvForm(c, &d);
      break;
    case PduForm::kBinary:
      sends_udh = BuildBinaryForm(c, &d);
      break;
    case PduForm::kSeptets:
      sends_udh = BuildSeptetForm(c, &d);
      break;
    case PduForm::kText:
      BuildTextForm(c, &d);
      break;
  }
  // data_sm gets none of these fields. Each string set here is kept in the Draft, since the Pdu
  // only views it and ServiceTypeFor returns a temporary.
  if (!data_sm) {
    d.pdu.SetText(Field::kServiceType, d.Keep(ServiceTypeFor(udh, service_param, s)))
        .SetInt(Field::kEsmClass, EsmClassFor(message.flags, sends_udh))
        .SetInt(Field::kProtocolId, message.content.pid)
        .SetInt(Field::kPriorityFlag, s.priority_flag)
        .SetText(Field::kValidityPeriod, d.Keep(validity.value_or(s.validity_period)));
  }
  // The WAP and TLV forms carry no receipt TLVs.
  if (out->form != PduForm::kWapDatagram && out->form != PduForm::kTlv) AddReceiptTlvs(c, &d);
  AddTail(c, extras, source, &d);

  // Encoding is the only step that can fail, for example on a field or TLV value too long for its
  // length.
  EncodeError encoded = Encode(d.pdu, &out->bytes);
  if (encoded != EncodeError::kNone) {
    *error = std::string(EncodeErrorText(encoded));
    return false;
  }
  return true;
}

}  // namespace kel::smpp
