// The mandatory fields are walked by the command's declaration in
// pdu_table.h, with one rule per field saying which status a damaged value
// earns; the body (short_message or message_payload) is then checked for a
// header that contradicts itself.
#include "pdulink/submit_check.h"

#include <optional>
#include <vector>

#include "pdulink/codec.h"
#include "pdulink/dest_list.h"
#include "pdulink/pdu.h"
#include "pdulink/pdu_table.h"
#include "pdulink/tlv.h"

namespace kel::smpp {
namespace {

// Pairs a field with the status returned when its value is damaged.
struct FieldRule {
  Field field;
  uint32_t fault;  // status for a value without its NUL, or cut short
};

// A field not listed here, such as a one-octet field cut off, gets kInvalidCommandLength from
// FaultOf.
constexpr FieldRule kFieldRules[] = {
    {Field::kServiceType, status::kInvalidServiceType},
    {Field::kSourceAddr, status::kInvalidSourceAddress},
    {Field::kDestinationAddr, status::kInvalidDestAddress},
    {Field::kScheduleDeliveryTime, status::kInvalidScheduleTime},
    {Field::kValidityPeriod, status::kInvalidValidityPeriod},
    {Field::kShortMessage, status::kInvalidMessageLength},
    {Field::kDestAddresses, status::kInvalidDestAddress},
    {Field::kMessageId, status::kInvalidMessageId},
};

// Linear search of the table, falling back to kInvalidCommandLength.
uint32_t FaultOf(Field f) {
  for (const FieldRule& r : kFieldRules)
    if (r.field == f) return r.fault;
  return status::kInvalidCommandLength;
}

// Longest destination_addr without its NUL.
constexpr size_t kMaxSubmitAddress = 20;
// data_sm allows a longer destination_addr than submit_sm or submit_multi.
constexpr size_t kMaxDataSmAddress = 64;
// Longest message_id of a query_sm, cancel_sm or replace_sm (65 octets with
// its NUL).
constexpr size_t kMaxMessageIdLength = 64;

// Walks the mandatory fields; 0 with *tlv_area set, or the fault.
uint32_t CheckFields(const PduSpec& spec, std::string_view body, Pdu* pdu,
                     std::string_view* tlv_area) {
  // Fields are read in declaration order. Each case checks its own bounds before advancing pos,
  // and values are views into `body`.
  size_t pos = 0;
  for (Field f : spec.fields) {
    size_t left = body.size() - pos;
    FieldValue& value = pdu->fields[static_cast<size_t>(f)];
    switch (SpecOf(f).kind) {
      case FieldKind::kInt8:
        if (left < 1) return FaultOf(f);
        value.number = static_cast<uint8_t>(body[pos++]);
        break;
      case FieldKind::kCString: {
        // No length limit is applied here. destination_addr and message_id are measured later in
        // CheckClientSubmit.
        size_t nul = body.find('\0', pos);
        if (nul == std::string_view::npos) return FaultOf(f);
        value.text = body.substr(pos, nul - pos);
        pos = nul + 1;
        break;
      }
      case FieldKind::kLengthPrefixed: {
        if (left < 1) return FaultOf(f);
        size_t length = static_cast<uint8_t>(body[pos++]);
        // For example, with 10 octets left a length of 9 is read, while 10 exceeds the 9 after the
        // length octet and earns the field's fault.
        if (length > left - 1) return FaultOf(f);
        value.text = body.substr(pos, length);
        pos += length;
        break;
      }
      case FieldKind::kDestList:
      case FieldKind::kUnsuccessList: {
        size_t length = 0;
        ListFault fault = MeasureList(SpecOf(f).kind, body, pos, &length);
        // A bad dest_flag has a status of its own, whatever field it is in.
        if (fault == ListFault::kBadFlag) return status::kInvalidDestFlag;
        if (fault != ListFault::kNone) return FaultOf(f);
        value.text = body.substr(pos, length);
        pos += length;
        break;
      }
    }
  }
  *tlv_area = body.substr(pos);
  return 0;
}

// The concatenation element of a header (count, number), if any; false when
// the header is longer than the octets holding it.
bool ReadUdh(std::string_view octets, std::optional<std::pair<int, int>>* concat) {
  if (octets.empty()) return false;
  // The first octet is the header length. 05 00 03 2A 03 01 reads as one element with IEI 0 and
  // count 3, number 1.
  size_t length = static_cast<uint8_t>(octets[0]);
  if (length + 1 > octets.size()) return false;
  std::string_view header = octets.substr(1, length);
  // A single leftover octet ends the loop without failing. A later concatenation element replaces
  // an earlier one, and IEIs 0 and 8 of other lengths are ignored.
  while (header.size() >= 2) {
    uint8_t iei = static_cast<uint8_t>(header[0]);
    size_t element = 2 + static_cast<uint8_t>(header[1]);
    if (element > header.size()) return false;
    if (iei == 0x00 && element == 5)
      *concat =
          std::pair<int, int>(static_cast<uint8_t>(header[3]), static_cast<uint8_t>(header[4]));
    if (iei == 0x08 && element == 6)
      *concat =
          std::pair<int, int>(static_cast<uint8_t>(header[4]), static_cast<uint8_t>(header[5]));
    header.remove_prefix(element);
  }
  return true;
}

// Count 0, number 0, or a number above the count, as in count 3 number 4, cannot exist.
bool BadPart(int count, int number) { return count == 0 || number == 0 || number > count; }

bool BadAddress(std::string_view address) {
  return address.empty() || address.size() > kMaxSubmitAddress;
}

// The destinations of a submit_multi: 1 to 254 of them, each a non-empty
// address or list name of at most 20 characters.
uint32_t CheckDestinations(std::string_view area) {
  std::vector<DestEntry> dests;
  // An unreadable list counts as a bad destination address.
  if (!ReadDestList(area, &dests)) return status::kInvalidDestAddress;
  if (dests.empty() || dests.size() > kMaxMultiDestinations) return status::kInvalidNumberOfDests;
  for (const DestEntry& d : dests) {
    // A bad entry named as a list gets kInvalidListName rather than kInvalidDestAddress.
    if (BadAddress(d.address))
      return d.list_name ? status::kInvalidListName : status::kInvalidDestAddress;
  }
  return 0;
}

bool NamesEarlierMessage(uint32_t command_id) {
  return command_id == cmd::kQuerySm || command_id == cmd::kCancelSm ||
         command_id == cmd::kReplaceSm;
}

}  // namespace

uint32_t CheckClientSubmit(std::string_view bytes) {
  Header h;
  // The length in the header must equal the bytes actually given.
  if (!ReadHeader(bytes, &h) || h.command_length != bytes.size())
    return status::kInvalidCommandLength;
  bool multi = h.command_id == cmd::kSubmitMulti;
  bool earlier = NamesEarlierMessage(h.command_id);
  // Commands other than these five pass unchecked.
  if (h.command_id != cmd::kSubmitSm && h.command_id != cmd::kDataSm && !multi && !earlier)
    return 0;
  const PduSpec* spec = FindPduSpec(h.command_id);
  Pdu pdu;
  std::string_view tlv_area;
  if (uint32_t fault = CheckFields(*spec, bytes.substr(kHeaderLength), &pdu, &tlv_area))
    return fault;
  // These three are judged only by a message_id of 1 to 64 characters; their TLVs are not walked.
  if (earlier) {
    std::string_view id = pdu.Text(Field::kMessageId);
    return id.empty() || id.size() > kMaxMessageIdLength ? status::kInvalidMessageId : 0;
  }
  if (multi) {
    if (uint32_t fault = CheckDestinations(pdu.Text(Field::kDestAddresses))) return fault;
  } else {
    std::string_view destination = pdu.Text(Field::kDestinationAddr);
    size_t max_address = h.command_id == cmd::kDataSm ? kMaxDataSmAddress : kMaxSubmitAddress;
    if (destination.empty() || destination.size() > max_address) return status::kInvalidDestAddress;
  }

  TlvWalker walker(tlv_area);
  Tlv tlv;
  std::string_view payload;
  std::optional<uint32_t> sar_total, sar_number;
  while (walker.Next(&tlv)) {
    // With several message_payload TLVs, the last one is the body checked below.
    if (tlv.tag == tag::kMessagePayload) payload = tlv.value;
    // A value of another width than the integer's counts as 0.
    if (tlv.tag == tag::kSarTotalSegments) sar_total = TlvInteger(tlv).value_or(0);
    if (tlv.tag == tag::kSarSegmentSeqnum) sar_number = TlvInteger(tlv).value_or(0);
  }
  if (walker.overrun()) return status::kInvalidTlvLength;
  // Both sar_ TLVs must come together. One alone, a total of 2 with seqnum 3, or a mis-sized value
  // read as 0 all earn kInvalidTlvValue.
  if (sar_total || sar_number) {
    if (!sar_total || !sar_number ||
        BadPart(static_cast<int>(*sar_total), static_cast<int>(*sar_number)))
      return status::kInvalidTlvValue;
  }
  // esm_class 0x40 is the UDHI bit. The header is then read from short_message, or from
  // message_payload when short_message is empty.
  if (pdu.Int(Field::kEsmClass) & 0x40) {
    std::string_view body = pdu.Text(Field::kShortMessage);
    if (body.empty()) body = payload;
    std::optional<std::pair<int, int>> concat;
    if (!ReadUdh(body, &concat)) return status::kInvalidEsmClass;
    if (concat && BadPart(concat->first, concat->second)) return status::kInvalidEsmClass;
  }
  return 0;
}

std::string_view ClientSubmitFaultText(uint32_t s) {
  // Gives each status above a log line; any other code gets the generic text.
  switch (s) {
    case status::kInvalidMessageLength:
      return "sm_length runs past the end of the PDU";
    case status::kInvalidCommandLength:
      return "PDU ends inside the mandatory fields";
    case status::kInvalidSourceAddress:
      return "source_addr without its terminating NUL";
    case status::kInvalidDestAddress:
      return "destination_addr empty, too long or without its terminating NUL";
    case status::kInvalidServiceType:
      return "service_type without its terminating NUL";
    case status::kInvalidEsmClass:
      return "user data header does not fit the message or numbers a part that cannot exist";
    case status::kInvalidScheduleTime:
      return "schedule_delivery_time without its terminating NUL";
    case status::kInvalidValidityPeriod:
      return "validity_period without its terminating NUL";
    case status::kInvalidTlvLength:
      return "optional parameter length runs past the end of the PDU";
    case status::kInvalidTlvValue:
      return "sar_ parameters number a part that cannot exist";
    case status::kInvalidMessageId:
      return "message_id empty, too long or without its terminating NUL";
    case status::kInvalidNumberOfDests:
      return "number_of_dests is 0 or more than 254";
    case status::kInvalidListName:
      return "dl_name empty or too long";
    case status::kInvalidDestFlag:
      return "dest_flag is neither 1 nor 2";
  }
  return "invalid submission";
}

}  // namespace kel::smpp
