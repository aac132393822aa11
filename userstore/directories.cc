// The data directories.
//
// Everything the programs write lives under one data root: $RELAY_HOME, or,
// when it is unset or empty, "relay-home/" under the current directory; the
// programs installed by the package (/usr/sbin) use /var/lib/kelsms/. The
// root is made absolute (a later chdir must not move it), ends with '/', is
// computed once per process and created on the first request; a failed
// creation is reported once and tried again on every request. The program,
// private, log and debug-log directories (also the MMSC ones) are all the
// root itself. The program directory is where the running executable is.

#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/install_paths.h"
#include "userstore/internal.h"
#include "userstore/userstore.h"

namespace userstore {
namespace {

struct RootState {
  std::mutex mu;
  std::string root;       // guarded by mu; empty until computed
  bool created = false;   // guarded by mu
  bool reported = false;  // guarded by mu; a failed creation is reported once
};

RootState& State() {
  static RootState* state = new RootState;  // lives as long as the process
  return *state;
}

std::string ComputeRoot() {
  const char* env = getenv("RELAY_HOME");
  std::string root;
  if (env != nullptr && *env != '\0') {
    root = env;
  } else if (kel::ExecutableDirectory() == kel::install::kProgramDir) {
    root = kel::install::kDataRoot;
  } else {
    root = "relay-home/";
  }
  if (root.front() != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) root = kel::fs::WithSlash(cwd) + root;
  }
  return kel::fs::WithSlash(root);
}

// Copies a directory into a caller's buffer; a path that does not fit is
// refused with an empty buffer rather than cut into another path.
void DirectoryToBuffer(const std::string& dir, char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return;
  if (dir.size() + 1 > size) {
    internal::ReportError("user store: directory path longer than the caller's buffer: " + dir);
    buffer[0] = '\0';
    return;
  }
  internal::CopyToBuffer(dir, buffer, size);
}

}  // namespace

std::string DataRoot() {
  RootState& s = State();
  std::string root, problem;
  {
    std::lock_guard lock(s.mu);
    if (s.root.empty()) s.root = ComputeRoot();
    if (!s.created) {
      kel::Status st = kel::fs::MakeDirs(s.root);
      s.created = st.ok();
      if (!st.ok() && !s.reported) problem = st.message();
      s.reported = !st.ok();
    }
    root = s.root;
  }
  if (!problem.empty())
    internal::ReportError("user store: cannot create the data directory " + root + ": " + problem);
  return root;
}

std::string ProgramDataDir() { return DataRoot(); }
std::string PrivateDataDir() { return DataRoot(); }
std::string LogDir() { return DataRoot(); }
std::string DebugLogDir() { return DataRoot(); }
std::string RealProgramDir() { return kel::ExecutableDirectory(); }

namespace internal {

void ResetDirectories() {
  RootState& s = State();
  std::lock_guard lock(s.mu);
  s.root.clear();
  s.created = false;
  s.reported = false;
}

}  // namespace internal
}  // namespace userstore

namespace {
template <class F>
void Fill(char* buffer, unsigned size, F dir) {
  userstore::internal::NoThrowVoid([&] { userstore::DirectoryToBuffer(dir(), buffer, size); });
}
}  // namespace

extern "C" {

US_API void GetProgramDataDirectory(char* buffer, unsigned size) {
  Fill(buffer, size, userstore::ProgramDataDir);
}
US_API void GetPrivateDataDirectory(char* buffer, unsigned size) {
  Fill(buffer, size, userstore::PrivateDataDir);
}
US_API void GetRealProgramDirectory(char* buffer, unsigned size) {
  Fill(buffer, size, userstore::RealProgramDir);
}
US_API void GetLogDirectory(char* buffer, unsigned size) { Fill(buffer, size, userstore::LogDir); }
US_API void GetDebugLogDirectory(char* buffer, unsigned size) {
  Fill(buffer, size, userstore::DebugLogDir);
}
US_API void GetMMSCLogDirectory(char* buffer, unsigned size) {
  Fill(buffer, size, userstore::LogDir);
}
US_API void GetMMSCDebugLogDirectory(char* buffer, unsigned size) {
  Fill(buffer, size, userstore::DebugLogDir);
}

}  // extern "C"
