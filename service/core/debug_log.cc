#include "service/core/debug_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log_line.h"
#include "service/core/paths.h"
#include "service/core/retry_io.h"
#include "service/core/settings.h"
#include "service/core/threads.h"

namespace kel::core {
namespace {

// Debug lines are copied to standard output while they are written to the
// debug log, or always when RELAY_CONSOLE is set to a true value (a run in a
// terminal or under a test); otherwise nothing goes there.
bool ConsoleForced() {
  static const bool forced = [] {
    const char* value = getenv("RELAY_CONSOLE");
    return value && ParseBool(value);
  }();
  return forced;
}

void Echo(std::string_view source, std::string_view text) {
  std::string line;
  line.reserve(source.size() + text.size() + 3);
  line.append(source).append(": ").append(text).push_back('\n');
  fwrite(line.data(), 1, line.size(), stdout);
}

class DebugLog {
 public:
  void Write(std::string_view source, std::string_view text) {
    LocalTime now = LocalNow();
    char prefix[48];
    snprintf(prefix, sizeof prefix, "%02u:%02u:%02u:%03u [%u] ", now.hour, now.minute, now.second,
             now.millisecond, CurrentThreadNumber());
    std::string line;
    line.reserve(64 + source.size() + text.size());
    line.append(prefix).append(source).append(":  ").append(text).append("\r\n");

    std::lock_guard<std::mutex> lock(mu_);
    uint64_t limit = Settings().debug_max_size;
    bool forced = fd_.valid() && limit != 0 && size_ > limit;
    if (day_ != now.day || forced) Rotate(now);
    if (!fd_.valid()) return;
    if (WriteFileWithRetry(fd_.get(), line.data(), line.size())) size_ += line.size();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    fd_.reset();
    day_ = -1;
  }

 private:
  // Close, drop the backup, move the log to the backup (deleting it when the
  // rename fails, so the log never grows past one rotation), open anew. The
  // rename is atomic here, so no pause is needed around it.
  void Rotate(const LocalTime& now) {
    fd_.reset();
    std::string dir = DebugLogDir();
    std::string log = dir + "SMSDEBUG.LOG", bak = dir + "SMSDEBUG.BAK";
    (void)fs::RemoveFile(bak);
    if (!fs::RenameFile(log, bak).ok()) (void)fs::RemoveFile(log);
    fd_ = fs::OpenFile(log, fs::OpenMode::kAppendCreate);
    day_ = now.day;
    size_ = 0;
    struct stat st;
    if (fd_.valid() && ::fstat(fd_.get(), &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }

  std::mutex mu_;
  UniqueFd fd_;   // guarded by mu_
  int day_ = -1;  // day of month at opening; -1 = unset, so the first line rotates
  uint64_t size_ = 0;
};

DebugLog& TheDebugLog() {
  static DebugLog* log = new DebugLog;  // outlives every thread
  return *log;
}

}  // namespace

bool DebugWanted() { return Settings().debug || ConsoleForced(); }

void DebugLine(std::string_view source, std::string_view text) {
  DebugLineIf(Settings().debug, source, text);
}

void DebugLineIf(bool enabled, std::string_view source, std::string_view text) {
  bool console = enabled || ConsoleForced();
  if (!console) return;
  // One call, one line: a trailing line break is dropped, inner ones escaped.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string safe = EscapeLineBreaks(text);
  if (enabled) TheDebugLog().Write(source, safe);
  Echo(source, safe);
}

void DebugLinef(const char* source, const char* format, ...) {
  if (!DebugWanted()) return;
  char small[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    DebugLine(source, std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  DebugLine(source, big);
}

std::string HexDumpLine(std::span<const uint8_t> octets) {
  std::string line;
  char hex[4];
  for (size_t i = 0; i < octets.size() && i < 16; ++i) {
    if (i == 8) line += "  ";
    snprintf(hex, sizeof hex, "%02X ", octets[i]);
    line += hex;
  }
  if (line.size() < 60) line.append(60 - line.size(), ' ');
  for (size_t i = 0; i < octets.size() && i < 16; ++i)
    line.push_back(octets[i] < 0x20 || octets[i] > 0x7E ? ' ' : static_cast<char>(octets[i]));
  return line;
}

void HexDump(std::string_view source, std::span<const uint8_t> octets) {
  if (!Settings().debug) return;
  DebugLinef(std::string(source).c_str(), "Packet Length is %u bytes",
             static_cast<unsigned>(octets.size()));
  for (size_t i = 0; i < octets.size(); i += 16)
    DebugLine(source, HexDumpLine(octets.subspan(i, std::min<size_t>(16, octets.size() - i))));
}

void CloseDebugLog() { TheDebugLog().Close(); }

}  // namespace kel::core
