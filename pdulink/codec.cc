// The encoder and decoder are two small loops over a command's field list;
// each field kind has one writer and one reader below.
#include "pdulink/codec.h"

#include "pdulink/byte_order.h"
#include "pdulink/dest_list.h"

namespace kel::smpp {

namespace {

// A rejected value returns before any octet of its field is written, and Encode then empties *out,
// so a partial PDU is never left behind.
EncodeError WriteField(const FieldSpec& spec, const FieldValue& value, std::string* out) {
  switch (spec.kind) {
    case FieldKind::kInt8:
      PutU8(out, value.number);
      return EncodeError::kNone;
    case FieldKind::kCString:
      if (value.text.find('\0') != std::string_view::npos) return EncodeError::kEmbeddedNul;
      out->append(value.text);
      out->push_back('\0');
      return EncodeError::kNone;
    case FieldKind::kLengthPrefixed:
      if (value.text.size() > kMaxShortMessage) return EncodeError::kShortMessageTooLong;
      // The length octet holds the exact size, which the check above keeps within
      // 0..kMaxShortMessage.
      PutU8(out, static_cast<uint32_t>(value.text.size()));
      out->append(value.text);
      return EncodeError::kNone;
    case FieldKind::kDestList:
    case FieldKind::kUnsuccessList: {
      // An empty area is a count of zero; any other must be whole.
      if (value.text.empty()) {
        PutU8(out, 0);
        return EncodeError::kNone;
      }
      // The text already carries its own count octet. MeasureList, started at offset 0, must end
      // exactly at the text's end, so a partial last entry or extra octets give kBadList.
      size_t length = 0;
      if (MeasureList(spec.kind, value.text, 0, &length) != ListFault::kNone ||
          length != value.text.size())
        return EncodeError::kBadList;
      out->append(value.text);
      return EncodeError::kNone;
    }
  }
  return EncodeError::kNone;
}

// Reads one field at *pos of body; on failure the field stays empty.
DecodeStatus ReadField(const FieldSpec& spec, std::string_view body, size_t* pos,
                       FieldValue* value) {
  // *pos only ever advances by octets that were consumed, so it never passes body.size() and
  // `left` cannot wrap.
  size_t left = body.size() - *pos;
  switch (spec.kind) {
    case FieldKind::kInt8:
      if (left < 1) return DecodeStatus::kTruncated;
      value->number = static_cast<uint8_t>(body[(*pos)++]);
      return DecodeStatus::kOk;
    case FieldKind::kCString: {
      // With octets left but no NUL the result is kMissingNul. With *pos already at the end it is
      // kTruncated.
      size_t nul = body.find('\0', *pos);
      if (nul == std::string_view::npos)
        return left ? DecodeStatus::kMissingNul : DecodeStatus::kTruncated;
      value->text = body.substr(*pos, nul - *pos);
      *pos = nul + 1;
      return DecodeStatus::kOk;
    }
    case FieldKind::kLengthPrefixed: {
      if (left < 1) return DecodeStatus::kTruncated;
      size_t length = static_cast<uint8_t>(body[(*pos)++]);
      size_t available = left - 1;
      // A length octet larger than what remains keeps what is there. For example, length 10 with 4
      // octets left gives a 4-octet text, *pos at the end and kTruncated.
      value->text = body.substr(*pos, length < available ? length : available);
      *pos += value->text.size();
      return length <= available ? DecodeStatus::kOk : DecodeStatus::kTruncated;
    }
    case FieldKind::kDestList:
    case FieldKind::kUnsuccessList: {
      size_t length = 0;
      switch (MeasureList(spec.kind, body, *pos, &length)) {
        case ListFault::kNone:
          // A count of zero reads as no area, as the encoder takes it.
          value->text = length > 1 ? body.substr(*pos, length) : std::string_view();
          *pos += length;
          return DecodeStatus::kOk;
        case ListFault::kTruncated:
          return DecodeStatus::kTruncated;
        case ListFault::kMissingNul:
          return DecodeStatus::kMissingNul;
        case ListFault::kBadFlag:
          return DecodeStatus::kBadDestFlag;
      }
      return DecodeStatus::kTruncated;
    }
  }
  return DecodeStatus::kOk;
}

}  // namespace

// The header goes first with a placeholder length, which is patched at offset 0 once the final
// size is known.
EncodeError Encode(const Pdu& pdu, std::string* out) {
  out->clear();
  const PduSpec* spec = FindPduSpec(pdu.command_id);
  if (spec == nullptr) return EncodeError::kUnknownCommand;
  PutU32(out, 0);  // command_length, set below
  PutU32(out, pdu.command_id);
  PutU32(out, pdu.command_status);
  PutU32(out, pdu.sequence_number);
  // A bodiless response encodes as the 16 header octets, the same shape that Decode marks with
  // no_body.
  if (pdu.no_body && IsResponse(pdu.command_id)) {
    PatchU32(out, 0, static_cast<uint32_t>(out->size()));
    return EncodeError::kNone;
  }
  for (Field f : spec->fields) {
    EncodeError error = WriteField(SpecOf(f), pdu.fields[static_cast<size_t>(f)], out);
    if (error != EncodeError::kNone) {
      out->clear();
      return error;
    }
  }
  // TLVs go out only where the command has a TLV area.
  if (spec->has_tlvs) {
    for (const Tlv& tlv : pdu.tlvs) {
      // Any TLV error empties *out, in the same way a field error does.
      if (tlv.tag < kLowestTlvTag) {
        out->clear();
        return EncodeError::kInvalidTlvTag;
      }
      if (!AppendTlv(tlv, out)) {
        out->clear();
        return EncodeError::kTlvTooLong;
      }
    }
  }
  PatchU32(out, 0, static_cast<uint32_t>(out->size()));
  return EncodeError::kNone;
}

std::string_view EncodeErrorText(EncodeError error) {
  switch (error) {
    case EncodeError::kNone:
      return "ok";
    case EncodeError::kUnknownCommand:
      return "command not known to the encoder";
    case EncodeError::kEmbeddedNul:
      return "text field contains a NUL character";
    case EncodeError::kShortMessageTooLong:
      return "short_message longer than 254 octets";
    case EncodeError::kTlvTooLong:
      return "optional parameter longer than 65535 octets";
    case EncodeError::kInvalidTlvTag:
      return "optional parameter tag below 0x0005";
    case EncodeError::kBadList:
      return "destination or unsuccess_sme list does not hold whole entries";
  }
  return "unknown encoder error";
}

// Reads the four 32-bit words at offsets 0, 4, 8 and 12 without judging their values.
bool ReadHeader(std::string_view bytes, Header* header) {
  if (bytes.size() < kHeaderLength) return false;
  header->command_length = GetU32(bytes.data());
  header->command_id = GetU32(bytes.data() + 4);
  header->command_status = GetU32(bytes.data() + 8);
  header->sequence_number = GetU32(bytes.data() + 12);
  return true;
}

DecodeStatus Decode(std::string_view bytes, Pdu* out) {
  out->Clear();
  Header h;
  if (!ReadHeader(bytes, &h)) return DecodeStatus::kBadLength;
  // The header fields are stored before the length check, so even a kBadLength result leaves
  // command_id and sequence_number in *out.
  out->command_id = h.command_id;
  out->command_status = h.command_status;
  out->sequence_number = h.sequence_number;
  // command_length must equal the bytes given, since exactly one framed PDU is expected.
  if (h.command_length < kHeaderLength || h.command_length > kMaxPduLength ||
      h.command_length != bytes.size()) {
    return DecodeStatus::kBadLength;
  }
  const PduSpec* spec = FindPduSpec(h.command_id);
  if (spec == nullptr) return DecodeStatus::kUnknownCommand;
  std::string_view body = bytes.substr(kHeaderLength);
  // An error response may come without any body at all.
  if (body.empty() && IsResponse(h.command_id)) {
    // no_body is set only when the command declares mandatory fields; for a command with none, an
    // empty body is simply complete.
    out->no_body = !spec->fields.empty();
    return DecodeStatus::kOk;
  }
  size_t pos = 0;
  for (Field f : spec->fields) {
    DecodeStatus status = ReadField(SpecOf(f), body, &pos, &out->fields[static_cast<size_t>(f)]);
    if (status != DecodeStatus::kOk) return status;
  }
  // Commands without a TLV area stop after their fields.
  if (!spec->has_tlvs) return DecodeStatus::kOk;  // trailing octets are ignored
  TlvWalker walker(body.substr(pos));
  Tlv tlv;
  while (walker.Next(&tlv)) out->tlvs.push_back(tlv);
  return walker.overrun() ? DecodeStatus::kTlvOverrun : DecodeStatus::kOk;
}

std::string_view DecodeStatusText(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kOk:
      return "ok";
    case DecodeStatus::kBadLength:
      return "command_length out of range";
    case DecodeStatus::kUnknownCommand:
      return "unknown command";
    case DecodeStatus::kTruncated:
      return "PDU body ends inside the mandatory fields";
    case DecodeStatus::kMissingNul:
      return "text field without its terminating NUL";
    case DecodeStatus::kTlvOverrun:
      return "optional parameter runs past the end of the PDU";
    case DecodeStatus::kBadDestFlag:
      return "destination with a dest_flag other than 1 or 2";
  }
  return "unknown decoder status";
}

}  // namespace kel::smpp
