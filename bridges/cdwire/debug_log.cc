/*
 * Appends time-stamped lines to the CIMD debug log. Debug writes only while the atomic flag is
 * set, and Problem always writes. Each line opens the file in append mode, writes and closes it
 * under one mutex, so lines from several threads never interleave. A file that cannot be opened
 * drops the line silently.
 */
#include "bridges/cdwire/debug_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "userstore/userstore.h"

namespace kel::cimd {
namespace {

std::atomic<bool> g_debug{false};
std::mutex g_file;

// The time stamp and the line are built before the lock is taken, so the lock is held only for the
// file work.
void Write(std::string_view tag, std::string_view text) {
  LocalTime t = LocalNow();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d:%03d ", t.hour, t.minute, t.second,
                t.millisecond);
  std::string line = stamp;
  line.append(tag).append(":  ").append(text).append("\r\n");
  std::lock_guard<std::mutex> lock(g_file);
  std::string path = userstore::DebugLogDir() + "CIMDDEBUG.LOG";
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace

void SetDebug(bool on) { g_debug = on; }
bool DebugOn() { return g_debug; }

void Debug(std::string_view tag, std::string_view text) {
  if (g_debug) Write(tag, text);
}

void Problem(std::string_view tag, std::string_view text) { Write(tag, text); }

}  // namespace kel::cimd
