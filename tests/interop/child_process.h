// Peer programs of the tests (node, python3) as child processes: started
// with pipes on standard input and output, their start-up line awaited, and
// stopped with SIGTERM (SIGKILL after two seconds).
#pragma once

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
// SIGTERM, then SIGKILL when the child has not ended within two seconds.
void StopChild(pid_t pid);

}  // namespace kel::testing
