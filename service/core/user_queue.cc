#include "service/core/user_queue.h"

#include <mutex>

#include "platform/text.h"

namespace kel::core {
namespace {

std::mutex g_mu;
UserQueueEntry* g_head = nullptr;  // guarded by g_mu; entries are never freed

}  // namespace

UserQueueEntry* UserQueueFor(std::string_view user) {
  std::string_view key = user.empty() ? kSystemQueueUser : user;
  std::lock_guard<std::mutex> lock(g_mu);
  UserQueueEntry* entry = g_head;
  while (entry && !EqualsNoCase(entry->user, key)) entry = entry->next;
  if (!entry) {
    entry = new UserQueueEntry;  // lives for the whole process
    entry->user = std::string(key);
    entry->next = g_head;
    g_head = entry;
  }
  entry->references.fetch_add(1);
  entry->references.fetch_sub(1);
  return entry;
}

}  // namespace kel::core
