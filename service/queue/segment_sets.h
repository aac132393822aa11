// The unique number that names the segment files of one long message whose
// segments arrive one by one (a client that splits its own messages, an
// SMSC's segments re-routed for sending). The sender's concatenation
// reference is 8 or 16 bits and is reused, so it cannot name files; each
// set of segments instead gets a fresh unique id (service/core/unique_id.h)
// that all its segments share, keeping them under one "SAR-" name prefix for
// the connection that sends them.
//
// A set is identified by the caller's key (who sent it, to whom, the
// reference and the count). A segment joins the open set of its key unless
// that set already holds its number (then it is a new message reusing the
// reference) or has been idle for longer than kSegmentSetIdleSeconds; a set
// whose every number has arrived is closed. At most kMaxOpenSegmentSets are
// remembered; the least recently used is forgotten first (its late segments
// then start a set of their own, which only splits the sending lock).
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kel::queue {

inline constexpr int64_t kSegmentSetIdleSeconds = 30 * 60;
inline constexpr size_t kMaxOpenSegmentSets = 20000;

// The number for segment `number` of `count` of the set `key`; `now` in
// seconds (any monotonic or wall clock, used only for idleness).
uint32_t SegmentSetNumber(std::string_view key, uint32_t count, uint32_t number, int64_t now);

}  // namespace kel::queue
