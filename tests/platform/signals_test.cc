/*
 * Tests the crash handler, the stop-signal handlers and the bounded append helpers. Each crash
 * test forks a child that installs the handler with a hook naming the thread, faults in a worker
 * thread, and is then waited on. The parent checks the exit status and the record written to the
 * log file. The stop-signal test also runs in a child, so its handlers never touch the test
 * runner. SafeAppend and SafeAppendUInt write into a fixed buffer and return the new length.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace {

using kel::testing::TempDir;

// The tests expect the 7 and the text set here to appear in the record header.
void DescribeAsWorker(unsigned* number, const char** description) {
  *number = 7;
  *description = "ThreadWorker";
}

int CountOccurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // The search restarts one past each hit, so overlapping matches are counted as well.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Runs `body` in a child process with the crash handler installed; returns
// the wait status.
template <typename Body>
int RunCrashingChild(const std::string& except_log, Body body) {
  // Handler, fault and exit all happen in the child; _exit(0) keeps the child out of the test
  // runner's code and marks a body that did not crash.
  pid_t child = fork();
  if (child == 0) {
    CrashHooks hooks;
    hooks.describe_thread = DescribeAsWorker;
    InstallCrashHandler(except_log, hooks);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST(CrashHandlerTest, FaultInWorkerThreadWritesOneRecordAndExitCode) {
  TempDir dir;
  std::string log = dir / "EXCEPT.LOG";
  int status = RunCrashingChild(log, [] {
    std::thread worker([] {
      ThreadAltStack alt;
      // A wild (non-null) address: a real fault that the undefined-behaviour
      // sanitizer does not intercept first.
      // Read through a volatile so that the compiler cannot see the address.
      volatile uintptr_t address = 16;
      volatile int* wild = reinterpret_cast<volatile int*>(address);
      *wild = 1;
    });
    worker.join();
  });
  ASSERT_TRUE(WIFEXITED(status));
  // A wait status keeps only the low 8 bits of the exit code: 45233 = 176 * 256 + 177.
  EXPECT_EQ(WEXITSTATUS(status), kCrashExitCode & 0xFF);  // 45233 is seen as 177
  std::string record;
  ASSERT_TRUE(fs::ReadFile(log, &record).ok());
  // rfind from position 0 can only match at the start, so the record must begin with the header
  // built from the hook, with CR LF line ends.
  EXPECT_EQ(
      record.rfind("Exception occurred in thread #7\r\nThread Description:  ThreadWorker\r\n", 0),
      0u)
      << record;
  EXPECT_NE(record.find(" @ "), std::string::npos);
  // A single separator line means exactly one record was written.
  EXPECT_EQ(CountOccurrences(record, "-------\r\n"), 1);
}

TEST(CrashHandlerTest, TwoThreadsFaultingTogetherWriteOneRecord) {
  TempDir dir;
  std::string log = dir / "EXCEPT.LOG";
  int status = RunCrashingChild(log, [] {
    std::atomic<int> ready{0};
    auto fault = [&] {
      ThreadAltStack alt;
      ++ready;
      // Both threads spin here until each has arrived, so the two raise calls come as close
      // together as possible.
      while (ready.load() < 2) {
      }
      raise(SIGSEGV);
    };
    std::thread a(fault), b(fault);
    a.join();
    b.join();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 177);
  std::string record;
  ASSERT_TRUE(fs::ReadFile(log, &record).ok());
  // Two simultaneous faults still give only one record.
  EXPECT_EQ(CountOccurrences(record, "Exception occurred"), 1) << record;
}

TEST(CrashHandlerTest, EscapingExceptionIsACrash) {
  TempDir dir;
  std::string log = dir / "EXCEPT.LOG";
  int status = RunCrashingChild(
      log, [] { std::thread([] { throw std::runtime_error("escaped"); }).join(); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 177);
  EXPECT_TRUE(fs::Exists(log));
}

TEST(StopSignalsTest, TermStopsHupDoesNot) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Static, so the flag outlives every frame and the handlers can keep its address.
    static std::atomic<bool> stop{false};
    InstallStopSignals(&stop);
    // The child has to survive SIGHUP and SIGPIPE, and neither may set the flag.
    raise(SIGHUP);
    raise(SIGPIPE);
    if (stop.load()) _exit(10);  // SIGHUP must not stop us
    raise(SIGTERM);
    // Exit 0 only if SIGTERM both set the flag and is the signal recorded.
    _exit(stop.load() && StopSignalSeen() == SIGTERM ? 0 : 11);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SafeFormatTest, AppendsWithinCapacity) {
  char buf[8];
  size_t n = SafeAppend(buf, 0, sizeof buf, "abc");
  // Appends 5 padded to two digits, giving "05".
  n = SafeAppendUInt(buf, n, sizeof buf, 5, 2);
  EXPECT_STREQ(buf, "abc05");
  // Only 2 of the 7 letters fit: a buffer of 8 keeps one byte for the terminator, so the length
  // stops at 7.
  n = SafeAppend(buf, n, sizeof buf, "toolong");
  EXPECT_EQ(n, 7u);
  EXPECT_STREQ(buf, "abc05to");
}

}  // namespace
}  // namespace kel
