/*
 * Runs an outside program with posix_spawnp and reads its standard output through a pipe, all
 * within one time limit counted from just after the spawn. ReadOutput drains the pipe until end of
 * file, the limit, cancellation or the output cap. Only after end of file does WaitWithin poll for
 * the exit. Every other ending kills the program's whole process group and reaps it.
 * SplitCommandLine separately turns a configured command string into an argument vector.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/fd.h"

extern char** environ;

namespace kel {

namespace {

// Milliseconds left of `limit_ms` since `start`, at least 0.
int LeftMs(uint32_t start, int limit_ms) {
  // For example, with a 60000 ms limit, 59950 ms elapsed leaves 50, and 60010 ms elapsed leaves 0.
  int waited = static_cast<int>(TickElapsed(TickMs(), start));
  return waited >= limit_ms ? 0 : limit_ms - waited;
}

// Each poll is capped at this length, so `cancelled` is asked at least this often even under a
// long limit.
constexpr int kCancelCheckMs = 100;

bool Cancelled(const ProcessOptions& options) { return options.cancelled && options.cancelled(); }

// Reads the output until its end or the limit; true when the end came.
// False with *r's output_cut or cancelled set when reading stopped for that.
bool ReadOutput(int fd, uint32_t start, const ProcessOptions& options, ProcessResult* r) {
  char buf[4096];
  std::string* output = &r->output;
  for (;;) {
    if (Cancelled(options)) {
      r->cancelled = true;
      return false;
    }
    int left = LeftMs(start, options.timeout_ms);
    if (left == 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The wait is the smaller of the time left and kCancelCheckMs; 250 ms left waits 100 ms, and
    // 40 ms left waits 40 ms.
    int ready = poll(&p, 1, left < kCancelCheckMs ? left : kCancelCheckMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the loop re-checks the time
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Both a read of 0 and a read error other than EINTR count as the end of the output.
    if (n <= 0) return true;  // end of output
    // room is what still fits under max_output; for example, a cap of 1000 with 900 held and 4096
    // read appends only 100. Without stop_at_output_limit, the rest is dropped and reading goes
    // on, which keeps the pipe drained.
    size_t room = options.max_output > output->size() ? options.max_output - output->size() : 0;
    output->append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    // n >= room also holds when the output lands exactly on the cap.
    if (options.stop_at_output_limit && static_cast<size_t>(n) >= room) {
      r->output_cut = true;
      return false;
    }
  }
}

// Waits for the program to end within the limit; false when it did not.
bool WaitWithin(pid_t pid, uint32_t start, const ProcessOptions& options, ProcessResult* r,
                int* status) {
  for (;;) {
    // With WNOHANG, waitpid returns 0 while the child still runs. A failure other than EINTR is
    // taken as nothing left to wait for.
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;  // nothing left to wait for
    if (LeftMs(start, options.timeout_ms) == 0) return false;
    if (Cancelled(options)) {
      r->cancelled = true;
      return false;
    }
    usleep(10000);
  }
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = Status::Error(EINVAL, "no program to run");
    return result;
  }
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the program. The child's stdout comes from dup2,
  // which clears that flag on the copy.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = Status::FromErrno("pipe");
    result.no_pipe = true;
    return result;
  }
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  // This is added after the dup2 onto 1, so descriptor 1 is already the pipe when stderr is made a
  // copy of it.
  if (options.merge_stderr) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Descriptors the caller opened without close-on-exec stay behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling (the service ignores SIGPIPE).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 puts the child in a new group whose id equals its pid, which kill(-pid, ...) below
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  std::vector<char*> env;
  if (options.environment) {
    for (const std::string& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }
  // posix_spawnp looks the program up in the caller's PATH.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(),
                        options.environment ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its own write end, or the read would never see end of file while the
  // parent still held a writer.
  write_end.reset();
  if (rc != 0) {
    result.error = Status::FromErrno("spawn " + argv[0], rc);
    return result;
  }
  result.started = true;

  uint32_t start = TickMs();
  int status = 0;
  // Because of the short-circuit, the exit is waited for only after the output reached its end.
  bool ended = ReadOutput(read_end.get(), start, options, &result) &&
               WaitWithin(pid, start, options, &result, &status);
  if (!ended) {
    // A stop counts as a timeout only when neither the output cap nor cancellation caused it.
    result.timed_out = !result.output_cut && !result.cancelled;
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A program killed here, or ended by any signal, reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// For example, `a "b c" \"d` splits into a, b c and "d. A pair of empty quotes gives an empty
// argument, and after an unclosed quote the blanks stay in the argument.
std::vector<std::string> SplitCommandLine(std::string_view command) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false, quoted = false;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    // A backslash escapes only a following quote; any other backslash is kept as it is.
    if (c == '\\' && i + 1 < command.size() && command[i + 1] == '"') {
      current.push_back('"');
      in_arg = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      in_arg = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) args.push_back(std::move(current));
      current.clear();
      in_arg = false;
    } else {
      current.push_back(c);
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(std::move(current));
  return args;
}

}  // namespace kel
