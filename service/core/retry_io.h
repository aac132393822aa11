// The service's reads and writes that retry on a transient lack of system
// resources (platform/retry_io.h), with every retry noted in the debug log.
// Any thread may call.
#pragma once

#include <cstddef>
#include <string_view>

namespace kel::core {

// -1 / false on failure with errno set.
long ReadFileWithRetry(int fd, void* buffer, size_t length);
bool WriteFileWithRetry(int fd, const void* buffer, size_t length);
// Writes a string as it is / with every CR and LF turned into a space.
bool WriteStringWithRetry(int fd, std::string_view text);
bool WriteLineWithRetry(int fd, std::string_view text);

}  // namespace kel::core
