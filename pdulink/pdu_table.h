// Every SMPP PDU this library builds or reads, declared once as data.
//
// A PDU is the 16-octet header, the mandatory fields its command declares in
// kPduTable (in wire order), and for some commands a TLV area. The encoder,
// the decoder, the field dump and the tests all walk these declarations; no
// other place lists the fields of a PDU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kel::smpp {

inline constexpr size_t kHeaderLength = 16;
// Largest PDU taken from a peer: a message_payload of 65,535 octets (the
// most a TLV holds) with its TLV header, the header and mandatory fields of
// a deliver_sm or submit_sm, and room for further optional parameters.
inline constexpr uint32_t kMaxPduLength = 66 * 1024;
// A longer PDU up to this length is passed over (its octets read and
// dropped) and refused, keeping the link; a command_length beyond it cannot
// be a PDU, and the stream has lost its framing.
inline constexpr uint32_t kMaxSkippedPduLength = 1024 * 1024;
// sm_length is one octet, and 255 is reserved.
inline constexpr size_t kMaxShortMessage = 254;
inline constexpr uint32_t kResponseBit = 0x80000000u;

namespace cmd {
inline constexpr uint32_t kGenericNack = 0x80000000u;
inline constexpr uint32_t kBindReceiver = 0x00000001u;
inline constexpr uint32_t kBindReceiverResp = 0x80000001u;
inline constexpr uint32_t kBindTransmitter = 0x00000002u;
inline constexpr uint32_t kBindTransmitterResp = 0x80000002u;
inline constexpr uint32_t kQuerySm = 0x00000003u;
inline constexpr uint32_t kQuerySmResp = 0x80000003u;
inline constexpr uint32_t kSubmitSm = 0x00000004u;
inline constexpr uint32_t kSubmitSmResp = 0x80000004u;
inline constexpr uint32_t kDeliverSm = 0x00000005u;
inline constexpr uint32_t kDeliverSmResp = 0x80000005u;
inline constexpr uint32_t kUnbind = 0x00000006u;
inline constexpr uint32_t kUnbindResp = 0x80000006u;
inline constexpr uint32_t kReplaceSm = 0x00000007u;
inline constexpr uint32_t kReplaceSmResp = 0x80000007u;
inline constexpr uint32_t kCancelSm = 0x00000008u;
inline constexpr uint32_t kCancelSmResp = 0x80000008u;
inline constexpr uint32_t kBindTransceiver = 0x00000009u;
inline constexpr uint32_t kBindTransceiverResp = 0x80000009u;
inline constexpr uint32_t kEnquireLink = 0x00000015u;
inline constexpr uint32_t kEnquireLinkResp = 0x80000015u;
inline constexpr uint32_t kSubmitMulti = 0x00000021u;
inline constexpr uint32_t kSubmitMultiResp = 0x80000021u;
inline constexpr uint32_t kDataSm = 0x00000103u;
inline constexpr uint32_t kDataSmResp = 0x80000103u;
}  // namespace cmd

constexpr bool IsResponse(uint32_t command_id) { return (command_id & kResponseBit) != 0; }
// The answer to a request: data_sm_resp for data_sm, bind_*_resp for bind_*...
constexpr uint32_t ResponseIdFor(uint32_t request_id) { return request_id | kResponseBit; }
constexpr bool IsBind(uint32_t command_id) {
  return command_id == cmd::kBindReceiver || command_id == cmd::kBindTransmitter ||
         command_id == cmd::kBindTransceiver;
}

// Mandatory fields, by their names in the SMPP standard.
enum class Field : uint8_t {
  kSystemId,
  kPassword,
  kSystemType,
  kInterfaceVersion,
  kAddrTon,
  kAddrNpi,
  kAddressRange,
  kServiceType,
  kSourceAddrTon,
  kSourceAddrNpi,
  kSourceAddr,
  kDestAddrTon,
  kDestAddrNpi,
  kDestinationAddr,
  kEsmClass,
  kProtocolId,
  kPriorityFlag,
  kScheduleDeliveryTime,
  kValidityPeriod,
  kRegisteredDelivery,
  kReplaceIfPresentFlag,
  kDataCoding,
  kSmDefaultMsgId,
  kShortMessage,  // sm_length octet followed by that many octets
  kMessageId,
  kDestAddresses,  // number_of_dests and the dest_address entries of submit_multi
  kUnsuccessSmes,  // no_unsuccess and the unsuccess_sme entries of submit_multi_resp
  kFinalDate,
  kMessageState,
  kErrorCode,
  kCount,
};
inline constexpr size_t kFieldCount = static_cast<size_t>(Field::kCount);

