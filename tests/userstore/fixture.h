// Shared fixture of the user-store tests: a fresh data root per test
// ($RELAY_HOME in a temporary directory, the store's state reset), RELAYCFG.INI
// registered there, and the store's error lines captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "userstore/testing.h"
#include "userstore/userstore.h"

namespace userstore::testing {

class ErrorLines {
 public:
  static void Capture(const char* line) {
    std::lock_guard lock(mu());
    lines().emplace_back(line);
  }
  static std::vector<std::string> Take() {
    std::lock_guard lock(mu());
    std::vector<std::string> out;
    out.swap(lines());
    return out;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    setenv("RELAY_HOME", home_.path().c_str(), 1);
    internal::ResetForTesting();
    UserStoreSetLogCallback(&ErrorLines::Capture);
    ErrorLines::Take();
    SMSIniSetFilename(ini_path().c_str());
  }
  void TearDown() override {
    internal::ResetForTesting();
    UserStoreSetLogCallback(nullptr);
    unsetenv("RELAY_HOME");
  }

  // As after a restart of the program: state dropped, RELAYCFG.INI registered.
  void Restart() {
    internal::ResetForTesting();
    SMSIniSetFilename(ini_path().c_str());
  }

  std::string ini_path() const { return home_.path() + "RELAYCFG.INI"; }
  std::string Read(const std::string& path) const {
    std::string content;
    kel::Status st = kel::fs::ReadFile(path, &content);
    return st.ok() ? content : std::string("<unreadable>");
  }
  void Write(const std::string& path, const std::string& content) const {
    ASSERT_TRUE(kel::fs::ReplaceFile(path, content).ok());
  }

  // Runs body in a child process; returns its exit status (0 = passed).
  static int InChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  kel::testing::TempDir home_;
};

}  // namespace userstore::testing
