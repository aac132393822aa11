// The C entry points of the windowed submit: thin shells over submit_async.h
// that catch everything, so no exception reaches the caller. Loading the
// library plugs the async queues into the PDU reader.
#include "pdulink/async_queue.h"
#include "pdulink/errors.h"
#include "pdulink/pdulink.h"
#include "pdulink/submit_async.h"

namespace {

std::string_view Text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// Runs when the library is loaded, before any entry point is called.
[[maybe_unused]] const bool kHooksInstalled = [] {
  kel::smpp::InstallAsyncSubmitHooks();
  return true;
}();

}  // namespace

extern "C" {

PDULINK_API int32_t SMPPSubmitMessageAsync(
    SMPPSocket socket, SMPPTlsSession tls, const char* section, void* /*reserved*/,
    const char* sender, const char* recipient, int32_t pid, int32_t dcs, const char* udh,
    char* data, SMPPMessageFlags msgFlags, int32_t binary, const char* receipted_message_id,
    const char* /*gateway_id*/, const char* extraParms, struct SMPPAsyncSubmitEntry* entry) {
  try {
    kel::smpp::SubmitCall call;
    call.socket = socket;
    call.tls = tls;
    call.section = Text(section);
    call.sender = Text(sender);
    call.recipient = Text(recipient);
    call.pid = pid;
    call.dcs = dcs;
    call.udh_hex = Text(udh);
    call.data = data;
    call.flags = msgFlags;
    call.binary = binary != 0;
    call.receipted_id = Text(receipted_message_id);
    call.extra_parms = Text(extraParms);
    return kel::smpp::SubmitMessageAsync(call, entry);
  } catch (...) {
    return kel::smpp::kResultSendFailed;
  }
}

PDULINK_API int32_t SMPPReceiveFromAsyncQ(const char* /*section*/) { return 0; }

}  // extern "C"
