/*
 * Wraps the platform's retrying reads and writes, notes in the debug log any call that needed
 * retries, and copies a failed call's error into errno.
 */
#include "service/core/retry_io.h"

#include <cerrno>
#include <string>

#include "platform/retry_io.h"
#include "service/core/debug_log.h"

namespace kel::core {
namespace {

// Notes the retries of one call in the debug log; errno is kept.
void ReportRetries(const char* source, const fs::RetriedIo& io) {
  // Calls without retries log nothing.
  if (io.retries == 0) return;
  if (io.ok())
    DebugLinef(source, "Debug:  ERROR_NO_SYSTEM_RESOURCES triggered %u retry attempt%s", io.retries,
               io.retries == 1 ? "" : "s");
  else
    DebugLine(source, "Debug:  ERROR_NO_SYSTEM_RESOURCES failed");
}

}  // namespace

long ReadFileWithRetry(int fd, void* buffer, size_t length) {
  fs::RetriedIo io = fs::ReadRetrying(fd, buffer, length);
  ReportRetries("ReadFileWithRetry", io);
  // errno is changed only on failure.
  if (!io.ok()) errno = io.error;
  return static_cast<long>(io.bytes);
}

bool WriteFileWithRetry(int fd, const void* buffer, size_t length) {
  fs::RetriedIo io = fs::WriteAllRetrying(fd, buffer, length);
  ReportRetries("WriteFileWithRetry", io);
  if (!io.ok()) errno = io.error;
  return io.ok();
}

bool WriteStringWithRetry(int fd, std::string_view text) {
  return WriteFileWithRetry(fd, text.data(), text.size());
}

bool WriteLineWithRetry(int fd, std::string_view text) {
  std::string line(text);
  // Carriage returns and line feeds become spaces, so the text stays on one line with its length
  // unchanged.
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return WriteFileWithRetry(fd, line.data(), line.size());
}

}  // namespace kel::core
