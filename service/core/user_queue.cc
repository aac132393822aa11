#include "service/core/user_queue.h"

#include <mutex>
#include <unordered_map>

#include "platform/text.h"

namespace kel::core {
namespace {

std::mutex g_mu;
// By lower-cased user name, so that a look-up costs the same with ten
// thousand accounts as with one. Neither the table nor its entries are ever
// freed: threads may still hold an entry while the process ends.
auto& g_entries = *new std::unordered_map<std::string, UserQueueEntry*>;  // guarded by g_mu

}  // namespace

UserQueueEntry* UserQueueFor(std::string_view user) {
  std::string key = ToLowerAscii(user.empty() ? kSystemQueueUser : user);
  std::lock_guard<std::mutex> lock(g_mu);
  UserQueueEntry*& entry = g_entries[key];
  if (!entry) {
    entry = new UserQueueEntry;  // lives for the whole process
    entry->user = std::string(user.empty() ? kSystemQueueUser : user);
  }
  entry->references.fetch_add(1);
  entry->references.fetch_sub(1);
  return entry;
}

}  // namespace kel::core
