/*
 * Handles process signals: SIGINT and SIGTERM just record the signal and raise a caller's stop
 * flag, while fatal signals and uncaught C++ exceptions reach one handler that appends a dated
 * crash record to a log file and exits. InstallCrashHandler and RefreshCrashClock copy everything
 * that handler needs into globals beforehand, so at fault time it only formats into a stack buffer
 * and makes raw system calls.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

namespace kel {
namespace {

std::atomic<bool>* g_stop_flag = nullptr;
volatile sig_atomic_t g_stop_signal = 0;

char g_except_path[4096];
CrashHooks g_hooks;
int g_exit_code = kCrashExitCode;
// Seconds east of UTC from localtime_r, read outside the handler; the handler only adds it.
std::atomic<long> g_gmtoff{0};
std::atomic<int> g_crash_owner{0};  // 0 until the first fault claims it

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

void OnStopSignal(int sig) {
  g_stop_signal = sig;
  if (g_stop_flag) g_stop_flag->store(true);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long z, int* y, unsigned* m, unsigned* d) {
  // Trace for z = 0: z becomes 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1, month
  // 1 and year 1969 + 1 = 1970. mp 0 is March, hence the year bump for months 1 and 2.
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long yy = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (*m <= 2));
}

// Retries EINTR and short writes; any other error drops the rest, as a crash has nowhere to report
// it.
void WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void OnFatalSignal(int sig) {
  int expected = 0;
  // The first fatal signal swaps 0 for its number and writes the record; a later one from another
  // thread parks in pause() until the owner's _exit ends the process.
  if (!g_crash_owner.compare_exchange_strong(expected, sig)) {
    // Another thread is writing the record and will end the process.
    for (;;) pause();
  }
  unsigned number = 0;
  const char* description = "";
  if (g_hooks.describe_thread) g_hooks.describe_thread(&number, &description);
  if (!description) description = "";

  char rec[1024];
  size_t n = 0;
  n = SafeAppend(rec, n, sizeof rec, "Exception occurred in thread #");
  n = SafeAppendUInt(rec, n, sizeof rec, number);
  n = SafeAppend(rec, n, sizeof rec, "\r\nThread Description:  ");
  n = SafeAppend(rec, n, sizeof rec, description);
  n = SafeAppend(rec, n, sizeof rec, "\r\n");

  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long local = static_cast<long>(ts.tv_sec) + g_gmtoff.load();
  // Floor division keeps secs non-negative before 1970: local = -1 gives days -1 and secs 86399.
  long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  long secs = local - days * 86400;
  int year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  n = SafeAppend(rec, n, sizeof rec, kMonths[month - 1]);
  n = SafeAppend(rec, n, sizeof rec, " ");
  n = SafeAppendUInt(rec, n, sizeof rec, day);
  n = SafeAppend(rec, n, sizeof rec, ", ");
  n = SafeAppendUInt(rec, n, sizeof rec, static_cast<unsigned long>(year));
  n = SafeAppend(rec, n, sizeof rec, " @ ");
  n = SafeAppendUInt(rec, n, sizeof rec, static_cast<unsigned long>(secs / 3600), 2);
  n = SafeAppend(rec, n, sizeof rec, ":");
  n = SafeAppendUInt(rec, n, sizeof rec, static_cast<unsigned long>(secs / 60 % 60), 2);
  n = SafeAppend(rec, n, sizeof rec, "\r\n-------\r\n");

  // If the log cannot be opened the record is lost, but the hook and the exit still run.
  int fd = open(g_except_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd >= 0) {
    WriteAll(fd, rec, n);
    close(fd);
  }
  if (g_hooks.after_record) g_hooks.after_record(number);
  _exit(g_exit_code);
}

// InstallCrashHandler registers this together with OnFatalSignal, so raising SIGABRT writes the
// record; the _exit covers a raise that returns.
void OnTerminate() {
  // An escaping C++ exception: turn it into the same crash path.
  raise(SIGABRT);
  _exit(g_exit_code);
}

}  // namespace

// Copies while room remains for the terminator and NUL-terminates whenever cap is non-zero: cap 4,
// len 0 and "hello" leave "hel" and return 3.
size_t SafeAppend(char* buf, size_t len, size_t cap, const char* text) {
  while (*text && len + 1 < cap) buf[len++] = *text++;
  if (cap) buf[len < cap ? len : cap - 1] = '\0';
  return len;
}

size_t SafeAppendUInt(char* buf, size_t len, size_t cap, unsigned long value, int min_digits) {
  char digits[24];
  int count = 0;
  do {
    // Digits come out least significant first, get zero padding, then are copied reversed: 7 with
    // min_digits 2 gives "07".
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && count < 20);
  while (count < min_digits && count < 20) digits[count++] = '0';
  while (count > 0 && len + 1 < cap) buf[len++] = digits[--count];
  if (cap) buf[len < cap ? len : cap - 1] = '\0';
  return len;
}

void InstallStopSignals(std::atomic<bool>* stop_flag) {
  g_stop_flag = stop_flag;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGHUP, &ignore, nullptr);
  sigaction(SIGPIPE, &ignore, nullptr);
}

int StopSignalSeen() { return g_stop_signal; }

void RefreshCrashClock() {
  time_t now = time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  g_gmtoff.store(parts.tm_gmtoff);
}

void InstallCrashHandler(const std::string& except_log_path, CrashHooks hooks, int exit_code) {
  size_t len = except_log_path.size() < sizeof g_except_path - 1 ? except_log_path.size()
                                                                 : sizeof g_except_path - 1;
  std::memcpy(g_except_path, except_log_path.data(), len);
  g_except_path[len] = '\0';
  g_hooks = hooks;
  g_exit_code = exit_code;
  // The globals are filled before any handler is installed, so an early fault already sees the
  // path, hooks and offset.
  RefreshCrashClock();
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  // SA_ONSTACK runs the handler on the thread's ThreadAltStack when it has one, so a stack
  // overflow still gets a record; the full mask blocks other signals while it is written.
  sa.sa_flags = SA_ONSTACK;
  sigfillset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
  std::set_terminate(OnTerminate);
}

// From the heap rather than a mapping of its own: threads come and go with
// every connection, and unmapping a stack costs a TLB shootdown on every core.
constexpr size_t kAltStackSize = 64 * 1024;

ThreadAltStack::ThreadAltStack() {
  void* mem = std::malloc(kAltStackSize);
  if (!mem) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    std::free(mem);
    return;
  }
  stack_ = mem;
}

ThreadAltStack::~ThreadAltStack() {
  if (!stack_) return;
  stack_t ss{};
  // Disabled before freeing so no signal lands on freed memory.
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  std::free(stack_);
}

}  // namespace kel
