// The binding table of libemiwire.so for programs that load it by name
// (relaysvc binds it at start-up): one typed slot per export of emiwire.h,
// all of them required (platform/dynlib.h).
#pragma once

#include <array>

#include "bridges/emiwire/emiwire.h"
#include "platform/dynlib.h"

namespace kel::emi {

struct EmiwireApi {
  static constexpr const char* kFile = "libemiwire.so";

  decltype(&::UCPSetDebugMode) UCPSetDebugMode = nullptr;
  decltype(&::UCPBind) UCPBind = nullptr;
  decltype(&::UCPSubmitMessage) UCPSubmitMessage = nullptr;
  decltype(&::UCPConnect) UCPConnect = nullptr;
  decltype(&::UCPErrorText) UCPErrorText = nullptr;
  decltype(&::UCPSetReceiveMessageCallback) UCPSetReceiveMessageCallback = nullptr;
  decltype(&::UCPYield) UCPYield = nullptr;
  decltype(&::UCPCheckLinkStatus) UCPCheckLinkStatus = nullptr;
  decltype(&::UCPEnquireLink) UCPEnquireLink = nullptr;

  auto Entries() {
    return std::array{
        KEL_ENTRY(UCPSetDebugMode),  KEL_ENTRY(UCPBind),
        KEL_ENTRY(UCPSubmitMessage), KEL_ENTRY(UCPConnect),
        KEL_ENTRY(UCPErrorText),     KEL_ENTRY(UCPSetReceiveMessageCallback),
        KEL_ENTRY(UCPYield),         KEL_ENTRY(UCPCheckLinkStatus),
        KEL_ENTRY(UCPEnquireLink),
    };
  }
};

}  // namespace kel::emi
