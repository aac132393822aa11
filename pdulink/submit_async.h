// SMPPSubmitMessageAsync: the PDU of SMPPSubmitMessage, sent without waiting
// for the response. The service's record is linked into the socket's queue
// (async_queue.h) and completed later by whichever call reads the response,
// or by the expiry check of SMPPYield.
//
// Results: 0 sent and queued; -2 when the link was already dead (the entry
// is untouched) or the send was short (the entry is completed at once with
// result -2, without signalling its event); ESME_RINVMSGLEN when no PDU can
// be built (the entry is untouched, nothing sent). Settings are read cut at
// kMaxAsyncSettingText characters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdulink/pdulink.h"
#include "pdulink/submit.h"

namespace kel::smpp {

inline constexpr size_t kMaxAsyncSettingText = 499;

// call.message_id is not used; call.receipted_id carries the receipted id.
int32_t SubmitMessageAsync(const SubmitCall& call, SMPPAsyncSubmitEntry* entry);

}  // namespace kel::smpp
