// The unlisted-code text goes to a thread-local buffer, so two threads that
// format different codes at once never see each other's text.
#include "pdulink/errors.h"

#include <algorithm>
#include <cstdio>

namespace kel::smpp {

namespace {

// Negative codes are the library's own results; the rest are SMPP command_status values. The
// entries must stay in ascending code order, because ErrorText searches them by binary search.
constexpr ErrorTextEntry kErrorTexts[] = {
    {-3, "ERROR: Timeout waiting for response from server or lost connection"},
    {-2, "ERROR: TCP/IP Error sending data to server"},
    {-1, "ERROR: Unable to connect to server"},
    {0x00, "Ok"},
    {0x01, "ERROR: Message Length is invalid - ESME_RINVMSGLEN (0x01)"},
    {0x02, "ERROR: Command Length is invalid - ESME_RINVCMDLEN (0x02)"},
    {0x03, "ERROR: Invalid Command ID - ESME_RINVCMDID (0x03)"},
    {0x04, "ERROR: Incorrect BIND Status for given command - ESME_RINVBNDSTS (0x04)"},
    {0x05, "ERROR: ESME Already in Bound State - ESME_RALYBND (0x05)"},
    {0x06, "ERROR: Invalid Priority Flag - ESME_RINVPRTFLG (0x06)"},
    {0x07, "ERROR: Invalid Registered Delivery Flag - ESME_RINVREGDLVFLG (0x07)"},
    {0x08, "ERROR: System Error - ESME_RSYSERR (0x08)"},
    {0x0A, "ERROR: Invalid Source Address - ESME_RINVSRCADR (0x0A)"},
    {0x0B, "ERROR: Invalid Dest Addr - ESME_RINVDSTADR (0x0B)"},
    {0x0C, "ERROR: Message ID is invalid - ESME_RINVMSGID (0x0C)"},
    {0x0D, "ERROR: Bind Failed - ESME_RBINDFAIL (0x0D)"},
    {0x0E, "ERROR: Invalid Password - ESME_RINVPASWD (0x0E)"},
    {0x0F, "ERROR: Invalid username/system id - ESME_RINVSYSID (0x0F)"},
    {0x11, "ERROR: Cancel SM Failed - ESME_RCANCELFAIL (0x11)"},
    {0x12, "ERROR: Reserved 0x12"},
    {0x13, "ERROR: Replace SM Failed - ESME_RREPLACEFAIL (0x13)"},
    {0x14, "ERROR: Message Queue Full - ESME_RMSGQFUL (0x14)"},
    {0x15, "ERROR: Invalid Service Type - ESME_RINVSERTYP (0x15)"},
    {0x33, "ERROR: Invalid number of destinations - ESME_RINVNUMDESTS (0x33)"},
    {0x34, "ERROR: Invalid Distribution List name - ESME_RINVDLNAME (0x34)"},
    {0x40, "ERROR: Destination flag is invalid (submit_multi) - ESME_RINVDESTFLAG (0x40)"},
    {0x42, "ERROR: Invalid 'submit with replace' request - ESME_RINVSUBREP (0x42)"},
    {0x43, "ERROR: Invalid esm_class field data - ESME_RINVESMCLASS (0x43)"},
    {0x44, "ERROR: Cannot Submit to Distribution List - ESME_RCNTSUBDL (0x44)"},
    {0x45, "ERROR: submit_sm or submit_multi failed - ESME_RSUBMITFAIL (0x45)"},
    {0x48, "ERROR: Invalid Source address TON - ESME_RINVSRCTON (0x48)"},
    {0x49, "ERROR: Invalid Source address NPI - ESME_RINVSRCNPI (0x49)"},
    {0x50, "ERROR: Invalid Destination address TON - ESME_RINVDSTTON (0x50)"},
    {0x51, "ERROR: Invalid Destination address NPI - ESME_RINVDSTNPI (0x51)"},
    {0x53, "ERROR: Invalid system_type field - ESME_RINVSYSTYP (0x53)"},
    {0x54, "ERROR: Invalid replace_if_present flag - ESME_RINVREPFLAG (0x54)"},
    {0x55, "ERROR: Invalid number of messages - ESME_RINVNUMMSGS (0x55)"},
    {0x58,
     "ERROR: Throttling error (ESME has exceeded allowed message limits) - ESME_RTHROTTLED "
     "(0x58)"},
    {0x61, "ERROR: Invalid Scheduled Delivery Time - ESME_RINVSCHED (0x61)"},
    {0x62, "ERROR: Invalid message validity period (Expiry time) - ESME_RINVEXPIRY (0x62)"},
    {0x63, "ERROR: Predefined Message Invalid or Not Found - ESME_RINVDFTMSGID (0x63)"},
    {0x64, "ERROR: ESME Receiver Temporary App Error Code - ESME_RX_T_APPN (0x64)"},
    {0x65, "ERROR: ESME Receiver Permanent App Error Code - ESME_RX_P_APPN (0x65)"},
    {0x66, "ERROR: ESME Receiver Reject Message Error Code - ESME_RX_R_APPN (0x66)"},
    {0x67, "ERROR: query_sm request failed - ESME_RQUERYFAIL (0x67)"},
    {0xC0, "ERROR: Error in the optional part of the PDU Body. - ESME_RINVOPTPARSTREAM (0xC0)"},
    {0xC1, "ERROR: Optional Parameter not allowed - ESME_ROPTPARNOTALLWD (0xC1)"},
    {0xC2, "ERROR: Invalid Parameter Length - ESME_RINVPARLEN (0xC2)"},
    {0xC3, "ERROR: Expected Optional Parameter missing - ESME_RMISSINGOPTPARAM (0xC3)"},
    {0xC4, "ERROR: Invalid Optional Parameter Value - ESME_RINVOPTPARAMVAL (0xC4)"},
    {0xFE, "ERROR: Delivery Failure (used for data_sm_resp) - ESME_RDELIVERYFAILURE (0xFE)"},
};

// An entry added out of order fails the build here instead of making lookups miss.
static_assert(std::is_sorted(std::begin(kErrorTexts), std::end(kErrorTexts),
                             [](const ErrorTextEntry& a, const ErrorTextEntry& b) {
                               return a.code < b.code;
                             }),
              "ErrorText looks codes up by binary search");

}  // namespace

// The span covers static storage, so it stays valid for the whole program.
std::span<const ErrorTextEntry> ErrorTextTable() { return kErrorTexts; }

const char* ErrorText(int32_t code) {
  const auto* end = std::end(kErrorTexts);
  // lower_bound returns the first entry whose code is not below `code`. For 0x09, which is not
  // listed, it lands on 0x0A, the equality check fails, and the unknown text is used.
  const auto* it = std::lower_bound(std::begin(kErrorTexts), end, code,
                                    [](const ErrorTextEntry& e, int32_t c) { return e.code < c; });
  if (it != end && it->code == code) return it->text;
  // "Unknown Error 0x" plus eight hex digits is 24 characters, and the NUL makes 25, within 32.
  // Each thread has its own buffer, so one thread's call never overwrites text another thread
  // holds.
  thread_local char unknown[32];
  // A negative unlisted code prints as its 32-bit pattern, so -4 gives "Unknown Error 0xFFFFFFFC".
  std::snprintf(unknown, sizeof unknown, "Unknown Error 0x%08X", static_cast<uint32_t>(code));
  return unknown;
}

}  // namespace kel::smpp
