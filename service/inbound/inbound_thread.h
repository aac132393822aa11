// ThreadProcessInboundSMS: the inbound threads. Each scans the inbound
// queue for its pattern ("*.IN", or "*.REC" for status reports) and hands
// every file it can claim to an ordered table of handlers; the first that
// takes the file decides what becomes of it:
//
//  - drop it when it has neither sender nor recipient;
//  - deliver it to the local user it is routed to (inbound_routing.h,
//    local_delivery.h); a delivery that cannot be written leaves the file;
//  - park it as a segment of a long message (recombine.h);
//  - hand a WAP push MMS notification on port 2948 to the MMS side when
//    "ReceiveMMS" is on (wap_push.h);
//  - otherwise run the 2-way command chosen by its first word (two_way_commands.h,
//    command_runner.h) and send the output back (reply_builder.h); in the
//    service's threads a program or a URL runs on a command thread of its
//    own (command_threads.h), so a command that takes its time never holds
//    the other inbound files up. With "2WayKeepAlive" the command threads
//    share a small pool of idle kept-alive connections.
//
// Then the file is removed, after a copy with extension ".BAD" (a URL
// command answered with an error status) or ".SMS" (nothing wanted it).
// A file whose command could not reach its URL, or whose segment copy
// could not be written, stays for the next scan.
//
// Thread 1 also runs the recombination pass after each scan. A file is
// claimed (queue_claim.h) while it is processed, so any number of threads
// share the queue. The scanner's own keep-alive connection (commands run on
// the caller's thread) belongs to its thread.
#pragma once

#include <string>
#include <string_view>

#include "service/core/inbound_scan.h"
#include "service/inbound/command_runner.h"

namespace kel::inbound {

enum class InboundOutcome {
  kSkipped,    // busy or gone: another thread has it
  kLeft,       // left for the next scan
  kDeleted,    // neither sender nor recipient
  kDelivered,  // to a local user
  kParked,     // a segment
  kPush,       // an MMS notification taken by the MMS side
  kProcessed,  // a command ran
  kStarted,    // a command is running on a command thread, which finishes the file
  kBad,        // ".BAD" copy kept
  kUnwanted,   // ".SMS" copy kept
};

// What a scanner keeps from one file to the next.
struct ScannerState {
  outbound::KeepAliveSlot keep_alive;  // commands run on the caller's thread
  int program_limit_ms = -1;           // -1: "2WayCommandTimeLimit" seconds (default 300)
  bool command_threads = false;
};

class InboundScanner {
 public:
  // One file.
  InboundOutcome ProcessFile(const std::string& path);
  // One pass over the inbound queue's files matching `pattern`; returns how
  // many were processed (anything but skipped or left).
  size_t ScanRound(std::string_view pattern);
  // Closes a kept-alive command connection the peer has closed.
  void DropClosedLink();

  // A fixed program time limit instead of "2WayCommandTimeLimit" (tests).
  void set_program_limit_ms(int ms) { state_.program_limit_ms = ms; }
  // Commands that take their time run on command threads (the service's
  // inbound threads); otherwise every command runs on the caller's thread.
  void set_command_threads(bool on) { state_.command_threads = on; }

 private:
  ScannerState state_;
};

// One inbound thread scanning for what `scan` names (inbound_scan.h).
void ThreadProcessInboundSMS(core::InboundScan scan);

// Moves kept copies (".SMS", ".BAD") that an earlier version left among the
// new files into the kept-copies folder; the first "*.IN" thread calls it at
// start. A name already taken there stays where it is. Returns how many
// moved.
size_t MoveKeptCopiesAside();

}  // namespace kel::inbound
