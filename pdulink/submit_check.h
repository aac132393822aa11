// CheckClientSubmit: whether a submit_sm or data_sm from one of the gateway's
// own SMPP clients can be delivered at all, before anything is decoded,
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
//
// Pure function over untrusted octets; never reads outside `pdu`.
#pragma once

#include <cstdint>
#include <string_view>

namespace kel::smpp {

namespace status {
inline constexpr uint32_t kInvalidMessageLength = 0x01;   // ESME_RINVMSGLEN
inline constexpr uint32_t kInvalidCommandLength = 0x02;   // ESME_RINVCMDLEN
inline constexpr uint32_t kInvalidSourceAddress = 0x0A;   // ESME_RINVSRCADR
inline constexpr uint32_t kInvalidDestAddress = 0x0B;     // ESME_RINVDSTADR
inline constexpr uint32_t kInvalidServiceType = 0x15;     // ESME_RINVSERTYP
inline constexpr uint32_t kInvalidEsmClass = 0x43;        // ESME_RINVESMCLASS
inline constexpr uint32_t kInvalidScheduleTime = 0x61;    // ESME_RINVSCHED
inline constexpr uint32_t kInvalidValidityPeriod = 0x62;  // ESME_RINVEXPIRY
inline constexpr uint32_t kInvalidTlvLength = 0xC2;       // ESME_RINVTLVLEN
inline constexpr uint32_t kInvalidTlvValue = 0xC4;        // ESME_RINVOPTPARAMVAL
}  // namespace status

// 0 when the PDU (header included, as the framer delivers it) can be
// taken, else the command_status to answer with. Commands other than
// submit_sm and data_sm pass.
uint32_t CheckClientSubmit(std::string_view pdu);

// A short text for the log line of a refusal.
std::string_view ClientSubmitFaultText(uint32_t status);

}  // namespace kel::smpp
