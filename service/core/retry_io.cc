#include "service/core/retry_io.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "service/core/debug_log.h"

namespace kel::core {
namespace {

bool Transient(int err) { return err == ENOMEM || err == ENOBUFS || err == EAGAIN; }

void ReportRetries(const char* source, unsigned retries, bool ok) {
  if (retries == 0) return;
  if (ok)
    DebugLinef(source, "Debug:  ERROR_NO_SYSTEM_RESOURCES triggered %u retry attempt%s", retries,
               retries == 1 ? "" : "s");
  else
    DebugLine(source, "Debug:  ERROR_NO_SYSTEM_RESOURCES failed");
}

}  // namespace

long ReadFileWithRetry(int fd, void* buffer, size_t length) {
  unsigned retries = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, length);
    if (n >= 0) {
      ReportRetries("ReadFileWithRetry", retries, true);
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    if (!Transient(errno) || retries + 1 >= 20) {
      int err = errno;
      ReportRetries("ReadFileWithRetry", retries, false);
      errno = err;
      return -1;
    }
    ++retries;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * retries));
  }
}

bool WriteFileWithRetry(int fd, const void* buffer, size_t length) {
  const char* p = static_cast<const char*>(buffer);
  unsigned retries = 0;
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n >= 0) {
      p += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (!Transient(errno) || retries + 1 >= 20) {
      int err = errno;
      ReportRetries("WriteFileWithRetry", retries, false);
      errno = err;
      return false;
    }
    ++retries;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * retries));
  }
  ReportRetries("WriteFileWithRetry", retries, true);
  return true;
}

bool WriteStringWithRetry(int fd, std::string_view text) {
  return WriteFileWithRetry(fd, text.data(), text.size());
}

bool WriteLineWithRetry(int fd, std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return WriteFileWithRetry(fd, line.data(), line.size());
}

}  // namespace kel::core
