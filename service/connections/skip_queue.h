// The skip queue: the queue files a connection thread has already judged not
// to be its own (another connection's SMSC route, a route that prefers
// another connection, a long message owned elsewhere), so that later scans
// do not open and parse them again.
//
// Entries carry a "seen" mark. Each scan starts by clearing the marks; a
// look-up that finds a path marks it seen; at the end of a scan without link
// trouble the entries not seen (their files are gone) are dropped, and the
// list is sorted so that the next scan can binary-search it. Entries added
// during a scan are searchable only from the next scan on. Capacity grows
// and shrinks in steps of 1000 entries; each change is logged.
//
// With "OldRoutingLogic" nothing is added, so every scan reopens every file.
// Paths of any length are kept (a long queue path must not make a file be
// reopened in every scan).
// Owned by one connection thread; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kel::connections {

class SkipQueue {
 public:
  explicit SkipQueue(bool old_routing_logic = false) : disabled_(old_routing_logic) {}

  void ResetMarks();
  // Found in the searchable part: marks it seen and returns true ("skip").
  bool Lookup(std::string_view path);
  void Add(std::string_view path);
  // Keeps only the entries seen in this scan.
  void Clean();
  // Sorts every entry (byte-wise) and makes all of them searchable.
  void Sort();
  void Free();

  size_t count() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  static constexpr size_t kStep = 1000;
  struct Entry {
    std::string path;
    bool seen = false;
  };
  std::vector<Entry> entries_;
  size_t sorted_ = 0;
  size_t capacity_ = 0;
  bool disabled_;
};

}  // namespace kel::connections
