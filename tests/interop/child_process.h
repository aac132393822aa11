// Peer programs of the tests (node, python3, dumpcap) as child processes:
// started with pipes on standard input and output (or with their output in a
// file), their start-up line awaited, and stopped with SIGTERM (SIGKILL after
// two seconds). Each runs in a process group of its own and is stopped as a
// group, so nothing it starts outlives the test either; the kernel kills it
// when the test process ends, also when the test is killed at its time
// limit. Start helpers from the test's main thread: the kernel ties a child
// to the thread that started it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace kel::testing {

struct PipedChild {
  pid_t pid = -1;
  UniqueFd stdin_fd;  // closing it tells the peers here to end
  UniqueFd stdout_fd;
};

// Starts args[0] (looked up on the PATH); false with *error when it cannot.
bool StartPipedChild(std::vector<std::string> args, PipedChild* child, std::string* error);
// The first output line that begins with `prefix` (without its newline),
// or "" when none comes within timeout_ms or the output ends.
std::string AwaitLine(int fd, std::string_view prefix, int timeout_ms);
// Starts args[0] (looked up on the PATH) with standard input /dev/null and
// standard output and error appended to output_path, so that it never holds
// the output of the test run itself; -1 with *error when it cannot.
pid_t StartChildToFile(std::vector<std::string> args, const std::string& output_path,
                       std::string* error);
// SIGTERM to the child's process group, then SIGKILL when the child has not
// ended within two seconds. `sig` replaces SIGTERM as the first signal.
void StopChild(pid_t pid, int sig = SIGTERM);

// Stops a child (as StopChild) when it goes out of scope, however the test
// leaves the scope: a failed assertion cannot leave the helper running.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid, int stop_signal = SIGTERM) : pid_(pid), signal_(stop_signal) {}
  ~ChildGuard() { Stop(); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  pid_t pid() const { return pid_; }
  // Stops the child now (once).
  void Stop() {
    StopChild(pid_, signal_);
    pid_ = -1;
  }

 private:
  pid_t pid_;
  int signal_;
};

}  // namespace kel::testing
