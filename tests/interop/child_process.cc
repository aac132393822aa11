#include "tests/interop/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace kel::testing {

namespace {

// The program file of args[0]: itself when it holds a '/', else the first
// executable of that name on the PATH; "" when there is none.
std::string ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// Starts args with standard input, output and error on `fds` (-1: the
// test's own), in a process group of its own and killed by the kernel when
// the test process ends (PR_SET_PDEATHSIG), so that a test killed at its
// time limit leaves no helper holding the run's output. The pid, or -1
// with *error.
pid_t Spawn(std::vector<std::string>& args, const int (&fds)[3], std::string* error) {
  std::string program = ProgramPath(args[0]);
  if (program.empty()) {
    *error = "cannot start " + args[0] + ": not found on the PATH";
    return -1;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];  // carries the errno of a failed exec
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return -1;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);
    for (int i = 0; i < 3; ++i)
      if (fds[i] >= 0) ::dup2(fds[i], i);
    ::execve(program.c_str(), argv.data(), environ);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    _exit(127);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    *error = "fork failed";
    return -1;
  }
  ::setpgid(pid, pid);  // also here, so the group exists before any signal
  int e = 0;
  ssize_t n = ::read(report[0], &e, sizeof e);
  ::close(report[0]);
  if (n == sizeof e) {
    ::waitpid(pid, nullptr, 0);
    *error = "cannot start " + args[0] + ": " + strerror(e);
    return -1;
  }
  return pid;
}

}  // namespace

bool StartPipedChild(std::vector<std::string> args, PipedChild* child, std::string* error) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    *error = "pipe failed";
    return false;
  }
  UniqueFd in_read(in[0]), out_write(out[1]);
  child->stdin_fd.reset(in[1]);
  child->stdout_fd.reset(out[0]);
  child->pid = Spawn(args, {in_read.get(), out_write.get(), -1}, error);
  return child->pid > 0;
}

pid_t StartChildToFile(std::vector<std::string> args, const std::string& output_path,
                       std::string* error) {
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (null.get() < 0 || out.get() < 0) {
    *error = "cannot open " + output_path + ": " + strerror(errno);
    return -1;
  }
  return Spawn(args, {null.get(), out.get(), out.get()}, error);
}

std::string AwaitLine(int fd, std::string_view prefix, int timeout_ms) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    for (size_t start = 0, nl; (nl = seen.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (std::string_view(seen).substr(start, nl - start).starts_with(prefix))
        return seen.substr(start, nl - start);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    seen.append(buf, static_cast<size_t>(n));
  }
  return "";
}

void StopChild(pid_t pid, int sig) {
  if (pid <= 0) return;
  for (int i = 0; i < 200; ++i) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r < 0) return;  // collected before: the number may be someone else's now
    if (r == pid) {
      ::kill(-pid, SIGKILL);  // whatever the child left behind in its group
      return;
    }
    if (i == 0) ::kill(-pid, sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace kel::testing
