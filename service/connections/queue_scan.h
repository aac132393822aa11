// One scan pass over the outbound queue, the same for every connection kind.
//
// For each "*.REQ" file of the queue root and of each sub-queue directory:
//  a. skip it when the skip queue knows it;
//  b. claim it (a file another thread or this cycle holds is passed over);
//  c. load it (a file without recipient is deleted; kind-specific defaults
//     are applied by the cycle);
//  d. an "SMSCRoute" that names another connection: release, skip queue;
//  e. a retry that is not due yet: release;
//  f. a recipient that is a local user: deliver it locally;
//  g. route selection and the long-message lock must both accept it; when
//     route selection says no connection at all can carry it, it fails for
//     good with "Error:  No SMSC defined to route message"; otherwise:
//     release, skip queue;
//  h. hand it to the cycle's Submit.
// Every 256 sends in one directory, and after each directory, the cycle's
// reload check runs (once a second when the queue is empty); a per-user sub-queue is left once more
// than "UserQueueThreshold" messages were sent from it so that one busy account does not starve the
// others. The pass ends early on a link error, the stop flag or the restart flag; at its end the
// cycle supervises the link, and the skip queue is cleaned (when the link is still good) and
// sorted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "service/connections/connection_state.h"
#include "service/connections/failure_policy.h"
#include "service/connections/long_message_lock.h"
#include "service/queue/message_file.h"

namespace kel::connections {

// A claimed, loaded message file on its way to a connection.
struct QueuedMessage {
  fs::ClaimedFile file;
  std::string path;      // full path
  std::string name;      // file name
  std::string subqueue;  // "" for the queue root
  std::string dir;       // directory of the file, ending with '/'
  queue::SmsMessage message;
  LongMessageLock lock;

  // The file name without directory and extension.
  std::string LocalId() const;
};

// What a connection kind's cycle does inside a scan pass.
class ScanCycle {
 public:
  virtual ~ScanCycle() = default;
  // The kind whose failure rules apply to this cycle's failures.
  virtual core::ConnectionKind protocol() const = 0;
  // This connection's current "RouteName".
  virtual std::string_view route_name() const = 0;
  // A file this cycle still holds claimed (a submit awaiting its answer):
  // passed over without opening it again, as its claim would fail anyway.
  virtual bool HoldsClaim(const std::string& path) {
    (void)path;
    return false;
  }
  // Kind-specific defaults after loading (validity, receipt switch).
  virtual void PrepareMessage(queue::SmsMessage* message) { (void)message; }
  // Submits and records the outcome; true when a submit was made.
  virtual bool Submit(QueuedMessage* message) = 0;
  virtual void AfterFile() {}
  virtual void AfterDirectory() {}
  // Link supervision at the end of the pass.
  virtual void EndOfPass() {}
  virtual void ReloadCheck() = 0;
};

// The per-user sub-queue threshold: "UserQueueThreshold", or 100 when unset.
uint32_t UserQueueThreshold();

void RunScanPass(ConnectionState& state, ScanCycle& cycle);

}  // namespace kel::connections
