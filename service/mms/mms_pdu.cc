/*
 * Readers walk a PDU with a shared cursor *i: each reads one item at *i, moves *i past it on
 * success, and returns false when the item is damaged or runs off the end. NextField reads a code
 * or a text name and lets SkipValue step over the value. FindField, BodyOffset, ShortValue and
 * TextValue all walk fields from offset 0 through NextField, so none of them looks past the
 * Content-Type field.
 */
#include "service/mms/mms_pdu.h"

namespace kel::inbound::mms {

bool ReadUintVar(Octets o, size_t* i, uint32_t* value) {
  uint64_t v = 0;
  // At most five octets of seven bits each: 35 bits fit in v, and the check below rejects anything
  // over 32 bits. Example: 0x81 0x00 gives (1 << 7) | 0 = 128.
  for (int n = 0; n < 5 && *i < o.size(); ++n) {
    uint8_t b = At(o, (*i)++);
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) {
      if (v > UINT32_MAX) return false;
      *value = static_cast<uint32_t>(v);
      return true;
    }
  }
  return false;
}

bool ReadValueLength(Octets o, size_t* i, size_t* length) {
  if (*i >= o.size()) return false;
  uint8_t b = At(o, *i);
  if (b > 31) return false;
  ++*i;
  uint32_t len = b;
  if (b == 31 && !ReadUintVar(o, i, &len)) return false;
  // Compared as a subtraction so that len plus *i cannot overflow; *i is at most o.size() here.
  if (len > o.size() - *i) return false;
  *length = len;
  return true;
}

bool ReadText(Octets o, size_t* i, std::string* out) {
  if (*i < o.size() && At(o, *i) == 0x7F) ++*i;
  size_t end = o.find('\0', *i);
  if (end == Octets::npos) return false;
  if (out) out->assign(o.substr(*i, end - *i));
  *i = end + 1;
  return true;
}

bool ReadInteger(Octets o, size_t* i, uint64_t* value) {
  if (*i >= o.size()) return false;
  uint8_t b = At(o, *i);
  if (b >= 0x80) {
    *value = b & 0x7F;
    ++*i;
    return true;
  }
  // Only a length octet of 1 to 8 that fits in what remains; 0, 9 to 31, or too few octets fail.
  // Example: 02 01 2C reads 0x012C = 300 and moves *i by 3.
  if (b == 0 || b > 8 || b > o.size() - *i - 1) return false;
  uint64_t v = 0;
  for (size_t k = 1; k <= b; ++k) v = (v << 8) | At(o, *i + k);
  *i += 1 + b;
  *value = v;
  return true;
}

bool SkipValue(Octets o, size_t* i) {
  if (*i >= o.size()) return false;
  uint8_t b = At(o, *i);
  if (b >= 0x80) {
    ++*i;
    return true;
  }
  if (b >= 32) return ReadText(o, i, nullptr);
  size_t length;
  if (!ReadValueLength(o, i, &length)) return false;
  *i += length;
  return true;
}

bool NextField(Octets pdu, size_t* i, Field* field) {
  if (*i >= pdu.size()) return false;
  size_t at = *i;
  Field f;
  f.start = at;
  uint8_t b = At(pdu, at);
  if (b >= 0x80) {
    f.code = b;
    ++at;
  } else if (b >= 32) {
    if (!ReadText(pdu, &at, &f.name)) return false;
  } else {
    return false;  // neither a code nor a name: the header block is damaged
  }
  f.value = at;
  // A field is returned only when its whole value can be skipped, so [start, end) and f.value
  // always lie inside pdu.
  if (!SkipValue(pdu, &at)) return false;
  f.end = at;
  *i = at;
  *field = std::move(f);
  return true;
}

std::optional<Field> FindField(Octets pdu, uint8_t code) {
  size_t i = 0;
  Field f;
  while (NextField(pdu, &i, &f)) {
    if (f.code == code) return f;
    // Content-Type is compared before this stop, so a search for Content-Type itself still finds
    // it.
    if (f.code == kContentType) break;
  }
  return std::nullopt;
}

std::optional<size_t> BodyOffset(Octets pdu) {
  std::optional<Field> f = FindField(pdu, kContentType);
  if (!f) return std::nullopt;
  return f->end;
}

bool PlacedApart(uint8_t code, bool to_replaced) {
  switch (code) {
    case kContentLocation:
    case kContentType:
    case kFrom:
    case kMessageType:
    case kMmsVersion:
    case kTransactionId:
      return true;
    case kTo:
      return to_replaced;
    default:
      return false;
  }
}

std::optional<uint8_t> ShortValue(Octets pdu, uint8_t code) {
  std::optional<Field> f = FindField(pdu, code);
  // NextField succeeds only after skipping a value, so f->value is inside pdu and At stays in
  // range.
  if (!f || At(pdu, f->value) < 0x80) return std::nullopt;
  return At(pdu, f->value);
}

std::optional<std::string> TextValue(Octets pdu, uint8_t code) {
  std::optional<Field> f = FindField(pdu, code);
  if (!f) return std::nullopt;
  uint8_t b = At(pdu, f->value);
  // Only a value whose first octet is a text octet (32 to 127) is read, so a short integer or a
  // value length gives nullopt.
  if (b < 32 || b > 127) return std::nullopt;
  std::string text;
  size_t i = f->value;
  if (!ReadText(pdu, &i, &text)) return std::nullopt;
  return text;
}

}  // namespace kel::inbound::mms
