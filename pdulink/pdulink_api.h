// The binding table of libpdulink.so for programs that load it by name
// (relaysvc binds it at start-up, the benchmarks and tests bind it too): one
// typed slot per export of pdulink.h, listed once with its exact name and
// whether the library counts as bound without it (platform/dynlib.h).
#pragma once

#include <array>

#include "pdulink/pdulink.h"
#include "platform/dynlib.h"

namespace kel::smpp {

// Holds one function pointer per export of libpdulink.so, each starting null and filled only by
// binding. Entries() is the list a binder works from: it pairs every slot with its export name,
// with the required slots first and the four optional ones last. A caller may use a required slot
// once binding has succeeded, but must still test an optional slot for null before calling it.
struct PdulinkApi {
  // The bare file name the library is loaded by, shared by every program that binds this table.
  static constexpr const char* kFile = "libpdulink.so";

  // Taking decltype of the exported declaration makes each slot's type track pdulink.h, so a
  // changed signature there changes the slot and every call through it is checked at compile time.
  decltype(&::SMPPSetDebugMode) SMPPSetDebugMode = nullptr;
  decltype(&::SMPPBind) SMPPBind = nullptr;
  decltype(&::SMPPSubmitMessage) SMPPSubmitMessage = nullptr;
  decltype(&::SMPPUnbind) SMPPUnbind = nullptr;
  decltype(&::SMPPConnect) SMPPConnect = nullptr;
  decltype(&::SMPPErrorText) SMPPErrorText = nullptr;
  decltype(&::SMPPEnquireLink) SMPPEnquireLink = nullptr;
  decltype(&::SMPPSetReceiveMessageCallback) SMPPSetReceiveMessageCallback = nullptr;
  decltype(&::SMPPYield) SMPPYield = nullptr;
  decltype(&::SMPPServerYield) SMPPServerYield = nullptr;
  decltype(&::SMPPServerWaitForLogin) SMPPServerWaitForLogin = nullptr;
  decltype(&::SMPPServerAcceptLogin) SMPPServerAcceptLogin = nullptr;
  decltype(&::SMPPServerRejectLogin) SMPPServerRejectLogin = nullptr;
  decltype(&::SMPPServerSetReceiveMessageCallback) SMPPServerSetReceiveMessageCallback = nullptr;
  decltype(&::SMPPServerEnquireLink) SMPPServerEnquireLink = nullptr;
  decltype(&::SMPPServerSubmitMessage) SMPPServerSubmitMessage = nullptr;
  decltype(&::SMPPCheckLinkStatus) SMPPCheckLinkStatus = nullptr;
  decltype(&::SMPPReceiveFromAsyncQ) SMPPReceiveFromAsyncQ = nullptr;
  decltype(&::SMPPSubmitMessageAsync) SMPPSubmitMessageAsync = nullptr;                // optional
  decltype(&::SMPPServerSetActivityCallback) SMPPServerSetActivityCallback = nullptr;  // optional
  decltype(&::SMPPServerSetMessageCallbacks) SMPPServerSetMessageCallbacks = nullptr;  // optional
  decltype(&::SMPPInputPending) SMPPInputPending = nullptr;                            // optional

  // Built afresh on each call from this object's own members; a slot added above but not listed
  // here is never bound and stays null.
  auto Entries() {
    return std::array{
        KEL_ENTRY(SMPPSetDebugMode),
        KEL_ENTRY(SMPPBind),
        KEL_ENTRY(SMPPSubmitMessage),
        KEL_ENTRY(SMPPUnbind),
        KEL_ENTRY(SMPPConnect),
        KEL_ENTRY(SMPPErrorText),
        KEL_ENTRY(SMPPEnquireLink),
        KEL_ENTRY(SMPPSetReceiveMessageCallback),
        KEL_ENTRY(SMPPYield),
        KEL_ENTRY(SMPPServerYield),
        KEL_ENTRY(SMPPServerWaitForLogin),
        KEL_ENTRY(SMPPServerAcceptLogin),
        KEL_ENTRY(SMPPServerRejectLogin),
        KEL_ENTRY(SMPPServerSetReceiveMessageCallback),
        KEL_ENTRY(SMPPServerEnquireLink),
        KEL_ENTRY(SMPPServerSubmitMessage),
        KEL_ENTRY(SMPPCheckLinkStatus),
        KEL_ENTRY(SMPPReceiveFromAsyncQ),
        KEL_OPTIONAL_ENTRY(SMPPSubmitMessageAsync),
        KEL_OPTIONAL_ENTRY(SMPPServerSetActivityCallback),
        KEL_OPTIONAL_ENTRY(SMPPServerSetMessageCallbacks),
        KEL_OPTIONAL_ENTRY(SMPPInputPending),
    };
  }
};

}  // namespace kel::smpp
