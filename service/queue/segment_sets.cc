// Open sets live in a hash map keyed by the caller's key; a list in order of
// last use gives the one to forget when the map is full.
#include "service/queue/segment_sets.h"

#include <algorithm>
#include <bitset>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "service/core/unique_id.h"

namespace kel::queue {
namespace {

struct OpenSet {
  uint32_t unique = 0;
  uint32_t count = 0;
  int64_t last_use = 0;
  std::bitset<256> seen;
  std::list<std::string>::iterator in_order;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, OpenSet> sets;  // guarded by mu
  std::list<std::string> order;                   // guarded by mu; least recently used first
};

Registry& Sets() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

uint32_t SegmentSetNumber(std::string_view key, uint32_t count, uint32_t number, int64_t now) {
  Registry& r = Sets();
  std::string full(key);
  full.append("\n").append(std::to_string(count));
  size_t bit = number & 0xFF;
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.sets.find(full);
  if (it != r.sets.end()) {
    OpenSet& s = it->second;
    if (!s.seen.test(bit) && now - s.last_use <= kSegmentSetIdleSeconds) {
      s.seen.set(bit);
      s.last_use = now;
      uint32_t unique = s.unique;
      if (s.seen.count() >= std::min<uint32_t>(count, 256)) {
        r.order.erase(s.in_order);
        r.sets.erase(it);
      } else {
        r.order.splice(r.order.end(), r.order, s.in_order);
      }
      return unique;
    }
    r.order.erase(s.in_order);
    r.sets.erase(it);
  }
  uint32_t unique = core::NextUniqueId();
  if (count <= 1) return unique;
  while (r.sets.size() >= kMaxOpenSegmentSets && !r.order.empty()) {
    r.sets.erase(r.order.front());
    r.order.pop_front();
  }
  r.order.push_back(full);
  OpenSet& s = r.sets[full];
  s.unique = unique;
  s.count = count;
  s.last_use = now;
  s.seen.set(bit);
  s.in_order = std::prev(r.order.end());
  return unique;
}

}  // namespace kel::queue
