// Walking a queue tree: the root and each sub-queue directory directly below
// it, one level deep, returning the files that match a pattern as relative
// names ("FILE.REQ" in the root, "sub/FILE.REQ" in a sub-queue).
//
// The root comes first, then the sub-queues in directory-listing order.
// A sub-queue that yields no match is removed when its last change is more
// than 10 seconds old and it is empty (rmdir refuses otherwise), so drained
// per-user and overflow directories do not pile up and every pass lists only
// sub-queues that hold files or have just been made. A writer that loses the
// race (its directory went between its mkdir and its create) makes the
// directory again and retries (core::PublishUnique).
//
// Hidden temporaries (".~kel*") are never returned. A QueueWalk belongs to
// one thread; different threads use different walks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/status.h"

namespace kel::queue {

// Sub-queues whose name begins with this hold MMS work; they are left out of
// the outbound queue-size counter.
inline constexpr std::string_view kMmsSubQueuePrefix = "MMSQ__";
bool IsMmsSubQueue(std::string_view subqueue);

class QueueWalk {
 public:
  struct Options {
    bool remove_empty = true;  // remove empty, old sub-queues as they are passed
    // A sub-queue never entered (compared ignoring case), e.g. the inbound
    // queue's kept copies.
    std::string_view leave_out;
  };

  QueueWalk() = default;
  QueueWalk(const QueueWalk&) = delete;
  QueueWalk& operator=(const QueueWalk&) = delete;

  // Lists the sub-queues of `root`; a root that cannot be listed is an error.
  Status Open(const std::string& root, std::string_view pattern, Options options);
  Status Open(const std::string& root, std::string_view pattern) {
    return Open(root, pattern, Options{});
  }

  // The next matching file as a relative name; false at the end.
  bool Next(std::string* relative);
  // Leaves the current sub-queue; Next() continues with the following one.
  void SkipRestOfSubQueue();

  // The sub-queue of the file last returned ("" for the root).
  const std::string& subqueue() const { return subqueue_; }
  const std::string& root() const { return root_; }
  std::string FullPath(std::string_view relative) const { return root_ + std::string(relative); }

  // Releases both listings.
  void Close();

 private:
  bool EnterNextSubQueue();
  void RemoveIfStale(const std::string& subqueue);

  std::string root_;
  std::string pattern_;
  Options options_;
  std::vector<std::string> subqueues_;   // "" = the root
  std::vector<std::string> root_files_;  // listed by Open() with the sub-queues
  size_t next_subqueue_ = 0;
  std::string subqueue_;
  std::vector<std::string> files_;
  size_t next_file_ = 0;
};

// The entries of `dir` of one kind matching `pattern`, sorted by name (oldest
// unique id first); empty when the directory cannot be listed.
std::vector<std::string> SortedEntries(const std::string& dir, std::string_view pattern,
                                       fs::EntryKind kind);

// Open() of the inbound queue: its kept copies left out.
QueueWalk::Options InboundWalkOptions();

// Counts the files matching `pattern` in the root of `root` and in each
// sub-queue; sub-queues for which `skip` returns true are left out. With
// `stop_on_flag` the count ends early when the service's stop flag rises.
size_t CountQueueFiles(const std::string& root, std::string_view pattern,
                       bool (*skip)(std::string_view subqueue) = nullptr,
                       bool stop_on_flag = false);

// The queue sizes rebuilt at start-up.
struct QueueSizes {
  unsigned outbound = 0;  // "*.REQ" of the outbound queue outside "MMSQ__" sub-queues
  unsigned inbound = 0;   // "*.IN" + "*.REC" of the inbound queue
  unsigned receipts = 0;  // "*.RCT" of the inbound queue
};
QueueSizes CountQueues();

// ThreadScanAlerts: the "*.REQ" files directly in the outbound queue and in
// each of its subdirectories; stops early when the stop flag rises.
unsigned CountOutboundFiles();

}  // namespace kel::queue
