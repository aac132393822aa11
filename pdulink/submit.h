// SMPPSubmitMessage: one outbound message as submit_sm (or data_sm for a
// WAP datagram), sent on a bound link; waits for the response and records
// the SMSC's message id for receipt matching (SMSCMessageIdAdd) when a
// receipt was requested.
//
// Results: the response's command_status (0 accepted); -2 when the link was
// already dead or the send was short; -3 when no response came within
// CommandTimeout or the link failed while waiting. A message whose PDU
// cannot be built (a body too long for any TLV) is refused with
// ESME_RINVMSGLEN without anything being sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "charset/message_content.h"
#include "pdulink/pdulink.h"

namespace kel::smpp {

// Characters of the SMSC's message_id copied into the caller's buffer (the
// standard's maximum): a peer cannot write past a buffer of 66 octets.
inline constexpr size_t kMaxMessageIdOut = 65;
inline constexpr uint32_t kStatusInvalidMessageLength = 0x01;

struct SubmitCall {
  int socket = -1;
  SMPPTlsSession tls = nullptr;
  std::string_view section;
  std::string_view sender;
  std::string_view recipient;
  ContentView content;   // its data is the caller's `data` buffer
  char* data = nullptr;  // NUL-terminated; a hex body may get its last octet rewritten
  SMPPMessageFlags flags = 0;
  char* message_id = nullptr;     // in: receipted id; out: the SMSC's id or ""
  std::string_view receipted_id;  // the receipted id when message_id is null
  std::string_view gateway_id;
  std::string_view extra_parms;
};

int32_t SubmitMessage(const SubmitCall& call);

struct BuiltSubmit;

// The steps both submit calls share (the async one in submit_async.h): the
// link check, the sequence number, the settings (INI values cut at
// max_setting_chars), a drain of what has arrived, and the PDU. 0 with
// *built filled; otherwise the call's result (-2 dead link, ESME_RINVMSGLEN
// when no PDU can be built), logged under `routine`.
int32_t PrepareSubmit(const SubmitCall& call, std::string_view routine, size_t max_setting_chars,
                      BuiltSubmit* built);

}  // namespace kel::smpp
