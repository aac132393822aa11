/*
 * Appends timestamped lines to UCPDEBUG.LOG while debug mode is on; Problem also writes to stderr
 * whatever the mode. The log path is looked up again and the file opened for every line, so a
 * changed debug-log directory takes effect on the next write. The mutex serializes only the open
 * and the write, so lines from different threads are not interleaved.
 */
#include "bridges/emiwire/debug_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "userstore/userstore.h"

namespace kel::emi {
namespace {

// Relaxed ordering is enough because the flag guards no other data.
std::atomic<bool> g_enabled{false};
std::mutex g_mu;

std::string LogPath() {
  // Zeroed so that the buffer is a terminated string even if nothing is written into it.
  char dir[1024] = {0};
  GetDebugLogDirectory(dir, sizeof dir);
  return fs::WithSlash(dir) + "UCPDEBUG.LOG";
}

}  // namespace

void SetDebugEnabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
bool DebugEnabled() { return g_enabled.load(std::memory_order_relaxed); }

void DebugWrite(std::string_view tag, std::string_view text) {
  if (!DebugEnabled()) return;
  LocalTime now = LocalNow();
  char time[32];
  snprintf(time, sizeof time, "%02d:%02d:%02d:%03d ", now.hour, now.minute, now.second,
           now.millisecond);
  std::string line = time + std::string(tag) + ":  " + std::string(text) + "\r\n";
  // The line is formatted before the lock is taken, keeping the locked part short.
  std::lock_guard lock(g_mu);
  UniqueFd fd = fs::OpenFile(LogPath(), fs::OpenMode::kAppendCreate);
  if (fd.valid()) (void)fs::WriteAllFd(fd.get(), line);
}

void Problem(std::string_view tag, std::string_view text) {
  DebugWrite(tag, text);
  // %.*s with the view's size, because a string_view need not end in a NUL.
  fprintf(stderr, "emiwire %.*s: %.*s\n", static_cast<int>(tag.size()), tag.data(),
          static_cast<int>(text.size()), text.data());
}

}  // namespace kel::emi
