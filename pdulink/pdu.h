// One SMPP PDU in memory: the header, the mandatory fields by name (see
// pdu_table.h for which fields a command has) and the TLVs in wire order.
//
// Text and octet values are views: a decoded PDU points into the buffer it
// was decoded from, a PDU being built points at the caller's strings. Keep
// those alive while the Pdu is in use. A Pdu can be reused; Clear() keeps the
// TLV list's capacity so steady-state decoding does not allocate.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pdulink/pdu_table.h"
#include "pdulink/tlv.h"

namespace kel::smpp {

struct FieldValue {
  uint32_t number = 0;    // kInt8 fields
  std::string_view text;  // kCString and kLengthPrefixed fields
};

struct Pdu {
  uint32_t command_id = 0;
  uint32_t command_status = 0;
  uint32_t sequence_number = 0;
  // A response sent or received as the header alone (error answers such as
  // a bind rejection); the fields are then all empty.
  bool no_body = false;
  std::array<FieldValue, kFieldCount> fields{};
  std::vector<Tlv> tlvs;

  Pdu() = default;
  Pdu(uint32_t id, uint32_t status, uint32_t sequence)
      : command_id(id), command_status(status), sequence_number(sequence) {}

  uint32_t Int(Field f) const { return fields[static_cast<size_t>(f)].number; }
  std::string_view Text(Field f) const { return fields[static_cast<size_t>(f)].text; }
  Pdu& SetInt(Field f, uint32_t v) {
    fields[static_cast<size_t>(f)].number = v;
    return *this;
  }
  Pdu& SetText(Field f, std::string_view v) {
    fields[static_cast<size_t>(f)].text = v;
    return *this;
  }
  Pdu& AddTlv(const Tlv& tlv) {
    tlvs.push_back(tlv);
    return *this;
  }
  // The first TLV with this tag, or nullptr.
  const Tlv* FindTlv(uint16_t t) const {
    for (const Tlv& tlv : tlvs)
      if (tlv.tag == t) return &tlv;
    return nullptr;
  }
  void Clear() {
    command_id = command_status = sequence_number = 0;
    no_body = false;
    fields = {};
    tlvs.clear();
  }
};

}  // namespace kel::smpp
