// Template part of connection_state.h.
#pragma once

#include <algorithm>

#include "platform/clock.h"
#include "service/core/threads.h"
#include "service/queue/retry.h"

namespace kel::connections {

void ReportConnectionUnavailable(ConnectionState& state);

template <typename ReloadCheck>
void ReconnectWait(ConnectionState& state, ReloadCheck reload_check, bool report_unavailable) {
  // A session that ended without a counted failure still waits on the first-failure schedule.
  state.failures = std::max<uint32_t>(state.failures, 1);
  int64_t next = queue::NextReconnectTime(state.failures);
  if (report_unavailable && state.failures > 2 && !state.unavailable_reported)
    ReportConnectionUnavailable(state);
  // NextReconnectTime gives Unix seconds, turned here into milliseconds from now; a time already
  // past gives a wait of zero or less, so the loop does not run.
  int64_t wait_ms = (next - UnixNow()) * 1000;
  uint32_t start = TickMs();
  while (!state.Interrupted() && static_cast<int64_t>(TickElapsed(TickMs(), start)) < wait_ms) {
    reload_check();
    if (state.Interrupted()) break;
    uint32_t spent = TickElapsed(TickMs(), start);
    int64_t left = wait_ms - static_cast<int64_t>(spent);
    // The 1000 ms cap keeps reload_check at about once a second.
    core::SleepUnlessStopping(static_cast<uint32_t>(std::clamp<int64_t>(left, 1, 1000)));
  }
}

}  // namespace kel::connections
