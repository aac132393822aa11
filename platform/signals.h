// Process signals.
//
// SIGINT and SIGTERM raise the stop flag and nothing else (the handler must
// stay async-signal-safe); the supervision loop notices the flag and logs.
// SIGHUP (log-off) and SIGPIPE (peer closed a socket) are ignored.
//
// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) run the crash
// handler on an alternate stack: it writes one crash record with async-
// signal-safe calls only and ends the process with the crash exit code. Only
// the first fault of the process writes a record; a second faulting thread
// waits for the first to end the process.
#pragma once

#include <atomic>
#include <string>

namespace kel {

void InstallStopSignals(std::atomic<bool>* stop_flag);
// The signal that raised the stop flag, 0 when none did.
int StopSignalSeen();

struct CrashHooks {
  // The calling thread's number and description (may be empty). Must be
  // async-signal-safe: it runs inside the fault handler.
  void (*describe_thread)(unsigned* number, const char** description) = nullptr;
  // Called after the record is written, e.g. to add a debug line through a
  // raw write(). Must be async-signal-safe.
  void (*after_record)(unsigned number) = nullptr;
};

inline constexpr int kCrashExitCode = 45233;

// `except_log_path` is opened (created when absent) for append at fault time.
void InstallCrashHandler(const std::string& except_log_path, CrashHooks hooks,
                         int exit_code = kCrashExitCode);
// The crash record prints local time from an offset captured here; call it
// again after a daylight-saving change (the service does so hourly).
void RefreshCrashClock();

// Gives the calling thread its own alternate signal stack, so a stack
// overflow still produces a crash record. Released when the object dies.
class ThreadAltStack {
 public:
  ThreadAltStack();
  ~ThreadAltStack();
  ThreadAltStack(const ThreadAltStack&) = delete;
  ThreadAltStack& operator=(const ThreadAltStack&) = delete;

 private:
  void* stack_ = nullptr;
};

// Async-signal-safe formatting helpers (exposed for the hooks).
// Appends text to buf (NUL-terminated, capacity cap); returns the new length.
size_t SafeAppend(char* buf, size_t len, size_t cap, const char* text);
size_t SafeAppendUInt(char* buf, size_t len, size_t cap, unsigned long value, int min_digits = 1);

}  // namespace kel
