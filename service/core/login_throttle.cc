/*
 * Counts failed logins in two tables under one mutex: one keyed by client address, one by
 * lower-cased account name. NoteFailedLogin counts in both and returns the larger count.
 * NoteGoodLogin clears the name entry only. MakeRoom keeps each table within its size, and Count
 * restarts counts that have gone stale.
 */
#include "service/core/login_throttle.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/text.h"

namespace kel::core {
namespace {

// Keys are cut to this many bytes, so long inputs make keys of bounded length.
constexpr size_t kMaxKey = 64;

struct Failures {
  unsigned count = 0;
  uint32_t last_ms = 0;
};

using Table = std::unordered_map<std::string, Failures>;

std::mutex g_mu;
Table g_by_address;  // guarded by g_mu
Table g_by_name;     // guarded by g_mu; names folded to lower case

std::string NameKey(std::string_view user) { return ToLowerAscii(user.substr(0, kMaxKey)); }

// Drops forgotten entries when the table is full, then the oldest if it is
// still full.
void MakeRoom(Table* table, uint32_t now_ms) {
  if (table->size() < kMaxEntries) return;
  // Ages come from unsigned subtraction, which stays right when the millisecond counter wraps.
  std::erase_if(*table, [&](const auto& e) { return now_ms - e.second.last_ms >= kForgetAfterMs; });
  if (table->size() < kMaxEntries) return;
  auto oldest = std::min_element(table->begin(), table->end(), [&](const auto& a, const auto& b) {
    // Ages are compared rather than timestamps, so the entry with the largest age, the oldest,
    // comes out as the minimum.
    return now_ms - a.second.last_ms > now_ms - b.second.last_ms;
  });
  table->erase(oldest);
}

unsigned Count(Table* table, const std::string& key, uint32_t now_ms) {
  auto it = table->find(key);
  if (it == table->end()) {
    MakeRoom(table, now_ms);
    it = table->emplace(key, Failures{}).first;
  }
  Failures& f = it->second;
  // A count idle for kForgetAfterMs or more restarts, so the first failure after a quiet spell
  // returns 1.
  if (now_ms - f.last_ms >= kForgetAfterMs) f.count = 0;
  f.count = std::min(f.count + 1, kMaxFailures);
  f.last_ms = now_ms;
  return f.count;
}

}  // namespace

unsigned NoteFailedLogin(std::string_view peer, std::string_view user, uint32_t now_ms) {
  std::lock_guard lock(g_mu);
  unsigned n = Count(&g_by_address, std::string(peer.substr(0, kMaxKey)), now_ms);
  // An empty user name is counted by address only.
  if (!user.empty()) n = std::max(n, Count(&g_by_name, NameKey(user), now_ms));
  return n;
}

void NoteGoodLogin(std::string_view user) {
  std::lock_guard lock(g_mu);
  g_by_name.erase(NameKey(user));
}

}  // namespace kel::core
