// CheckClientSubmit: whether a submit_sm, data_sm or submit_multi from one
// of the gateway's own SMPP clients can be delivered at all, or a query_sm,
// cancel_sm or replace_sm can be looked at, before anything is decoded,
// written or charged. A PDU that fails gets the command_status naming its
// first fault; the session answers with it and the message is dropped.
//
//   ESME_RINVDSTADR      destination_addr empty, longer than the command
//                        allows (20 characters, data_sm 64), or without its
//                        terminating NUL
//   ESME_RINVSRCADR      source_addr without its terminating NUL
//   ESME_RINVSERTYP, ESME_RINVSCHED, ESME_RINVEXPIRY
//                        the other text fields without their NUL
//   ESME_RINVCMDLEN      the body ends inside a one-octet field
//   ESME_RINVMSGLEN      sm_length larger than the octets that follow
//   ESME_RINVTLVLEN      a TLV whose length runs past the end of the PDU
//   ESME_RINVESMCLASS    a user data header (esm_class 0x40) longer than
//                        the message, or a concatenation element numbering
//                        a part 0, a count 0 or a part beyond the count
//   ESME_RINVOPTPARAMVAL sar_total_segments / sar_segment_seqnum of 0 or a
//                        part beyond the count
//   submit_multi:        ESME_RINVNUMDESTS for 0 or more than 254
//                        destinations, ESME_RINVDESTFLAG for a dest_flag
//                        other than 1 or 2, ESME_RINVDSTADR / ESME_RINVDLNAME
//                        for an empty or over-long address or list name
//   query_sm, cancel_sm, replace_sm:
//                        ESME_RINVMSGID for a message_id that is empty,
//                        longer than 64 characters or without its NUL; the
//                        other fields as above
//
// Pure function over untrusted octets; never reads outside `pdu`.
#pragma once

#include <cstdint>
#include <string_view>

#include "pdulink/status_codes.h"

namespace kel::smpp {

// 0 when the PDU (header included, as the framer delivers it) can be
// taken, else the command_status to answer with. Other commands pass.
uint32_t CheckClientSubmit(std::string_view pdu);

// A short text for the log line of a refusal.
std::string_view ClientSubmitFaultText(uint32_t status);

}  // namespace kel::smpp