enum class FieldKind : uint8_t {
  kCString,         // octets up to and including a NUL
  kInt8,            // one octet
  kLengthPrefixed,  // a one-octet length, then that many octets
  // A one-octet count, then that many entries (dest_list.h reads and writes
  // them); the value is the whole area, count octet included.
  kDestList,       // dest_flag 1: ton, npi, address; dest_flag 2: dl_name
  kUnsuccessList,  // ton, npi, address, four-octet error_status_code
};

struct FieldSpec {
  Field id;
  std::string_view name;
  FieldKind kind;
};

// Indexed by Field.
inline constexpr FieldSpec kFieldSpecs[kFieldCount] = {
    {Field::kSystemId, "system_id", FieldKind::kCString},
    {Field::kPassword, "password", FieldKind::kCString},
    {Field::kSystemType, "system_type", FieldKind::kCString},
    {Field::kInterfaceVersion, "interface_version", FieldKind::kInt8},
    {Field::kAddrTon, "addr_ton", FieldKind::kInt8},
    {Field::kAddrNpi, "addr_npi", FieldKind::kInt8},
    {Field::kAddressRange, "address_range", FieldKind::kCString},
    {Field::kServiceType, "service_type", FieldKind::kCString},
    {Field::kSourceAddrTon, "source_addr_ton", FieldKind::kInt8},
    {Field::kSourceAddrNpi, "source_addr_npi", FieldKind::kInt8},
    {Field::kSourceAddr, "source_addr", FieldKind::kCString},
    {Field::kDestAddrTon, "dest_addr_ton", FieldKind::kInt8},
    {Field::kDestAddrNpi, "dest_addr_npi", FieldKind::kInt8},
    {Field::kDestinationAddr, "destination_addr", FieldKind::kCString},
    {Field::kEsmClass, "esm_class", FieldKind::kInt8},
    {Field::kProtocolId, "protocol_id", FieldKind::kInt8},
    {Field::kPriorityFlag, "priority_flag", FieldKind::kInt8},
    {Field::kScheduleDeliveryTime, "schedule_delivery_time", FieldKind::kCString},
    {Field::kValidityPeriod, "validity_period", FieldKind::kCString},
    {Field::kRegisteredDelivery, "registered_delivery", FieldKind::kInt8},
    {Field::kReplaceIfPresentFlag, "replace_if_present_flag", FieldKind::kInt8},
    {Field::kDataCoding, "data_coding", FieldKind::kInt8},
    {Field::kSmDefaultMsgId, "sm_default_msg_id", FieldKind::kInt8},
    {Field::kShortMessage, "short_message", FieldKind::kLengthPrefixed},
    {Field::kMessageId, "message_id", FieldKind::kCString},
    {Field::kDestAddresses, "number_of_dests", FieldKind::kDestList},
    {Field::kUnsuccessSmes, "no_unsuccess", FieldKind::kUnsuccessList},
    {Field::kFinalDate, "final_date", FieldKind::kCString},
    {Field::kMessageState, "message_state", FieldKind::kInt8},
    {Field::kErrorCode, "error_code", FieldKind::kInt8},
};

constexpr const FieldSpec& SpecOf(Field f) { return kFieldSpecs[static_cast<size_t>(f)]; }

inline constexpr Field kBindFields[] = {
    Field::kSystemId, Field::kPassword, Field::kSystemType,   Field::kInterfaceVersion,
    Field::kAddrTon,  Field::kAddrNpi,  Field::kAddressRange,
};
inline constexpr Field kBindRespFields[] = {Field::kSystemId};
// submit_sm and deliver_sm share one layout.
inline constexpr Field kShortMessageFields[] = {
    Field::kServiceType,          Field::kSourceAddrTon,
    Field::kSourceAddrNpi,        Field::kSourceAddr,
    Field::kDestAddrTon,          Field::kDestAddrNpi,
    Field::kDestinationAddr,      Field::kEsmClass,
    Field::kProtocolId,           Field::kPriorityFlag,
    Field::kScheduleDeliveryTime, Field::kValidityPeriod,
    Field::kRegisteredDelivery,   Field::kReplaceIfPresentFlag,
    Field::kDataCoding,           Field::kSmDefaultMsgId,
    Field::kShortMessage,
};
inline constexpr Field kDataSmFields[] = {
    Field::kServiceType,        Field::kSourceAddrTon, Field::kSourceAddrNpi,   Field::kSourceAddr,
    Field::kDestAddrTon,        Field::kDestAddrNpi,   Field::kDestinationAddr, Field::kEsmClass,
    Field::kRegisteredDelivery, Field::kDataCoding,
};
inline constexpr Field kMessageIdFields[] = {Field::kMessageId};
inline constexpr Field kSubmitMultiFields[] = {
    Field::kServiceType,    Field::kSourceAddrTon,      Field::kSourceAddrNpi,
    Field::kSourceAddr,     Field::kDestAddresses,      Field::kEsmClass,
    Field::kProtocolId,     Field::kPriorityFlag,       Field::kScheduleDeliveryTime,
    Field::kValidityPeriod, Field::kRegisteredDelivery, Field::kReplaceIfPresentFlag,
    Field::kDataCoding,     Field::kSmDefaultMsgId,     Field::kShortMessage,
};
inline constexpr Field kSubmitMultiRespFields[] = {Field::kMessageId, Field::kUnsuccessSmes};
inline constexpr Field kQuerySmFields[] = {Field::kMessageId, Field::kSourceAddrTon,
                                           Field::kSourceAddrNpi, Field::kSourceAddr};
