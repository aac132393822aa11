// SMPP optional parameters (TLVs): the tags this library writes or reads, the
// writer, and the walker that applies the reading rule every parser here
// shares:
//  - the TLV area begins right after the mandatory fields;
//  - if its first 16-bit value is below 5 (no tag is that small), one octet
//    is skipped first: some peers count a terminating NUL outside sm_length;
//  - tag/length/value triples are read while at least 4 octets remain;
//  - a value whose length runs past the end is cut at the end (the walk then
//    stops and reports the overrun); nothing past the PDU is ever read;
//  - unknown tags are returned like known ones, and callers ignore them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::smpp {

namespace tag {
inline constexpr uint16_t kReceiptedMessageId = 0x001E;
inline constexpr uint16_t kUserMessageReference = 0x0204;
inline constexpr uint16_t kSourcePort = 0x020A;
inline constexpr uint16_t kDestinationPort = 0x020B;
inline constexpr uint16_t kSarMsgRefNum = 0x020C;
inline constexpr uint16_t kSarTotalSegments = 0x020E;
inline constexpr uint16_t kSarSegmentSeqnum = 0x020F;
inline constexpr uint16_t kScInterfaceVersion = 0x0210;
inline constexpr uint16_t kCallbackNum = 0x0381;
inline constexpr uint16_t kMessagePayload = 0x0424;
inline constexpr uint16_t kMessageState = 0x0427;
}  // namespace tag

enum class TlvKind : uint8_t { kCString, kInteger, kOctets };

struct TlvSpec {
  uint16_t tag;
  std::string_view name;
  TlvKind kind;
};

inline constexpr TlvSpec kTlvTable[] = {
    {tag::kReceiptedMessageId, "receipted_message_id", TlvKind::kCString},
    {tag::kUserMessageReference, "user_message_reference", TlvKind::kInteger},
    {tag::kSourcePort, "source_port", TlvKind::kInteger},
    {tag::kDestinationPort, "destination_port", TlvKind::kInteger},
    {tag::kSarMsgRefNum, "sar_msg_ref_num", TlvKind::kInteger},
    {tag::kSarTotalSegments, "sar_total_segments", TlvKind::kInteger},
    {tag::kSarSegmentSeqnum, "sar_segment_seqnum", TlvKind::kInteger},
    {tag::kScInterfaceVersion, "sc_interface_version", TlvKind::kInteger},
    {tag::kCallbackNum, "callback_num", TlvKind::kOctets},
    {tag::kMessagePayload, "message_payload", TlvKind::kOctets},
    {tag::kMessageState, "message_state", TlvKind::kInteger},
};

constexpr const TlvSpec* FindTlvSpec(uint16_t t) {
  for (const TlvSpec& spec : kTlvTable)
    if (spec.tag == t) return &spec;
  return nullptr;
}

inline constexpr size_t kMaxTlvValue = 0xFFFF;
// No TLV tag is below this; the reading rule takes a smaller first value
// for a stray octet, so such a tag is never written.
inline constexpr uint16_t kLowestTlvTag = 5;

// One TLV. Octet values are borrowed (from the decoded PDU, or from the
// caller when building one); integer values built here are carried in
// `number` and written in `width` octets, so a TLV never owns memory.
struct Tlv {
  uint16_t tag = 0;
  std::string_view value;
  uint32_t number = 0;
  uint8_t width = 0;     // non-zero: an integer written in this many octets (1-4)
  bool add_nul = false;  // written as a C-string: value, then a NUL

  static Tlv Octets(uint16_t t, std::string_view v) { return Tlv{t, v, 0, 0, false}; }
  static Tlv CString(uint16_t t, std::string_view v) { return Tlv{t, v, 0, 0, true}; }
  static Tlv Integer(uint16_t t, uint32_t n, uint8_t w) { return Tlv{t, {}, n, w, false}; }

  size_t EncodedValueLength() const { return width ? width : value.size() + (add_nul ? 1 : 0); }
};

// Appends tag, length and value; false (nothing written) when the value is
// longer than a TLV can carry or the tag is below kLowestTlvTag.
[[nodiscard]] bool AppendTlv(const Tlv& tlv, std::string* out);

// The value as an unsigned integer when it is 1, 2 or 4 octets long.
std::optional<uint32_t> TlvInteger(const Tlv& tlv);
// The value up to its first NUL.
std::string_view TlvCString(const Tlv& tlv);

class TlvWalker {
 public:
  explicit TlvWalker(std::string_view area);

  // The next TLV; false when fewer than 4 octets remain.
  bool Next(Tlv* out);
  // True once a value was cut at the end of the area.
  bool overrun() const { return overrun_; }

 private:
  std::string_view area_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

}  // namespace kel::smpp
