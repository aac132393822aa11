// The fixed PDUs of the library, ready to encode: binds and their answers,
// message-id responses and the header-only commands. Message PDUs
// (submit_sm, deliver_sm, data_sm) are filled field by field by the
// submission code, because their content depends on the connection settings.
#pragma once

#include <cstdint>
#include <string_view>

#include "pdulink/pdu.h"
#include "pdulink/status_codes.h"

namespace kel::smpp {

// system_id of the gateway when it answers binds as an SMSC.
inline constexpr std::string_view kServerSystemId = "KelSMS";
// sc_interface_version value announced when answering as SMPP 3.4.
inline constexpr uint8_t kInterfaceVersion34 = 0x34;

struct BindArgs {
  uint32_t command_id = cmd::kBindTransceiver;  // bind_receiver, _transmitter or _transceiver
  uint32_t sequence_number = 1;
  std::string_view system_id;
  std::string_view password;
  std::string_view system_type;
  uint8_t interface_version = kInterfaceVersion34;
  uint8_t addr_ton = 0;
  uint8_t addr_npi = 0;
  std::string_view address_range;
};

Pdu BindRequest(const BindArgs& args);
// bind_*_resp accepting the login: system_id "KelSMS", and with smpp34 the
// TLV sc_interface_version 0x34 (28 octets instead of 23).
Pdu BindAccept(uint32_t bind_command_id, uint32_t sequence_number, bool smpp34);
// bind_*_resp refusing the login: header only, ESME_RBINDFAIL.
Pdu BindReject(uint32_t bind_command_id, uint32_t sequence_number);
// submit_sm_resp, deliver_sm_resp or data_sm_resp to the given request,
// carrying message_id (empty for deliver_sm_resp and refusals).
Pdu MessageIdResponse(uint32_t request_command_id, uint32_t command_status,
                      uint32_t sequence_number, std::string_view message_id);
// enquire_link, unbind, their responses and generic_nack.
Pdu HeaderOnly(uint32_t command_id, uint32_t command_status, uint32_t sequence_number);

}  // namespace kel::smpp
