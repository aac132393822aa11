/*
 * Implements SkipQueue as a vector of paths, each with a seen mark. Only the first `sorted_`
 * entries are searchable. Add appends beyond that part, Sort makes every entry searchable, and
 * Clean resets the searchable part to zero, so Sort has to follow Clean before the next look-ups.
 */
#include "service/connections/skip_queue.h"

#include <algorithm>

#include "service/core/log.h"

namespace kel::connections {
namespace {

void LogSize(const char* source, size_t capacity, size_t count) {
  core::DebugLinef(source, "Debug:  SkipQSize = %u, SkipQCount = %u",
                   static_cast<unsigned>(capacity), static_cast<unsigned>(count));
}

}  // namespace

void SkipQueue::ResetMarks() {
  for (Entry& e : entries_) e.seen = false;
}

bool SkipQueue::Lookup(std::string_view path) {
  // The binary search covers only the sorted part, so entries added since the last Sort are never
  // found.
  auto end = entries_.begin() + static_cast<long>(sorted_);
  auto it = std::lower_bound(entries_.begin(), end, path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  if (it == end || it->path != path) return false;
  it->seen = true;
  return true;
}

void SkipQueue::Add(std::string_view path) {
  if (disabled_) return;
  // `capacity_` grows in steps. At 1000 entries with capacity 1000, it becomes 2000.
  if (entries_.size() >= capacity_) {
    capacity_ += kStep;
    entries_.reserve(capacity_);
    LogSize("SkipQAdd", capacity_, entries_.size());
  }
  // New entries start as seen, so the Clean at the end of this scan keeps them.
  entries_.push_back({std::string(path), true});
}

void SkipQueue::Clean() {
  std::erase_if(entries_, [](const Entry& e) { return !e.seen; });
  sorted_ = 0;
  // The queue shrinks only when more than one step is unused. 300 entries with capacity 2000 give
  // a capacity of 1300.
  if (capacity_ > entries_.size() + kStep) {
    capacity_ = entries_.size() + kStep;
    entries_.shrink_to_fit();
    entries_.reserve(capacity_);
    LogSize("SkipQClean", capacity_, entries_.size());
  }
}

void SkipQueue::Sort() {
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  sorted_ = entries_.size();
}

void SkipQueue::Free() {
  core::DebugLine("SkipQFree", "Enter");
  entries_.clear();
  entries_.shrink_to_fit();
  sorted_ = 0;
  capacity_ = 0;
  core::DebugLine("SkipQFree", "Exit");
}

}  // namespace kel::connections
