// The windowed send cycle of an SMPP session ("WindowSize" > 0): up to
// "WindowSize" submit_sm in flight on one link, each answered later and
// matched to its message file by sequence number (submit_window.h).
//
// Per scan pass (queue_scan.h), for each file the connection takes:
//   - pause while the last answer was a throttle (0x58): no submit goes out
//     for "SMPPThrottleErrorDelay" seconds, or until a later answer clears it;
//   - wait while the window is full, reading answers as they come (with
//     "Debug" or "DebugAsyncSMPP" the wait is logged with its length);
//   - pace by "SMSCSendLimit";
//   - SMPPSubmitMessageAsync, keeping the file claimed until its own answer.
// Answers are read by SMPPYield on this thread, also while it waits (so
// inbound deliver_sm reach the library's receive handling as in the
// synchronous cycle); the files are finished on the companion thread
// ThreadSmppSubmitAsyncHelper ("SmppSubmitAsyncHelperThread", default on)
// or on this thread. The companion is woken by this thread, which reads the
// answers: once a few answered records wait (a quarter of the window), and
// before every wait of its own, so one wake-up serves several answers. When
// the cycle ends, answers are collected for a second, the records still
// unanswered are abandoned (the library completes them with -3) and their
// messages are retried.
#pragma once

namespace kel::connections {

class SmppSession;

// Runs on a connected, bound session; returns on link error, stop or
// restart, with no message left in flight.
void RunWindowedCycle(SmppSession& session);

}  // namespace kel::connections
