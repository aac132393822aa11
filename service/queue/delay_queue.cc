// The delay mover: "DELAYQ/YYYYMMDD/HHMM[…]/" into the outbound queue.

#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "platform/text.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/threads.h"
#include "service/queue/bulk_queue.h"
#include "service/queue/queue_wake.h"
#include "service/queue/queue_walk.h"

namespace kel::queue {
namespace {

constexpr const char* kSource = "ThreadProcessDelayQ";

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Moves a file without ever replacing one (link, then unlink); a file whose
// name is taken, or that cannot be moved, stays for the next pass. The file
// is claimed while it moves, so one that is being cancelled or rewritten
// (ClaimQueuedMessage) stays where its holder found it until that is done.
bool MoveNoReplace(const std::string& from, const std::string& to) {
  fs::ClaimedFile claim;
  if (fs::ClaimedFile::Claim(from, &claim) != fs::ClaimState::kClaimed) return false;
  if (Status linked = fs::LinkFile(from, to); !linked.ok()) {
    if (linked.code() != EEXIST) core::DebugLine(kSource, "Unable to move " + from + " to " + to);
    return false;
  }
  (void)fs::RemoveFile(from);
  return true;
}

// Moves the files of `from` into `to`; returns how many moved.
size_t MoveFiles(const std::string& from, const std::string& to, bool counted) {
  size_t moved = 0;
  for (const std::string& name : SortedEntries(from, "*", fs::EntryKind::kFile)) {
    if (!MoveNoReplace(from + name, to + name)) continue;
    ++moved;
    if (counted) core::AddCounter(core::Counter::kSmsQSize);
  }
  if (moved != 0) NotifyQueued(to);
  return moved;
}

size_t ReleaseTimeDirectory(const std::string& dir, const std::string& queue) {
  size_t moved = MoveFiles(dir, queue, true);
  for (const std::string& sub : SortedEntries(dir, "*", fs::EntryKind::kDirectory)) {
    std::string target = queue + sub + "/";
    (void)fs::MakeDirs(target);
    moved += MoveFiles(dir + sub + "/", target, !IsMmsSubQueue(sub));
    (void)fs::RemoveEmptyDir(dir + sub);
  }
  (void)fs::RemoveEmptyDir(dir);
  return moved;
}

}  // namespace

size_t MoveDueDelayedFiles(const LocalTime& now) {
  std::string queue = core::QueueDir();
  long today = (now.year * 100L + now.month) * 100L + now.day;
  long this_minute = now.hour * 100L + now.minute;
  size_t moved = 0;
  for (const std::string& tree : SortedEntries(queue, "DELAYQ", fs::EntryKind::kDirectory)) {
    std::string tree_dir = queue + tree + "/";
    for (const std::string& date : SortedEntries(tree_dir, "*", fs::EntryKind::kDirectory)) {
      if (date.size() != 8 || !Digits(date)) continue;
      long day = std::stol(date);
      if (day > today) continue;
      std::string date_dir = tree_dir + date + "/";
      for (const std::string& time : SortedEntries(date_dir, "*", fs::EntryKind::kDirectory)) {
        if (time.size() < 4 || !Digits(time.substr(0, 4))) continue;
        if (day == today && std::stol(time.substr(0, 4)) > this_minute) continue;
        moved += ReleaseTimeDirectory(date_dir + time + "/", queue);
      }
      (void)fs::RemoveEmptyDir(date_dir);
    }
  }
  return moved;
}

void ThreadProcessDelayQ() {
  while (!core::StopRequested()) {
    (void)MoveDueDelayedFiles(LocalNow());
    // Passes start just after each second begins, so a minute's files move
    // within a second of it.
    core::SleepUnlessStopping(1000 - static_cast<uint32_t>(WallNow().millisecond) + 5);
  }
}

}  // namespace kel::queue
