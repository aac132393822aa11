/*
 * Runs one pass of the outbound queue for one connection. RunScanPass walks the "*.REQ" files and
 * notices each change of sub-queue directory. ProcessFile claims and loads each file, and Dispatch
 * decides whether the cycle may submit it. The ConnectionState carries the skip queue, the
 * per-directory and per-pass send counts and the link_error flag, which can end the walk early.
 * The ScanCycle hooks run at fixed points: PrepareMessage after loading, Submit last, AfterFile
 * after each file, and AfterDirectory plus ReloadCheck at each directory change and at the end.
 */
#include "service/connections/queue_scan.h"

#include <sched.h>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/connections/hooks.h"
#include "service/connections/outcome.h"
#include "service/connections/route_check.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/queue/queue_claim.h"
#include "service/queue/queue_walk.h"
#include "service/queue/retry.h"

namespace kel::connections {
namespace {

// Used when "UserQueueThreshold" reads as 0.
constexpr uint32_t kDefaultUserQueueThreshold = 100;
constexpr uint32_t kReloadEverySends = 256;
// An idle connection (no queued files) still notices edits of its settings.
constexpr uint32_t kIdleReloadMs = 1000;

struct PassContext {
  ConnectionState& state;
  ScanCycle& cycle;
  queue::QueueWalk& walk;
  // Read once per pass from "DisableLongMessageSMSCCheck".
  bool lock_check_disabled = false;
};

void NotRoutable(PassContext& pass, QueuedMessage& m) {
  ConnectionState& s = pass.state;
  // Releasing the claim lets another connection take the file. The skip queue stops this
  // connection from reopening it in later passes.
  m.file.Release();
  s.skip.Add(m.path);
  // While this pass has sent nothing, the thread yields its time slice after each file it cannot
  // route.
  if (s.sent_in_pass == 0) sched_yield();
}

// Route, retry time, local delivery, route selection and the long-message
// lock for a claimed and loaded file, then the submit; true when it was
// submitted.
bool Dispatch(PassContext& pass, QueuedMessage& m) {
  ConnectionState& s = pass.state;
  const queue::SmsMessage& msg = m.message;
  if (!msg.smsc_route.empty() && !s.OwnsSmscRoute(msg.smsc_route, pass.cycle.route_name())) {
    NotRoutable(pass, m);
    return false;
  }
  // A retry that is not due yet is not put on the skip queue, so every pass checks it again.
  if (!queue::MessageDue(msg.retry_count, msg.last_retry_time)) return false;
  if (std::optional<std::string> user = HandOff().LocalUserFor(msg)) {
    // Only a successful local delivery completes the file and lowers the queue size. A failed one
    // leaves the file for a later pass. In both cases the file does not count as a submit.
    if (HandOff().DeliverLocally(msg, *user, m.name)) {
      if (!queue::IsMmsSubQueue(m.subqueue)) core::SubtractCounter(core::Counter::kSmsQSize);
      (void)m.file.Complete();
    }
    return false;
  }
  bool no_connection = false;
  // A non-empty route already passed the ownership check above, so it needs no route selection.
  bool routed = !msg.smsc_route.empty();
  if (!routed) {
    RouteMessage route{msg.submit_user, msg.sender, msg.phone_number, msg.service_type, msg.binary};
    routed = RouteCheck(s.config, route, s.RouteAs(), &no_connection);
  }
  // Because of the short circuit, the long-message lock is tried only for a routed message.
  if (!routed || !m.lock.Acquire(m.dir, m.name, s.name, pass.lock_check_disabled)) {
    if (core::Settings().debug2)
      core::DebugLinef(s.name.c_str(), "%s not a supported route for %s", msg.phone_number.c_str(),
                       s.name.c_str());
    // no_connection is set only by RouteCheck, when no configured connection can carry the message
    // at all.
    if (no_connection) {
      RecordFailure(
          s, &m, pass.cycle.protocol(),
          SendFailure{.code = 0, .error_text = std::string(kNoSmscText), .no_smsc = true});
      return false;
    }
    NotRoutable(pass, m);
    return false;
  }
  return pass.cycle.Submit(&m);
}

// Skip queue, claim, load and dispatch of one file; true when it was
// submitted.
bool ProcessFile(PassContext& pass, const std::string& relative) {
  ConnectionState& s = pass.state;
  QueuedMessage m;
  m.path = pass.walk.FullPath(relative);
  if (core::Settings().debug2) core::DebugLine(s.name, relative);
  // Both checks avoid claiming again a file that would be refused or that is still awaiting its
  // answer.
  if (s.skip.Lookup(m.path) || pass.cycle.HoldsClaim(m.path)) return false;
  // A file that cannot be claimed is passed over silently and stays off the skip queue.
  if (fs::ClaimedFile::Claim(m.path, &m.file) != fs::ClaimState::kClaimed) return false;
  m.name = std::string(fs::BaseName(m.path));
  m.dir = fs::DirName(m.path);
  m.subqueue = pass.walk.subqueue();
  m.message = queue::LoadSMSMessage(m.file);
  if (m.message.load_failed()) return false;
  pass.cycle.PrepareMessage(&m.message);
  // An unusable message is set aside, and the outcome of that is ignored.
  if (std::string why = queue::UnusableReason(m.message); !why.empty()) {
    (void)queue::SetAsideUnusable(&m.file, why);
    return false;
  }
  return Dispatch(pass, m);
}

void EndDirectory(PassContext& pass) {
  pass.cycle.AfterDirectory();
  pass.cycle.ReloadCheck();
}

}  // namespace

// Prefers the message's own id. Otherwise "A12.REQ" gives "A12", and a name without a dot is
// returned whole.
std::string QueuedMessage::LocalId() const {
  if (!message.message_id.empty()) return message.message_id;
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

uint32_t UserQueueThreshold() {
  uint32_t threshold = core::Settings().user_queue_threshold;
  return threshold ? threshold : kDefaultUserQueueThreshold;
}

void RunScanPass(ConnectionState& state, ScanCycle& cycle) {
  state.skip.ResetMarks();
  state.sent_in_pass = 0;
  queue::QueueWalk walk;
  PassContext pass{state, cycle, walk};
  pass.lock_check_disabled = ParseBool(state.config.Main("DisableLongMessageSMSCCheck"));
  bool in_directory = false;
  std::string directory;
  if (walk.Open(core::QueueDir(), "*.REQ").ok()) {
    std::string relative;
    while (!state.Interrupted() && !state.link_error && walk.Next(&relative)) {
      // The first file, and each change of sub-queue, closes the previous directory and resets its
      // send count. The stop checks are repeated because the directory hooks may have run in
      // between.
      if (!in_directory || walk.subqueue() != directory) {
        if (in_directory) EndDirectory(pass);
        in_directory = true;
        directory = walk.subqueue();
        state.sent_in_dir = 0;
        if (state.Interrupted() || state.link_error) break;
      }
      if (ProcessFile(pass, relative)) {
        ++state.sent_in_dir;
        ++state.sent_in_pass;
        // Fires on the 256th, 512th and so on send within one directory.
        if (state.sent_in_dir % kReloadEverySends == 0) cycle.ReloadCheck();
      }
      cycle.AfterFile();
      // Applies only to sub-queues, never to the root (""). With the threshold at 100, the rest of
      // the sub-queue is skipped after its 101st send.
      if (!directory.empty() && state.sent_in_dir > UserQueueThreshold()) walk.SkipRestOfSubQueue();
    }
    walk.Close();
  }
  if (in_directory) {
    EndDirectory(pass);
  } else if (TickElapsed(TickMs(), state.idle_reload_tick) >= kIdleReloadMs) {
    state.idle_reload_tick = TickMs();
    cycle.ReloadCheck();
  }
  cycle.EndOfPass();
  // The skip queue is cleaned only while the link is good, and it is sorted on every pass.
  if (!state.link_error) state.skip.Clean();
  state.skip.Sort();
}

}  // namespace kel::connections
