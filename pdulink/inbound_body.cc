// Three cases, in this order: a header in the body (esm_class 0x40), a
// header built from TLV addressing, or a plain body, which is text or hex
// by its data_coding and the link's packing rules.
#include "pdulink/inbound_body.h"

#include <algorithm>

#include "charset/cp1252.h"
#include "charset/dcs.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "pdulink/address.h"
#include "pdulink/byte_order.h"
#include "pdulink/flags.h"

namespace kel::smpp {

namespace {

// Default alphabet; 3 is Windows-1252, which is converted to UTF-8 and then reported as 0.
constexpr uint8_t kDcsGsm = 0;
constexpr uint8_t kDcsLatin1 = 3;

std::string Hex(std::string_view octets) {
  std::string hex;
  kel::gsm::AppendHex(octets, &hex);
  return hex;
}

// Unpacked default-alphabet septets stay below 0x80, so any octet at 0x80 or above is read as a
// sign that the octets are already packed.
bool HasHighOctet(std::string_view octets) {
  return std::any_of(octets.begin(), octets.end(),
                     [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
}

// "id:" and a letter or digit at the start, "dlvrd:" somewhere.
bool IsReceiptText(std::string_view body) {
  // The size check makes body[3] safe to read; "id:7 sub:001 dlvrd:001" qualifies, "id: 7 dlvrd:"
  // does not.
  if (body.size() < 4 || body.substr(0, 3) != "id:") return false;
  auto c = static_cast<unsigned char>(body[3]);
  bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alnum && (body.find("dlvrd:") != std::string_view::npos ||
                   body.find("DLVRD:") != std::string_view::npos);
}

// The text behind a header, repacked at the header's fill phase; octets of
// other codings, or GSM text that is already packed, as hex.
InboundBody WithHeader(uint8_t dcs, std::string_view header, std::string_view rest) {
  InboundBody out;
  out.dcs = dcs;
  out.udh = Hex(header);
  out.binary = true;
  // GSM text that is already packed goes on unchanged as hex instead of being repacked.
  bool packed = dcs == kDcsGsm && HasHighOctet(rest);
  if (!kel::gsm::IsGsmDefaultCoding(dcs) || packed) {
    out.msg = Hex(rest);
    return out;
  }
  std::string text;
  // Windows-1252 text leaves as default-alphabet septets, so the dcs reported becomes 0.
  if (dcs == kDcsLatin1) {
    text = kel::gsm::Utf8FromCp1252(rest);
    out.dcs = kDcsGsm;
  } else {
    text = kel::gsm::GsmToUtf8(rest);
  }
  // Via UTF-8 the text is mapped into default-alphabet septets, at most kMaxSeptets of them, and
  // then packed.
  std::string septets = kel::gsm::GsmFromUtf8(text, kel::gsm::kMaxSeptets);
  // The fill phase depends on the header length, so the packed text lines up with a septet
  // boundary after the header.
  kel::gsm::PackSeptetsHex(septets, kel::gsm::FillPhase(header.size()), &out.msg);
  return out;
}

InboundBody Plain(uint8_t dcs, std::string_view body, const InboundBodyRules& rules) {
  InboundBody out;
  out.dcs = dcs;
  if (!kel::gsm::IsGsmDefaultCoding(dcs)) {
    // Only 8-bit bodies are tested, and only on links that enable text receipts; a match is read
    // as GSM text and reported as dcs 0.
    if (rules.text_receipts && IsReceiptText(body)) {
      out.dcs = kDcsGsm;
      out.text_receipt = true;
      out.msg = kel::gsm::GsmToUtf8(body);
      return out;
    }
    out.binary = true;
    out.msg = Hex(body);
    return out;
  }
  // GSMPackReceive treats every dcs 0 body as packed; GSMPack only those with an octet at 0x80 or
  // above.
  bool packed =
      dcs == kDcsGsm && (rules.gsm_pack_receive || (rules.gsm_pack && HasHighOctet(body)));
  if (packed) {
    std::string septets;
    kel::gsm::UnpackSeptets(body, 0, &septets);
    while (!septets.empty() && septets.back() == 0) septets.pop_back();
    out.msg = kel::gsm::GsmToUtf8(septets);
    return out;
  }
  if (dcs == kDcsLatin1) {
    out.msg = kel::gsm::Utf8FromCp1252(body);
    out.dcs = kDcsGsm;
    return out;
  }
  std::string septets(body);
  // The octet configured as NullRemap turns back into septet 0x00 before conversion.
  if (rules.null_remap)
    std::replace(septets.begin(), septets.end(), static_cast<char>(*rules.null_remap), '\0');
  out.msg = kel::gsm::GsmToUtf8(septets);
  return out;
}

}  // namespace

InboundAddressing ReadAddressingTlvs(std::span<const Tlv> tlvs) {
  InboundAddressing a;
  // A later TLV of the same tag overwrites an earlier one; a TLV of the wrong length leaves the
  // field at 0, which HasPorts and HasConcatenation read as absent.
  for (const Tlv& tlv : tlvs) {
    size_t n = tlv.value.size();
    const char* p = tlv.value.data();
    switch (tlv.tag) {
      case tag::kSourcePort:
        if (n == 2) a.originator_port = GetU16(p);
        break;
      case tag::kDestinationPort:
        if (n == 2) a.destination_port = GetU16(p);
        break;
      case tag::kSarMsgRefNum:
        if (n == 2) a.reference = GetU16(p);
        if (n == 1) a.reference = static_cast<uint8_t>(p[0]);
        break;
      case tag::kSarTotalSegments:
        if (n == 1) a.total = static_cast<uint8_t>(p[0]);
        break;
      case tag::kSarSegmentSeqnum:
        if (n == 1) a.sequence = static_cast<uint8_t>(p[0]);
        break;
      default:
        break;
    }
  }
  return a;
}

InboundEnvelope ReadInboundEnvelope(const Pdu& pdu) {
  InboundEnvelope e;
  e.data_sm = pdu.command_id == cmd::kDataSm;
  e.sender = PrintableText(InboundAddress(pdu.Text(Field::kSourceAddr),
                                          static_cast<uint8_t>(pdu.Int(Field::kSourceAddrTon))));
  e.recip = PrintableText(InboundAddress(pdu.Text(Field::kDestinationAddr),
                                         static_cast<uint8_t>(pdu.Int(Field::kDestAddrTon))));
  // data_sm has no protocol_id field, so pid is 0 for it.
  e.pid = e.data_sm ? 0 : static_cast<uint8_t>(pdu.Int(Field::kProtocolId));
  e.esm_class = static_cast<uint8_t>(pdu.Int(Field::kEsmClass));
  e.flags = FlagsFromEsmClass(e.esm_class) |
            FlagsFromRegisteredDelivery(static_cast<uint8_t>(pdu.Int(Field::kRegisteredDelivery)));
  e.dcs = kel::gsm::NormalizeInboundDcs(static_cast<uint8_t>(pdu.Int(Field::kDataCoding)));
  return e;
}

std::string_view BodyOctets(const Pdu& pdu) {
  std::string_view body = pdu.Text(Field::kShortMessage);
  // short_message wins whenever it has octets; message_payload is read only when it is empty.
  if (!body.empty()) return body;
  const Tlv* payload = pdu.FindTlv(tag::kMessagePayload);
  return payload ? payload->value : std::string_view();
}

std::string AddressingHeader(const InboundAddressing& a) {
  std::string elements;
  if (a.HasPorts()) {
    // Ports element: destination first, then originator, 16 bits each; ports 2948 and 9200 give 05
    // 04 0B 84 23 F0.
    elements += std::string("\x05\x04", 2);
    PutU16(&elements, a.destination_port);
    PutU16(&elements, a.originator_port);
  }
  if (a.HasConcatenation()) {
    // A reference below 256 fits the 8-bit element 00 03; reference 300 needs 08 04 01 2C.
    if (a.reference < 256) {
      elements += std::string("\x00\x03", 2);
      PutU8(&elements, a.reference);
    } else {
      elements += std::string("\x08\x04", 2);
      PutU16(&elements, a.reference);
    }
    PutU8(&elements, a.total);
    PutU8(&elements, a.sequence);
  }
  if (elements.empty()) return elements;
  // UDHL is prepended: ports (6) plus 8-bit concatenation (5) give 0x0B and a 12-octet header.
  return static_cast<char>(elements.size()) + elements;
}

InboundBody DecodeInboundBody(uint8_t dcs, bool has_udh, std::string_view body,
                              const InboundAddressing& addressing, const InboundBodyRules& rules) {
  // With no octets there is no text; binary follows the coding alone.
  if (body.empty()) {
    InboundBody out;
    out.dcs = dcs;
    out.binary = !kel::gsm::IsGsmDefaultCoding(dcs);
    return out;
  }
  if (has_udh) {
    // The header is UDHL + 1 octets, cut to the body size so an oversized UDHL never reads past
    // the body; 05 00 03 ... gives a 6-octet header.
    size_t header = std::min(body.size(), size_t{1} + static_cast<uint8_t>(body[0]));
    return WithHeader(dcs, body.substr(0, header), body.substr(header));
  }
  // A header built from TLVs is used only when the body carries none of its own.
  if (addressing.HasPorts() || addressing.HasConcatenation())
    return WithHeader(dcs, AddressingHeader(addressing), body);
  return Plain(dcs, body, rules);
}

}  // namespace kel::smpp
