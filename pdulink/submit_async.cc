// The entry is linked before the PDU goes out: with the companion thread of
// the windowed cycle reading the link, the response can be read before the
// sending thread returns from the send, and it must find its entry.
#include "pdulink/submit_async.h"

#include <atomic>

#include "pdulink/async_queue.h"
#include "pdulink/errors.h"
#include "pdulink/link_io.h"
#include "pdulink/session_log.h"
#include "pdulink/settings.h"
#include "pdulink/submit_builder.h"
#include "platform/clock.h"

namespace kel::smpp {

namespace {

constexpr std::string_view kRoutine = "SMPPSubmitMessageAsync";

}  // namespace

int32_t SubmitMessageAsync(const SubmitCall& c, SMPPAsyncSubmitEntry* entry) {
  if (entry == nullptr) {
    SessionLog(c.socket, kRoutine, "no submit record given, nothing sent");
    return kResultSendFailed;
  }
  SubmitCall call = c;
  call.message_id = nullptr;
  BuiltSubmit built;
  int32_t prepared = PrepareSubmit(call, kRoutine, kMaxAsyncSettingText, &built);
  if (prepared != 0) return prepared;

  entry->socket = c.socket;
  entry->sequence_number = built.sequence_number;
  entry->receipt_requested = built.registered_delivery;
  entry->submit_time = static_cast<uint32_t>(kel::UnixNow());
  entry->result = 0;
  // A record left at zero would expire a second after the send and have a
  // message the SMSC accepted sent again: zero means the section's timeout.
  if (entry->timeout == 0) entry->timeout = built.command_timeout;
  std::atomic_ref<int32_t>(entry->completed).store(0, std::memory_order_relaxed);
  LinkAsyncSubmit(entry);

  if (SendPdu(c.socket, c.tls, built.bytes) < built.bytes.size()) {
    SessionLog(c.socket, kRoutine, "Error sending data during SMPPSubmitMessage");
    // Already answered and completed (the send counted short after the PDU
    // had gone out): the entry has its real result.
    if (!UnlinkAsyncSubmit(entry)) return 0;
    entry->result = kResultSendFailed;
    std::atomic_ref<int32_t>(entry->completed).store(1, std::memory_order_release);
    return kResultSendFailed;
  }
  return 0;
}

}  // namespace kel::smpp
