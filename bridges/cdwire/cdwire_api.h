// The binding table of libcdwire.so for programs that load it by name: one
// typed slot per export of cdwire.h, all required but the extended receive
// callback and the windowed submit (platform/dynlib.h).
#pragma once

#include <array>

#include "bridges/cdwire/cdwire.h"
#include "platform/dynlib.h"

namespace kel {

struct CdwireApi {
  static constexpr const char* kFile = "libcdwire.so";

  decltype(&::CIMDSetDebugMode) CIMDSetDebugMode = nullptr;
  decltype(&::CIMDBind) CIMDBind = nullptr;
  decltype(&::CIMDSubmitMessage) CIMDSubmitMessage = nullptr;
  decltype(&::CIMDConnect) CIMDConnect = nullptr;
  decltype(&::CIMDErrorText) CIMDErrorText = nullptr;
  decltype(&::CIMDSetReceiveMessageCallback) CIMDSetReceiveMessageCallback = nullptr;
  decltype(&::CIMDYield) CIMDYield = nullptr;
  decltype(&::CIMDCheckLinkStatus) CIMDCheckLinkStatus = nullptr;
  decltype(&::CIMDEnquireLink) CIMDEnquireLink = nullptr;
  decltype(&::CIMDSetReceiveMessageCallbackEx) CIMDSetReceiveMessageCallbackEx =
      nullptr;  // optional
  // Optional: without them a connection sends one submit at a time.
  decltype(&::CIMDSubmitMessageAsync) CIMDSubmitMessageAsync = nullptr;
  decltype(&::CIMDTakeAsyncResults) CIMDTakeAsyncResults = nullptr;

  auto Entries() {
    return std::array{
        KEL_ENTRY(CIMDSetDebugMode),
        KEL_ENTRY(CIMDBind),
        KEL_ENTRY(CIMDSubmitMessage),
        KEL_ENTRY(CIMDConnect),
        KEL_ENTRY(CIMDErrorText),
        KEL_ENTRY(CIMDSetReceiveMessageCallback),
        KEL_ENTRY(CIMDYield),
        KEL_ENTRY(CIMDCheckLinkStatus),
        KEL_ENTRY(CIMDEnquireLink),
        KEL_OPTIONAL_ENTRY(CIMDSetReceiveMessageCallbackEx),
        KEL_OPTIONAL_ENTRY(CIMDSubmitMessageAsync),
        KEL_OPTIONAL_ENTRY(CIMDTakeAsyncResults),
    };
  }
};

}  // namespace kel
