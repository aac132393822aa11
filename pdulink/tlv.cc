/*
 * Writes TLVs into an outgoing PDU and reads them back from a received one. AppendTlv refuses a
 * bad TLV before writing anything. TlvWalker carries its position and an overrun flag across calls
 * to Next.
 */
#include "pdulink/tlv.h"

#include "pdulink/byte_order.h"

namespace kel::smpp {

namespace {
constexpr size_t kTlvHeader = 4;
}  // namespace

bool AppendTlv(const Tlv& tlv, std::string* out) {
  size_t length = tlv.EncodedValueLength();
  // Checked before any octet is appended, so a refusal leaves out untouched.
  if (length > kMaxTlvValue || tlv.width > 4 || tlv.tag < kLowestTlvTag) return false;
  PutU16(out, tlv.tag);
  PutU16(out, static_cast<uint32_t>(length));
  if (tlv.width) {
    // Written big-endian in width octets: width 2 with number 0x1234 gives 0x12, then 0x34.
    for (int shift = 8 * (tlv.width - 1); shift >= 0; shift -= 8) PutU8(out, tlv.number >> shift);
    return true;
  }
  out->append(tlv.value);
  if (tlv.add_nul) out->push_back('\0');
  return true;
}

std::optional<uint32_t> TlvInteger(const Tlv& tlv) {
  if (tlv.width) return tlv.number;
  const char* p = tlv.value.data();
  switch (tlv.value.size()) {
    case 1:
      return static_cast<uint8_t>(p[0]);
    case 2:
      return GetU16(p);
    case 4:
      return GetU32(p);
    default:
      return std::nullopt;
  }
}

std::string_view TlvCString(const Tlv& tlv) {
  size_t nul = tlv.value.find('\0');
  return nul == std::string_view::npos ? tlv.value : tlv.value.substr(0, nul);
}

TlvWalker::TlvWalker(std::string_view area) : area_(area) {
  // Starting at 1 skips the stray octet, which only happens when at least two octets are present.
  if (area_.size() >= 2 && GetU16(area_.data()) < kLowestTlvTag) pos_ = 1;
}

bool TlvWalker::Next(Tlv* out) {
  if (overrun_ || area_.size() - pos_ < kTlvHeader) return false;
  uint16_t t = GetU16(area_.data() + pos_);
  size_t length = GetU16(area_.data() + pos_ + 2);
  pos_ += kTlvHeader;
  size_t available = area_.size() - pos_;
  // Once set, overrun_ makes every later Next return false, even if octets remain.
  if (length > available) {
    overrun_ = true;
    length = available;
  }
  *out = Tlv::Octets(t, area_.substr(pos_, length));
  pos_ += length;
  return true;
}

}  // namespace kel::smpp
