// Reads and writes that ride out a transient lack of system resources.
//
// A call that fails with ENOMEM, ENOBUFS or EAGAIN is repeated after a pause
// that grows by 100 ms per retry, at most 20 calls in all; EINTR is repeated
// at once and not counted. The outcome says how many retries it took, so the
// caller can note them in its own log. Thread-safe; blocks while pausing.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kel::fs {

struct [[nodiscard]] RetriedIo {
  ssize_t bytes = 0;     // read or written; -1 on failure
  int error = 0;         // errno of the last failed call
  unsigned retries = 0;  // calls repeated after a transient failure
  bool ok() const { return bytes >= 0; }
};

// One read of up to `length` octets.
RetriedIo ReadRetrying(int fd, void* buffer, size_t length);
// Writes all `length` octets (short writes continue).
RetriedIo WriteAllRetrying(int fd, const void* buffer, size_t length);

}  // namespace kel::fs
