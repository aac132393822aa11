#include "platform/retry_io.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kel::fs {
namespace {

constexpr unsigned kMaxCalls = 20;

bool Transient(int err) { return err == ENOMEM || err == ENOBUFS || err == EAGAIN; }

// After a failed call: true when the call should be repeated (after a pause
// for a transient failure); false when `out` now holds the failure.
bool RetryAfter(int err, RetriedIo* out) {
  if (err == EINTR) return true;
  if (!Transient(err) || out->retries + 1 >= kMaxCalls) {
    out->bytes = -1;
    out->error = err;
    return false;
  }
  ++out->retries;
  std::this_thread::sleep_for(std::chrono::milliseconds(100 * out->retries));
  return true;
}

}  // namespace

RetriedIo ReadRetrying(int fd, void* buffer, size_t length) {
  RetriedIo out;
  for (;;) {
    ssize_t n = ::read(fd, buffer, length);
    if (n >= 0) {
      out.bytes = n;
      return out;
    }
    if (!RetryAfter(errno, &out)) return out;
  }
}

RetriedIo WriteAllRetrying(int fd, const void* buffer, size_t length) {
  RetriedIo out;
  const char* p = static_cast<const char*>(buffer);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n >= 0) {
      p += n;
      length -= static_cast<size_t>(n);
      out.bytes += n;
      continue;
    }
    if (!RetryAfter(errno, &out)) return out;
  }
  return out;
}

}  // namespace kel::fs
