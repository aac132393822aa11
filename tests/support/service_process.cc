/*
 * Starts relaysvc as a forked child whose data root is also its home and working directory, with
 * stdout and stderr captured in stdout.txt. The child's end is tracked through a cached status
 * that Running and WaitExit fill in when they reap it. The port helpers either hold a bound,
 * non-listening TCP socket (per object, or until the process exits) or only report a UDP port that
 * was free.
 */
#include "tests/support/service_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/status_block.h"

#ifndef KEL_RELAYSVC
#error "KEL_RELAYSVC must name the relaysvc binary"
#endif

namespace kel::testing {

ReservedTcpPort::ReservedTcpPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  int one = 1;
  // SO_REUSEADDR set before bind is what lets the service's listener bind this port later while
  // the socket still holds it.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // All addresses, not only 127.0.0.1: a socket another test binds to
  // 127.x.y.z with port 0 could otherwise be given this port, and the
  // service's listener (on all addresses) would then find it taken.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Port 0 asks the kernel for a free port; getsockname then tells which one it chose.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
  // Port 0 would leave the service on its default port, shared with every
  // other test: no test can run without its port.
  if (port_ == 0) {
    perror("ReservedTcpPort: no port could be reserved");
    abort();
  }
}

ReservedTcpPort::~ReservedTcpPort() {
  if (fd_ >= 0) close(fd_);
}

uint16_t FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  // The socket is closed before returning, so nothing holds the port afterwards.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

uint16_t HeldTcpPort() {
  // The statics keep every reservation bound until the process exits, and each call adds a new
  // one, so no two calls return the same port; the mutex serialises callers on several threads.
  static std::mutex mutex;
  static std::vector<std::unique_ptr<ReservedTcpPort>> held;
  std::lock_guard<std::mutex> lock(mutex);
  held.push_back(std::make_unique<ReservedTcpPort>());
  return held.back()->port();
}

ServiceProcess::ServiceProcess(std::string home) : home_(std::move(home)) {}

ServiceProcess::~ServiceProcess() {
  // SIGKILL followed by waitpid leaves neither a live process nor a zombie behind.
  if (pid_ > 0 && Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ServiceProcess::WriteFile(const std::string& name, const std::string& content) const {
  // Append mode: writing the same name twice adds to the file rather than replacing it.
  std::ofstream out(home_ + name, std::ios::app | std::ios::binary);
  out << content;
}

std::string ServiceProcess::ReadFile(const std::string& name) const {
  std::ifstream in(home_ + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ServiceProcess::FileExists(const std::string& name) const {
  return access((home_ + name).c_str(), F_OK) == 0;
}

bool ServiceProcess::Start() {
  std::string out = home_ + "stdout.txt";
  // A block left by a killed process would make the new one look started.
  if (!StatusBlock::OwnerRunning(home_)) unlink((home_ + kStatusBlockName).c_str());
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Append mode keeps the output of earlier runs in the same data root, so Output after a
    // restart still holds it.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("RELAY_HOME", home_.c_str(), 1);
    setenv("HOME", home_.c_str(), 1);   // what it starts never sees the real home
    setenv("RELAY_CONSOLE", "Yes", 1);  // the tests read the debug lines from stdout
    if (chdir(home_.c_str()) != 0) _exit(127);
    execl(KEL_RELAYSVC, KEL_RELAYSVC, static_cast<char*>(nullptr));
    // Exit code 127 marks a failed chdir or exec; the parent learns it only through WaitExit.
    _exit(127);
  }
  // -1 means not yet reaped, which also clears the status of a previous run.
  status_ = -1;
  return true;
}

std::string ServiceProcess::Output() const { return ReadFile("stdout.txt"); }

bool ServiceProcess::WaitForOutput(const std::string& text, int timeout_ms) const {
  return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout_ms);
}

int ServiceProcess::WaitExit(int timeout_ms) {
  // A reaped child cannot be waited on again, so a known status (0-255 or -2) comes from the
  // cache.
  if (status_ >= -2 && status_ != -1) return status_;
  bool done = WaitUntil(
      [&] {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
          return true;
        }
        return false;
      },
      timeout_ms);
  return done ? status_ : -1;
}

bool ServiceProcess::Running() {
  if (status_ != -1) return false;
  int st = 0;
  // WNOHANG gives 0 while the child runs and its pid once it has ended; the error result -1 also
  // counts as not running.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
    return false;
  }
  return r == 0;
}

void ServiceProcess::Signal(int sig) const { kill(pid_, sig); }

std::vector<pid_t> ServiceProcess::ThreadsNamed(const std::string& prefix) const {
  std::vector<pid_t> tids;
  // Each entry under /proc/<pid>/task is a thread id whose comm file holds that thread's name,
  // which Linux truncates to 15 characters.
  std::string dir = "/proc/" + std::to_string(pid_) + "/task/";
  DIR* d = opendir(dir.c_str());
  if (!d) return tids;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(dir + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) tids.push_back(static_cast<pid_t>(std::stoi(e->d_name)));
  }
  closedir(d);
  return tids;
}

int StatusBlockByte(const std::string& home, int index) {
  StatusBlock block;
  if (!block.Attach(home).ok()) return 0;
  return block.Get(index);
}

void SetStatusBlockByte(const std::string& home, int index, uint8_t value) {
  StatusBlock block;
  if (block.Attach(home).ok()) block.Set(index, value);
}

std::string StopAndTakeSanitizerReport(ServiceProcess* svc) {
  if (svc->Running()) {
    svc->Signal(SIGTERM);
    svc->WaitExit(30000);
  }
  std::string output = svc->Output();
  // "Sanitizer" appears in the sanitizer runtimes' reports and "runtime error" in
  // undefined-behaviour findings. The whole output is returned so the report shows in context.
  bool found = output.find("Sanitizer") != std::string::npos ||
               output.find("runtime error") != std::string::npos;
  return found ? output : "";
}

}  // namespace kel::testing
