// Shrinking a queue directory that has grown large and is empty again.
//
// A directory never gives back the room its entries took: after a backlog of
// 100,000 files is sent, the empty queue root still spans megabytes, and
// every later listing reads all of it. CompactQueueRoot() swaps such a root
// for a fresh directory in one step (renameat2 RENAME_EXCHANGE) and then
// moves anything the old one still holds (a file a writer published at that
// moment, the left-out sub-queue) into the new one under the same name,
// never replacing; the old directory is removed once empty. A writer never
// loses a file: one that resolves the queue's path before the swap lands in
// the old directory and is moved over, one after it lands in the new one.
//
// The old directory is parked as ".<name>.compact" beside the root until it
// is empty; one left by a crash is emptied into the root at the next call.
// Called by the walks of queue consumers; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::queue {

// A queue root whose directory file is at least this large is compacted once
// it holds nothing (apart from `keep`) and has not changed for a while.
inline constexpr int64_t kCompactRootBytes = 256 * 1024;

// Compacts `root` (ending with '/') when it is large, unchanged for the
// grace period and holds no entry but `keep`; true when it was compacted.
// Checks at most once a minute per root after a refusal.
bool CompactQueueRoot(const std::string& root, std::string_view keep = {});

// The same without the size, age and rate rules (tests).
bool CompactQueueRootNow(const std::string& root, std::string_view keep = {});

}  // namespace kel::queue
