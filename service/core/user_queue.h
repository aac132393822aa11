// User queue entries: one per user name (ignoring case; "**system**" for
// requests without a user), each with a running message sequence number that
// spreads the user's files over numbered sub-queue directories.
//
// Entries are created on first use and live until the process ends, so a
// pointer to one stays valid. The table is guarded by one lock, held for the
// look-up only; the sequence counter is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kel::core {

inline constexpr std::string_view kSystemQueueUser = "**system**";

struct UserQueueEntry {
  std::string user;
  std::atomic<uint32_t> references{0};
  std::atomic<uint32_t> sequence{0};
  // SMPP sessions: the least time between two accepted messages, the tick
  // of the last one (under send_lock) and the messages delivered to them.
  std::atomic<uint32_t> send_interval_ms{0};
  std::mutex send_lock;
  uint32_t last_send_tick = 0;
  std::atomic<uint32_t> delivered{0};
};

// The entry of `user` ("**system**" when empty), created when missing; takes
// and releases a reference as the request cycle does.
UserQueueEntry* UserQueueFor(std::string_view user);

// The value to use for the next file; post-increments.
inline uint32_t NextSequence(UserQueueEntry* entry) { return entry->sequence.fetch_add(1); }

}  // namespace kel::core
