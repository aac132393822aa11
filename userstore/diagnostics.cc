// Error reporting, the state generation and the test reset hook.
//
// The last error is per thread, so UserStoreLastError() answers for the
// caller's own last failure. The log callback is one process-wide pointer;
// until one is set, lines go to stderr. Lines are reported with no lock of
// the store held, so the callback may use the store itself.

#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "userstore/internal.h"
#include "userstore/testing.h"
#include "userstore/userstore.h"

namespace userstore::internal {
namespace {

using LogCallback = void (*)(const char*);

std::atomic<LogCallback> g_callback{nullptr};
std::atomic<uint64_t> g_generation{1};
thread_local std::string t_last_error;
thread_local bool t_in_callback = false;

void OnForkChild() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

// A child of fork() must not use connections opened by its parent.
void RegisterForkHandler() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &OnForkChild); });
}

}  // namespace

void ReportError(std::string_view line) {
  t_last_error.assign(line);
  // A callback that calls back into the store (the debug log asks for its
  // directory) and fails again must not recurse: that line is only kept.
  if (t_in_callback) return;
  t_in_callback = true;
  if (LogCallback cb = g_callback.load(std::memory_order_acquire)) {
    std::string copy = t_last_error;  // the callback may overwrite t_last_error
    cb(copy.c_str());
  } else {
    fprintf(stderr, "%s\n", t_last_error.c_str());
  }
  t_in_callback = false;
}

uint64_t Generation() {
  RegisterForkHandler();
  return g_generation.load(std::memory_order_acquire);
}

void BumpGeneration() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

unsigned CopyToBuffer(std::string_view value, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  if (n > 0) memmove(buffer, value.data(), n);  // the value may be the buffer itself
  buffer[n] = '\0';
  return static_cast<unsigned>(n);
}

void ResetForTesting() {
  BumpGeneration();
  ResetMessageIds();
  ResetAccounts();
  ResetIni();
  ResetPasswordCache();
  ResetDirectories();
}

}  // namespace userstore::internal

extern "C" {

US_API const char* UserStoreLastError(void) { return userstore::internal::t_last_error.c_str(); }

US_API void UserStoreSetLogCallback(void (*callback)(const char* line)) {
  userstore::internal::g_callback.store(callback, std::memory_order_release);
}

}  // extern "C"
