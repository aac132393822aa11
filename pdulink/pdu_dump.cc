/*
 * Turns a PDU into one line of text by walking the field list its command declares in kPduTable,
 * then its TLVs in order; each helper appends one part after a space. DescribePduBytes decodes
 * octets and reuses DescribePdu, while MaskSecrets works on the raw octets without decoding them.
 */
#include "pdulink/pdu_dump.h"

#include <algorithm>
#include <cstdio>

#include "charset/septets.h"
#include "pdulink/codec.h"

namespace kel::smpp {

namespace {

void AppendQuoted(std::string_view text, std::string* out) {
  out->push_back('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Quote and backslash are escaped along with non-printable octets, so the quoting stays
    // unambiguous: a newline becomes \x0A and a quote \x22.
    if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
      out->push_back(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      out->append(esc);
    }
  }
  out->push_back('"');
}

void AppendField(const FieldSpec& spec, const FieldValue& value, std::string* out) {
  out->push_back(' ');
  switch (spec.kind) {
    case FieldKind::kInt8:
      out->append(spec.name).append("=").append(std::to_string(value.number));
      break;
    case FieldKind::kCString:
      out->append(spec.name).append("=");
      // The password is recognized by the address of its spec, so spec must be the kFieldSpecs
      // entry itself; an empty password still prints as "".
      if (&spec == &SpecOf(Field::kPassword) && !value.text.empty())
        out->append("\"****\"");
      else
        AppendQuoted(value.text, out);
      break;
    case FieldKind::kLengthPrefixed:
      // sm_length is the size of the view, not the octet read from the wire.
      out->append("sm_length=").append(std::to_string(value.text.size())).append(" ");
      out->append(spec.name).append("=");
      kel::gsm::AppendHex(value.text, out);
      break;
    case FieldKind::kDestList:
    case FieldKind::kUnsuccessList:
      out->append(spec.name).append("=");
      // A list area's first octet is its count and the rest is shown as hex; an empty area reads 0
      // with no entries.
      out->append(std::to_string(value.text.empty() ? 0 : static_cast<uint8_t>(value.text[0])));
      out->append(" entries=");
      kel::gsm::AppendHex(value.text.empty() ? value.text : value.text.substr(1), out);
      break;
  }
}

void AppendTlvText(const Tlv& tlv, std::string* out) {
  char tag[8];
  std::snprintf(tag, sizeof tag, "%04X", tlv.tag);
  const TlvSpec* spec = FindTlvSpec(tlv.tag);
  out->push_back(' ');
  if (spec)
    out->append(spec->name).append("(").append(tag).append(")=");
  else
    out->append("tlv(").append(tag).append(")=");
  std::optional<uint32_t> number = TlvInteger(tlv);
  // Declared integers print in decimal and declared C strings quoted; other TLVs with width set
  // print their number, and the rest show their octets in hex.
  if (spec && spec->kind == TlvKind::kInteger && number) {
    out->append(std::to_string(*number));
  } else if (spec && spec->kind == TlvKind::kCString && !tlv.width) {
    AppendQuoted(TlvCString(tlv), out);
  } else if (tlv.width) {
    out->append(std::to_string(tlv.number));
  } else {
    kel::gsm::AppendHex(tlv.value, out);
  }
}

}  // namespace

std::string DescribePdu(const Pdu& pdu) {
  std::string out(CommandName(pdu.command_id));
  char header[64];
  std::snprintf(header, sizeof header, "(%08X) status=0x%08X seq=%u", pdu.command_id,
                pdu.command_status, pdu.sequence_number);
  out.append(header);
  const PduSpec* spec = FindPduSpec(pdu.command_id);
  // An unknown command or a header-only response ends after the header, e.g. submit_sm(00000004)
  // status=0x00000000 seq=7.
  if (spec == nullptr || pdu.no_body) return out;
  for (Field f : spec->fields) AppendField(SpecOf(f), pdu.fields[static_cast<size_t>(f)], &out);
  for (const Tlv& tlv : pdu.tlvs) AppendTlvText(tlv, &out);
  return out;
}

std::string DescribePduBytes(std::string_view bytes) {
  Pdu pdu;
  DecodeStatus status = Decode(bytes, &pdu);
  std::string out = DescribePdu(pdu);
  if (status != DecodeStatus::kOk) out.append(" [").append(DecodeStatusText(status)).append("]");
  return out;
}

std::string MaskSecrets(std::string_view bytes) {
  std::string out(bytes);
  Header header;
  if (!ReadHeader(bytes, &header) || !IsBind(header.command_id)) return out;
  // The password is the second C string of a bind, after system_id.
  size_t system_id_end = out.find('\0', kHeaderLength);
  if (system_id_end == std::string::npos) return out;
  size_t start = system_id_end + 1;
  // With no NUL after the password, find gives npos and min clips the mask to the end of the copy;
  // a body of abc, NUL, secret, NUL keeps abc and shows ****** in place of secret.
  size_t end = std::min(out.find('\0', start), out.size());
  for (size_t i = start; i < end; ++i) out[i] = '*';
  return out;
}

}  // namespace kel::smpp
