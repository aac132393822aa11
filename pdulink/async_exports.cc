// The C entry points of the windowed submit: thin shells over submit_async.h
// that catch everything, so no exception reaches the caller. Loading the
// library plugs the async queues into the PDU reader.
#include "pdulink/async_queue.h"
#include "pdulink/errors.h"
#include "pdulink/export_args.h"
#include "pdulink/pdulink.h"
#include "pdulink/submit_async.h"

namespace {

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
    kel::smpp::SubmitCall call = kel::smpp::MakeSubmitCall(
        socket, tls, section, sender, recipient, pid, dcs, udh, data, msgFlags, binary, extraParms);
    call.receipted_id = kel::smpp::Text(receipted_message_id);
    return kel::smpp::SubmitMessageAsync(call, entry);
  } catch (...) {
    return kel::smpp::kResultSendFailed;
  }
}

PDULINK_API int32_t SMPPReceiveFromAsyncQ(const char* /*section*/) { return 0; }

}  // extern "C"
