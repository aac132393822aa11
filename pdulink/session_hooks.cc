/*
 * Keeps each hook and callback in its own process-wide atomic slot, so a setter on one thread and
 * a getter on the reading thread never race on the pointer. The client, server and activity
 * setters use exchange and return what was installed before. The async, decoder and submit seams
 * and the four message callbacks are plain stores that return nothing. No slot is tied to another,
 * so a reader that loads two slots while a setter runs may see one old value and one new.
 */
#include "pdulink/session_hooks.h"

#include <atomic>

namespace kel::smpp {

namespace {

// Every slot starts null, which getters report as not installed.
std::atomic<SMPPReceiveMessageCallback> g_client_receive{nullptr};
std::atomic<SMPPServerReceiveMessageCallback> g_server_receive{nullptr};
std::atomic<SMPPServerActivityCallback> g_server_activity{nullptr};
std::atomic<CompleteAsyncSubmitFn> g_async_complete{nullptr};
std::atomic<ExpireAsyncSubmitsFn> g_async_expire{nullptr};
std::atomic<InboundDecoderFn> g_inbound_decoder{nullptr};
std::atomic<ServerSubmitFn> g_server_submit{nullptr};
std::atomic<SMPPServerMultiCallback> g_server_multi{nullptr};
std::atomic<SMPPServerMessageCallback> g_server_query{nullptr};
std::atomic<SMPPServerMessageCallback> g_server_cancel{nullptr};
std::atomic<SMPPServerMessageCallback> g_server_replace{nullptr};

}  // namespace

SMPPReceiveMessageCallback SetClientReceiveCallback(SMPPReceiveMessageCallback callback) {
  return g_client_receive.exchange(callback);
}
SMPPReceiveMessageCallback ClientReceiveCallback() { return g_client_receive.load(); }

SMPPServerReceiveMessageCallback SetServerReceiveCallback(
    SMPPServerReceiveMessageCallback callback) {
  return g_server_receive.exchange(callback);
}
SMPPServerReceiveMessageCallback ServerReceiveCallback() { return g_server_receive.load(); }

SMPPServerActivityCallback SetServerActivityCallback(SMPPServerActivityCallback callback) {
  return g_server_activity.exchange(callback);
}
SMPPServerActivityCallback ServerActivityCallback() { return g_server_activity.load(); }

// A null argument clears all four callbacks, because the value-initialised local stands in for the
// caller's struct.
void SetServerMessageCallbacks(const SMPPServerMessageCallbacks* callbacks) {
  SMPPServerMessageCallbacks none{};
  const SMPPServerMessageCallbacks& c = callbacks ? *callbacks : none;
  // The four stores are separate, so a concurrent ServerMessageCallbacks may return a mix of old
  // and new members.
  g_server_multi.store(c.submit_multi);
  g_server_query.store(c.query);
  g_server_cancel.store(c.cancel);
  g_server_replace.store(c.replace);
}
SMPPServerMessageCallbacks ServerMessageCallbacks() {
  return {g_server_multi.load(), g_server_query.load(), g_server_cancel.load(),
          g_server_replace.load()};
}

// Completer and expirer are stored one after the other; either may be null.
void SetAsyncSubmitHooks(CompleteAsyncSubmitFn complete, ExpireAsyncSubmitsFn expire) {
  g_async_complete.store(complete);
  g_async_expire.store(expire);
}
CompleteAsyncSubmitFn AsyncSubmitCompleter() { return g_async_complete.load(); }
ExpireAsyncSubmitsFn AsyncSubmitExpirer() { return g_async_expire.load(); }

void SetInboundDecoder(InboundDecoderFn decoder) { g_inbound_decoder.store(decoder); }
InboundDecoderFn InboundDecoder() { return g_inbound_decoder.load(); }

void SetServerSubmitHandler(ServerSubmitFn handler) { g_server_submit.store(handler); }
ServerSubmitFn ServerSubmitHandler() { return g_server_submit.load(); }

}  // namespace kel::smpp