inline constexpr Field kQuerySmRespFields[] = {Field::kMessageId, Field::kFinalDate,
                                               Field::kMessageState, Field::kErrorCode};
inline constexpr Field kCancelSmFields[] = {
    Field::kServiceType, Field::kMessageId,   Field::kSourceAddrTon, Field::kSourceAddrNpi,
    Field::kSourceAddr,  Field::kDestAddrTon, Field::kDestAddrNpi,   Field::kDestinationAddr,
};
inline constexpr Field kReplaceSmFields[] = {
    Field::kMessageId,          Field::kSourceAddrTon,        Field::kSourceAddrNpi,
    Field::kSourceAddr,         Field::kScheduleDeliveryTime, Field::kValidityPeriod,
    Field::kRegisteredDelivery, Field::kSmDefaultMsgId,       Field::kShortMessage,
};

struct PduSpec {
  uint32_t command_id;
  std::string_view name;
  std::span<const Field> fields;
  bool has_tlvs;  // a TLV area may follow the mandatory fields
};

inline constexpr PduSpec kPduTable[] = {
    {cmd::kBindReceiver, "bind_receiver", kBindFields, false},
    {cmd::kBindTransmitter, "bind_transmitter", kBindFields, false},
    {cmd::kBindTransceiver, "bind_transceiver", kBindFields, false},
    {cmd::kBindReceiverResp, "bind_receiver_resp", kBindRespFields, true},
    {cmd::kBindTransmitterResp, "bind_transmitter_resp", kBindRespFields, true},
    {cmd::kBindTransceiverResp, "bind_transceiver_resp", kBindRespFields, true},
    {cmd::kSubmitSm, "submit_sm", kShortMessageFields, true},
    {cmd::kSubmitSmResp, "submit_sm_resp", kMessageIdFields, false},
    {cmd::kDeliverSm, "deliver_sm", kShortMessageFields, true},
    {cmd::kDeliverSmResp, "deliver_sm_resp", kMessageIdFields, false},
    {cmd::kDataSm, "data_sm", kDataSmFields, true},
    {cmd::kDataSmResp, "data_sm_resp", kMessageIdFields, true},
    {cmd::kUnbind, "unbind", {}, false},
    {cmd::kUnbindResp, "unbind_resp", {}, false},
    {cmd::kEnquireLink, "enquire_link", {}, false},
    {cmd::kEnquireLinkResp, "enquire_link_resp", {}, false},
    {cmd::kGenericNack, "generic_nack", {}, false},
    {cmd::kSubmitMulti, "submit_multi", kSubmitMultiFields, true},
    {cmd::kSubmitMultiResp, "submit_multi_resp", kSubmitMultiRespFields, false},
    {cmd::kQuerySm, "query_sm", kQuerySmFields, false},
    {cmd::kQuerySmResp, "query_sm_resp", kQuerySmRespFields, false},
    {cmd::kCancelSm, "cancel_sm", kCancelSmFields, false},
    {cmd::kCancelSmResp, "cancel_sm_resp", {}, false},
    {cmd::kReplaceSm, "replace_sm", kReplaceSmFields, false},
    {cmd::kReplaceSmResp, "replace_sm_resp", {}, false},
};

// The declaration of a command, or nullptr for one this library does not know.
constexpr const PduSpec* FindPduSpec(uint32_t command_id) {
  for (const PduSpec& spec : kPduTable)
    if (spec.command_id == command_id) return &spec;
  return nullptr;
}

// "submit_sm", or "unknown" for an undeclared command.
constexpr std::string_view CommandName(uint32_t command_id) {
  const PduSpec* spec = FindPduSpec(command_id);
  return spec ? spec->name : std::string_view("unknown");
}

}  // namespace kel::smpp
