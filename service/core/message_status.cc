/*
 * Maps message states to and from their names and keeps the process-wide list of status listeners.
 * kNames is in enum order, so a state's integer value is its index in both directions.
 */
#include "service/core/message_status.h"

#include <vector>

namespace kel::core {
namespace {

constexpr std::string_view kNames[] = {"queued",  "sent",     "delivered", "undeliverable",
                                       "expired", "rejected", "failed"};

std::vector<StatusListener>& Listeners() {
  // The list is never destroyed, so a thread notifying during exit never reaches a destroyed
  // vector.
  static auto* listeners = new std::vector<StatusListener>;  // lives as long as the threads
  return *listeners;
}

}  // namespace

std::string_view MessageStateName(MessageState state) { return kNames[static_cast<int>(state)]; }

// Matching is exact and case-sensitive; on no match, *state is left unchanged.
bool MessageStateFromName(std::string_view name, MessageState* state) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) {
      *state = static_cast<MessageState>(i);
      return true;
    }
  }
  return false;
}

bool IsFinalState(MessageState state) {
  return state != MessageState::kQueued && state != MessageState::kSent;
}

void AddStatusListener(StatusListener listener) { Listeners().push_back(std::move(listener)); }

void NotifyStatusListeners(const MessageStatus& now, int report_type, std::string_view answer) {
  // Listeners are called in the order they were added, on the caller's thread, and this code takes
  // no lock.
  for (const StatusListener& listener : Listeners()) listener(now, report_type, answer);
}

}  // namespace kel::core
