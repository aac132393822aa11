// Template part of smpp_session.h.
#pragma once

#include <chrono>
#include <thread>

#include "service/core/threads.h"

namespace kel::connections {

// Polls every millisecond until the condition ends or a stop is requested. The first failed Yield
// or link check sets link_error and returns, so callers test link_error afterwards.
template <typename Condition>
void SmppSession::PollWhile(Condition keep_waiting) {
  while (keep_waiting() && !core::StopRequested()) {
    bool yield_ok = smpp_.Yield(link_, 0);
    if (!yield_ok || !smpp_.CheckLink(link_)) {
      s_.link_error = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kel::connections
