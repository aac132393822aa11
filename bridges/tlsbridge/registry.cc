/*
 * Keeps a process-wide table from numeric handles to shared sessions under one mutex.
 * RegisterSession takes ownership and issues the next counter value, FindSession hands out a
 * shared reference, and ReleaseSession drops only the table's reference, so a session ends once
 * the last caller still using it returns.
 */
#include "bridges/tlsbridge/registry.h"

#include <mutex>
#include <unordered_map>

namespace kel::tls {

namespace {

std::mutex g_mu;
uintptr_t g_next = 1;                                                // guarded by g_mu
std::unordered_map<uintptr_t, std::shared_ptr<Session>> g_sessions;  // guarded by g_mu

}  // namespace

uintptr_t RegisterSession(std::unique_ptr<Session> session) {
  std::shared_ptr<Session> shared(std::move(session));
  std::lock_guard lock(g_mu);
  // The counter starts at 1, so 0 is never issued as a handle.
  uintptr_t handle = g_next++;
  g_sessions.emplace(handle, std::move(shared));
  return handle;
}

std::shared_ptr<Session> FindSession(uintptr_t handle) {
  std::lock_guard lock(g_mu);
  auto it = g_sessions.find(handle);
  return it == g_sessions.end() ? nullptr : it->second;
}

bool ReleaseSession(uintptr_t handle) {
  std::shared_ptr<Session> session;  // destroyed after the lock is released
  std::lock_guard lock(g_mu);
  auto it = g_sessions.find(handle);
  if (it == g_sessions.end()) return false;
  session = std::move(it->second);
  g_sessions.erase(it);
  return true;
}

size_t SessionCount() {
  std::lock_guard lock(g_mu);
  return g_sessions.size();
}

}  // namespace kel::tls
