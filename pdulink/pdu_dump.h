// A one-line, field-by-field description of a PDU for the debug log and for
// test failure messages, read from the same declarations as the codec:
//
//   submit_sm status=0x00000000 seq=7 service_type="" source_addr_ton=1 ...
//   sm_length=5 short_message=48656C6C6F sar_msg_ref_num(020C)=12 ...
//
// Text fields are quoted with non-printable octets as \xNN; octet fields and
// TLVs without a declared meaning are shown in hex. A bind's password is
// never shown: a non-empty one reads "****".
#pragma once

#include <string>
#include <string_view>

#include "pdulink/pdu.h"

namespace kel::smpp {

std::string DescribePdu(const Pdu& pdu);
// Decodes the octets and describes them; a decoding problem is appended as
// " [<problem>]".
std::string DescribePduBytes(std::string_view bytes);

// A copy of a PDU's octets with a bind's password replaced by '*' octet for
// octet (to the end when its terminating NUL is missing), so that a dump of
// the copy keeps the PDU's layout and shows no secret. Other PDUs are copied
// unchanged.
std::string MaskSecrets(std::string_view bytes);

}  // namespace kel::smpp
