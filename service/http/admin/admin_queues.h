// What waits in the outbound queue, in more detail than the status counters
// give, for the administration site's status and failed-message pages:
//   - the delay tree ("DELAYQ/YYYYMMDD/HHMM/[sub-queue/]"): how many messages
//     wait for their send-after time and when the next one is due;
//   - per account: the messages in its outbound sub-queue (the account name,
//     possibly with a "###XXXX" overflow level) and the inbound messages
//     waiting in its own queue (USERS/<account>/Q/) for it to collect;
//   - the error copies ("*.ERR") that permanent failures leave in the queue
//     and its sub-queues until queue retention removes them.
//
// Everything is read from directory listings and, for error copies, the
// files themselves; nothing is locked, so message work is never held up.
// The readers are bounded (kMaxFailedRead files are read) and any thread
// may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::http {

struct DelayedMessages {
  uint64_t count = 0;
  std::string next_due;  // "YYYY-MM-DD HH:MM" of the earliest, "" when none
};

struct AccountQueue {
  std::string account;
  uint64_t outbound = 0;  // in its outbound sub-queue, not delayed
  uint64_t inbound = 0;   // waiting in USERS/<account>/Q/
};

struct QueueDetail {
  DelayedMessages delayed;
  std::vector<AccountQueue> accounts;  // by name; only accounts with messages waiting
  uint64_t failed = 0;                 // error copies in the queue
};

QueueDetail CollectQueueDetail();

struct FailedMessage {
  std::string file;  // relative to the queue: "NAME.ERR" or "<sub-queue>/NAME.ERR"
  int64_t time = 0;  // when it failed (the copy's modification time)
  std::string recipient, sender, account, error;
  uint32_t retries = 0;
};

// Error copies read for one listing at most.
inline constexpr size_t kMaxFailedRead = 500;

// The newest error copies first, at most `limit` (and kMaxFailedRead);
// *total gets how many there are.
std::vector<FailedMessage> ListFailedMessages(size_t limit, uint64_t* total);

// The full path of the error copy `relative` (as ListFailedMessages names
// it), or "" when it names no error copy of the queue (another file, or a
// path that leaves the queue).
std::string FailedMessagePath(std::string_view relative);

// A local time as "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(int64_t seconds);

}  // namespace kel::http
