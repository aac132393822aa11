/*
 * Exercises RunProcess by launching real programs and checking the ProcessResult fields: started,
 * timed_out, output, exit_code, and error when launching fails. Each call takes an argument vector
 * and a limit in milliseconds, either with an optional output cap or through ProcessOptions. The
 * tests show that arguments reach the program without a shell and that only the standard
 * descriptors are passed on. They also show that the time limit holds even after the program has
 * closed its output. SplitCommandLine is checked on its own as a tokenizer.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/clock.h"

namespace kel {
namespace {

TEST(ProcessTest, CapturesStdoutAndExitCode) {
  // printf adds no newline, so the output is exactly five bytes, and the exit status 3 is reported
  // as it is.
  ProcessResult r = RunProcess({"/bin/sh", "-c", "printf 'hello'; exit 3"}, 5000);
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "hello");
  EXPECT_EQ(r.exit_code, 3);
}

TEST(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  // Message text with shell syntax must arrive as one literal argument.
  ProcessResult r = RunProcess({"printf", "%s", "x; echo injected $(id) `id`"}, 5000);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.output, "x; echo injected $(id) `id`");
}

TEST(ProcessTest, TimeLimitKillsTheProgram) {
  uint32_t start = TickMs();
  ProcessResult r = RunProcess({"sleep", "30"}, 300);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  // A killed program reports -1 rather than any exit status.
  EXPECT_EQ(r.exit_code, -1);
  // 300 ms against a 30 s sleep; the 10 s bound shows the call returned after the limit and did
  // not wait for sleep to end.
  EXPECT_LT(TickElapsed(TickMs(), start), 10000u);
}

TEST(ProcessTest, OnlyTheOutputIsInheritedAndErrorsCanJoinIt) {
  // The descriptor lacks O_CLOEXEC, so it would show up in the listing if RunProcess handed every
  // open descriptor to the child; it is at least 3 because 0 to 2 are taken.
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  ProcessOptions options;
  options.timeout_ms = 5000;
  options.merge_stderr = true;
  // ls lists its own descriptors, sorted and joined by spaces, and merge_stderr puts the echo to
  // stderr into the same output.
  ProcessResult r = RunProcess(
      {"/bin/sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo oops >&2"}, options);
  close(leaked);
  ASSERT_TRUE(r.started);
  // 0, 1, 2 and the descriptor ls uses to read the directory.
  EXPECT_EQ(r.output, "0 1 2 3 oops\n");
}

TEST(ProcessTest, AProgramThatClosesItsOutputIsStillCutOffWithItsChildren) {
  uint32_t start = TickMs();
  // The shell sends its output away at once and leaves a background sleep running, so the closed
  // pipe says nothing about the end of the program; the elapsed-time bound shows the limit still
  // cut it off.
  ProcessResult r = RunProcess({"/bin/sh", "-c", "exec >/dev/null; sleep 30 & sleep 30"}, 300);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(TickElapsed(TickMs(), start), 10000u);
}

TEST(ProcessTest, MissingProgramReportsError) {
  ProcessResult r = RunProcess({"/nonexistent/program"}, 1000);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.error.ok());
  // An empty argument vector is a launch failure too.
  EXPECT_FALSE(RunProcess({}, 1000).started);
}

TEST(ProcessTest, OutputIsCappedButDrained) {
  // The third argument caps captured output at 1000 bytes; exit code 0 shows that head was not
  // blocked or killed on a full pipe while writing all 100000.
  ProcessResult r = RunProcess({"/bin/sh", "-c", "head -c 100000 /dev/zero"}, 5000, 1000);
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessTest, SplitCommandLine) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog   \"two words\" x", {"prog", "two words", "x"}},
      {"prog \"\"", {"prog", ""}},
      {"prog say\\\"hi\\\"", {"prog", "say\"hi\""}},
      {"", {}},
  };
  // Runs of blanks separate arguments, double quotes keep blanks and can give an empty argument,
  // backslash-quote gives a literal quote, and an empty line gives no arguments.
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

}  // namespace
}  // namespace kel
