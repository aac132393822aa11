// Reading MMS encapsulation PDUs (binary WSP encoding) that arrive from
// outside: notifications pushed by an MMSC, messages fetched from it,
// delivery and read reports.
//
// A PDU is a sequence of header fields, each a one-octet well-known code
// (0x80 or more) or a text name, followed by its value, ending with the
// Content-Type header (0x84), after which a multipart body may follow. The
// value forms: an octet of 0x80 or more is a short integer; 32 to 127 starts
// a text string that runs to and including its NUL; 0 to 30 is a value
// length followed by that many octets; 31 is followed by a uintvar length.
//
// The input is untrusted: every reader checks each length against what
// remains before it reads and reports a damaged value as false / nullopt,
// never by reading past the end. Nothing here recurses, so nesting depth is
// not a question for these readers. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::inbound::mms {

using Octets = std::string_view;

// Header codes the gateway acts on.
inline constexpr uint8_t kBcc = 0x81;
inline constexpr uint8_t kContentLocation = 0x83;
inline constexpr uint8_t kContentType = 0x84;
inline constexpr uint8_t kFrom = 0x89;
inline constexpr uint8_t kMessageId = 0x8B;
inline constexpr uint8_t kMessageType = 0x8C;
inline constexpr uint8_t kMmsVersion = 0x8D;
inline constexpr uint8_t kStatus = 0x95;
inline constexpr uint8_t kSubject = 0x96;
inline constexpr uint8_t kTo = 0x97;
inline constexpr uint8_t kTransactionId = 0x98;
inline constexpr uint8_t kLastCode = 0xBF;

// Message-type values.
inline constexpr uint8_t kNotificationInd = 0x82;
inline constexpr uint8_t kNotifyRespInd = 0x83;
inline constexpr uint8_t kRetrieveConf = 0x84;
inline constexpr uint8_t kDeliveryInd = 0x86;
inline constexpr uint8_t kReadOrigInd = 0x88;

inline uint8_t At(Octets o, size_t i) { return static_cast<uint8_t>(o[i]); }

// A uintvar (at most 5 octets, at most 32 bits); false when it runs off the
// end or is longer.
bool ReadUintVar(Octets o, size_t* i, uint32_t* value);
// A value length (0 to 30, or 31 and a uintvar) that must fit in what
// remains after it.
bool ReadValueLength(Octets o, size_t* i, size_t* length);
// A text string (an optional quote octet 0x7F, then octets up to the NUL);
// false without a NUL before the end.
bool ReadText(Octets o, size_t* i, std::string* out);
// A short integer (low 7 bits) or a long integer (a length octet up to 8,
// then that many octets, most significant first).
bool ReadInteger(Octets o, size_t* i, uint64_t* value);
// Skips one value of any form.
bool SkipValue(Octets o, size_t* i);

// One header field: [start, end) holds the code (or text name) and value.
struct Field {
  uint8_t code = 0;  // 0 for a text-named field
  std::string name;  // the name of a text-named field
  size_t start = 0;
  size_t value = 0;  // where the value starts
  size_t end = 0;
};
// The field at *i; false at the end of the data or when it is damaged.
bool NextField(Octets pdu, size_t* i, Field* field);
// The first field with `code`, walking from the start until it is found or
// the Content-Type field has been passed.
std::optional<Field> FindField(Octets pdu, uint8_t code);
// The offset just after the Content-Type field, or nullopt.
std::optional<size_t> BodyOffset(Octets pdu);
// The value of a short-integer field (Message-type and the like).
std::optional<uint8_t> ShortValue(Octets pdu, uint8_t code);
// Headers that a copy of a PDU's headers places itself rather than in code
// order: Content-Location, Content-Type, From, Message-type, MMS-version,
// Transaction-id, and To when it is replaced.
bool PlacedApart(uint8_t code, bool to_replaced);
// The value of a text field.
std::optional<std::string> TextValue(Octets pdu, uint8_t code);

}  // namespace kel::inbound::mms
