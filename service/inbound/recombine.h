// Long inbound messages: each segment is parked as a segment file in the
// inbound queue, named sender + "-" + reference + "-" + count + "-" + number
// + ".SAR" (the sender's '-' and any path separator as '_', the reference
// in upper-case hex, count and number in decimal). The recombination pass,
// run by one inbound thread after each scan, joins every complete set into
// one new inbound file (".in") in number order and removes the segments.
// A set still incomplete 30 minutes after its first segment was written is
// given up: what has arrived is joined, nothing is created for the missing
// parts (one log line names them). A duplicate segment keeps the first copy.
// Segment names that do not parse become ".SMS".
//
// The waiting sets are also known in memory, so a pass looks only at the
// sets that changed or ran out of time (the directory is read whole on the
// first pass and every ten minutes). Parking keeps their number within
// "LongMessageMaxWaitingPerSender" and "LongMessageMaxWaiting": beyond
// either, the oldest set (of that sender, or of all) is given up at once
// with a log line, so its parts still reach the recipient.
//
// The recombined file holds the sender, the first non-empty segment's
// recipient, connection, pid, dcs, receipt flags and id, a port header
// ("060504" + ports) when that segment had one, "Binary" unless the DCS is
// the GSM 7-bit alphabet, and the joined data (7-bit segments with a header
// unpacked into text first).
//
// Segment files are claimed like any queue file while a set is joined, so a
// crash in between leaves the segments (the set is joined again, never
// lost). Only one thread may run the pass at a time; joins are serialised
// with the ones parking starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/inbound/udh_info.h"

namespace kel::inbound {

// The segment file's name (no directory).
std::string SegmentName(std::string_view sender, const UdhInfo& udh);

enum class ParkResult { kParked, kDuplicate, kFailed };

// Writes the inbound file's content as its segment file.
ParkResult ParkSegment(std::string_view content, std::string_view sender, const UdhInfo& udh);

// One pass over the segment files; `now` is the current time (seconds since
// 1970). Returns the number of messages created.
size_t RecombineSARMessages(int64_t now);

}  // namespace kel::inbound
