// Encoder and decoder of whole PDUs, both driven by the declarations in
// pdu_table.h.
//
// Decode() takes exactly one PDU (as the framer in framer.h delivers it) and
// never reads outside it. It is forgiving in the way peers need: a response
// without a body (as SMSCs send with a non-zero command_status) reads as
// empty fields, and when the body is damaged every field before the damage
// is kept and the rest stays empty or zero, with a status that says what was
// wrong. Callers decide whether that status is fatal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pdulink/pdu.h"

namespace kel::smpp {

enum class EncodeError : uint8_t {
  kNone,
  kUnknownCommand,       // command_id not in kPduTable
  kEmbeddedNul,          // a C-string field holds a NUL, which would shift every later field
  kShortMessageTooLong,  // more than kMaxShortMessage octets in short_message
  kTlvTooLong,           // a TLV value longer than 65535 octets
  kInvalidTlvTag,        // a TLV tag below 5, which readers take for a stray octet
  kBadList,              // a list field (dest_list.h) that is not whole entries
};

// Writes the PDU into *out (replacing its content); command_length is set
// from the result. On error *out is left empty.
[[nodiscard]] EncodeError Encode(const Pdu& pdu, std::string* out);
std::string_view EncodeErrorText(EncodeError error);

enum class DecodeStatus : uint8_t {
  kOk,
  kBadLength,  // fewer than 16 octets, or command_length outside 16..kMaxPduLength or not the size
               // given
  kUnknownCommand,  // header read; the body of an undeclared command is not interpreted
  kTruncated,       // the body ended inside the mandatory fields (short_message is cut at the end)
  kMissingNul,      // a C-string ran to the end of the PDU without its NUL
  kTlvOverrun,      // the last TLV's length ran past the end; its value is cut there
  kBadDestFlag,     // a submit_multi destination whose dest_flag is neither 1 nor 2
};

struct Header {
  uint32_t command_length = 0;
  uint32_t command_id = 0;
  uint32_t command_status = 0;
  uint32_t sequence_number = 0;
};

// The four header fields; false when fewer than 16 octets are given.
bool ReadHeader(std::string_view bytes, Header* header);

// Decodes one PDU into *out (cleared first). Views in *out point into bytes.
[[nodiscard]] DecodeStatus Decode(std::string_view bytes, Pdu* out);
std::string_view DecodeStatusText(DecodeStatus status);

}  // namespace kel::smpp
