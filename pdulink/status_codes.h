// The SMPP command_status values the library sends, in one list: the
// answers to binds and unknown commands, and the refusals of malformed
// submissions.
#pragma once

#include <cstdint>

namespace kel::smpp::status {

inline constexpr uint32_t kOk = 0x00;
inline constexpr uint32_t kInvalidMessageLength = 0x01;   // ESME_RINVMSGLEN
inline constexpr uint32_t kInvalidCommandLength = 0x02;   // ESME_RINVCMDLEN
inline constexpr uint32_t kInvalidCommandId = 0x03;       // ESME_RINVCMDID
inline constexpr uint32_t kIncorrectBindStatus = 0x04;    // ESME_RINVBNDSTS
inline constexpr uint32_t kSystemError = 0x08;            // ESME_RSYSERR
inline constexpr uint32_t kInvalidSourceAddress = 0x0A;   // ESME_RINVSRCADR
inline constexpr uint32_t kInvalidDestAddress = 0x0B;     // ESME_RINVDSTADR
inline constexpr uint32_t kInvalidMessageId = 0x0C;       // ESME_RINVMSGID
inline constexpr uint32_t kBindFailed = 0x0D;             // ESME_RBINDFAIL
inline constexpr uint32_t kCancelFailed = 0x11;           // ESME_RCANCELFAIL
inline constexpr uint32_t kReplaceFailed = 0x13;          // ESME_RREPLACEFAIL
inline constexpr uint32_t kInvalidServiceType = 0x15;     // ESME_RINVSERTYP
inline constexpr uint32_t kInvalidNumberOfDests = 0x33;   // ESME_RINVNUMDESTS
inline constexpr uint32_t kInvalidListName = 0x34;        // ESME_RINVDLNAME
inline constexpr uint32_t kInvalidDestFlag = 0x40;        // ESME_RINVDESTFLAG
inline constexpr uint32_t kInvalidEsmClass = 0x43;        // ESME_RINVESMCLASS
inline constexpr uint32_t kSubmitFailed = 0x45;           // ESME_RSUBMITFAIL
inline constexpr uint32_t kInvalidScheduleTime = 0x61;    // ESME_RINVSCHED
inline constexpr uint32_t kInvalidValidityPeriod = 0x62;  // ESME_RINVEXPIRY
inline constexpr uint32_t kTemporaryAppError = 0x64;      // ESME_RX_T_APPN: try again later
inline constexpr uint32_t kQueryFailed = 0x67;            // ESME_RQUERYFAIL
inline constexpr uint32_t kInvalidTlvLength = 0xC2;       // ESME_RINVTLVLEN
inline constexpr uint32_t kInvalidTlvValue = 0xC4;        // ESME_RINVOPTPARAMVAL

}  // namespace kel::smpp::status
