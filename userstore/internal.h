// Private declarations shared by the pieces of libuserstore.so.
//
// Failures are reported in one way everywhere: ReportError() keeps the line
// as the calling thread's last error and hands it to the log callback. The C
// exports run their bodies through NoThrow() so that no exception (in
// practice only std::bad_alloc) ever crosses the C boundary.
//
// State generation: every cached resource (database connections, snapshots)
// records the generation it was made in. A fork (in the child) and the test
// reset hook start a new generation, so a child never touches a connection
// its parent opened and a test never sees the previous test's data root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace userstore::internal {

// Keeps `line` as the thread's last error and passes it to the log callback.
void ReportError(std::string_view line);
inline void ReportError(const kel::Status& st) { ReportError(st.message()); }

// Current state generation (see above).
uint64_t Generation();
// Starts a new generation; caches notice it on their next use.
void BumpGeneration();

// Copies `value` into a C buffer of `size` bytes, cut to size - 1 characters
// and NUL-terminated. Returns the number of characters copied.
unsigned CopyToBuffer(std::string_view value, char* buffer, size_t size);
// A text field of a fixed-size C structure: up to the first NUL or its size.
inline std::string_view FieldText(const char* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  return std::string_view(field, n);
}

// Module resets used by the test hook (see testing.h).
void ResetDirectories();
void ResetIni();
void ResetAccounts();
void ResetMessageIds();
void ResetPasswordCache();

template <class R, class F>
R NoThrow(R failed, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    ReportError("user store: out of memory");
    return failed;
  }
}

template <class F>
void NoThrowVoid(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    ReportError("user store: out of memory");
  }
}

}  // namespace userstore::internal
