#include "pdulink/builders.h"

namespace kel::smpp {

Pdu BindRequest(const BindArgs& args) {
  Pdu pdu(args.command_id, 0, args.sequence_number);
  pdu.SetText(Field::kSystemId, args.system_id)
      .SetText(Field::kPassword, args.password)
      .SetText(Field::kSystemType, args.system_type)
      .SetInt(Field::kInterfaceVersion, args.interface_version)
      .SetInt(Field::kAddrTon, args.addr_ton)
      .SetInt(Field::kAddrNpi, args.addr_npi)
      .SetText(Field::kAddressRange, args.address_range);
  return pdu;
}

Pdu BindAccept(uint32_t bind_command_id, uint32_t sequence_number, bool smpp34) {
  Pdu pdu(ResponseIdFor(bind_command_id), status::kOk, sequence_number);
  pdu.SetText(Field::kSystemId, kServerSystemId);
  if (smpp34) pdu.AddTlv(Tlv::Integer(tag::kScInterfaceVersion, kInterfaceVersion34, 1));
  return pdu;
}

Pdu BindReject(uint32_t bind_command_id, uint32_t sequence_number) {
  Pdu pdu(ResponseIdFor(bind_command_id), status::kBindFailed, sequence_number);
  pdu.no_body = true;
  return pdu;
}

Pdu MessageIdResponse(uint32_t request_command_id, uint32_t command_status,
                      uint32_t sequence_number, std::string_view message_id) {
  Pdu pdu(ResponseIdFor(request_command_id), command_status, sequence_number);
  pdu.SetText(Field::kMessageId, message_id);
  return pdu;
}

Pdu HeaderOnly(uint32_t command_id, uint32_t command_status, uint32_t sequence_number) {
  return Pdu(command_id, command_status, sequence_number);
}

}  // namespace kel::smpp
