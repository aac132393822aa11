// Runs relaysvc as a child process for integration tests: a fresh data root
// (RELAY_HOME), INI files written before start, standard output captured to a
// file, helpers to wait for output, signal it and collect its exit status.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kel::testing {

// A TCP port held for the test from construction to destruction: bound on
// all addresses with SO_REUSEADDR and never listening. The service's listener
// (SO_REUSEADDR too) can bind the same port, other processes cannot, and the
// kernel hands it to no one else, so nothing can take it between choosing
// and use. Nothing accepts on it: a connection to it is refused.
class ReservedTcpPort {
 public:
  ReservedTcpPort();
  ~ReservedTcpPort();
  ReservedTcpPort(const ReservedTcpPort&) = delete;
  ReservedTcpPort& operator=(const ReservedTcpPort&) = delete;

  uint16_t port() const { return port_; }
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port reserved as above for the rest of the test process, for tests that
// only need a number (a service's ports written into its INI file).
uint16_t HeldTcpPort();

// A UDP port that was free a moment ago (another process may take it before
// it is used: callers try again on a bind failure).
uint16_t FreeUdpPort();

class ServiceProcess {
 public:
  // `home` must end with '/'.
  explicit ServiceProcess(std::string home);
  ~ServiceProcess();  // kills a process that is still running

  const std::string& home() const { return home_; }
  // Appends text to a file under the data root (e.g. "RELAYCFG.INI").
  void WriteFile(const std::string& name, const std::string& content) const;
  std::string ReadFile(const std::string& name) const;
  bool FileExists(const std::string& name) const;

  bool Start();
  pid_t pid() const { return pid_; }
  // Everything the process wrote to stdout and stderr so far.
  std::string Output() const;
  bool WaitForOutput(const std::string& text, int timeout_ms) const;
  // Exit status (0-255), -2 when killed by a signal, -1 on timeout.
  int WaitExit(int timeout_ms);
  bool Running();
  void Signal(int sig) const;
  // Thread ids of the process whose name starts with `prefix`.
  std::vector<pid_t> ThreadsNamed(const std::string& prefix) const;

 private:
  std::string home_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Reads one byte of the status block of a data root (0 when absent).
int StatusBlockByte(const std::string& home, int index);
void SetStatusBlockByte(const std::string& home, int index, uint8_t value);

// Test tear-down: stops the service when it still runs (SIGTERM, 30 s) and
// returns its output when a sanitizer build reported a finding there, else "".
std::string StopAndTakeSanitizerReport(ServiceProcess* svc);

// Polls `condition` every 20 ms until it holds or `timeout_ms` pass.
template <typename Condition>
bool WaitUntil(Condition condition, int timeout_ms);

}  // namespace kel::testing

#include "tests/support/service_process_inl.h"
