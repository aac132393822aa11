#include "tests/interop/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kel::testing {

namespace {

// posix_spawnp with the child in a process group of its own; the pid, or -1
// with *error.
pid_t Spawn(std::vector<std::string>& args, const posix_spawn_file_actions_t* actions,
            std::string* error) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *error = "cannot start " + args[0] + ": " + strerror(rc);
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  child->pid = Spawn(args, &actions, error);
  posix_spawn_file_actions_destroy(&actions);
  return child->pid > 0;
}

pid_t StartChildToFile(std::vector<std::string> args, const std::string& output_path,
                       std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = Spawn(args, &actions, error);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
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
