/*
 * Adds one account to the user store under a given data root by doing all store work in a forked
 * child, so the parent's store, whose data root is fixed once per process, is never opened here.
 * The parent waits for the child and turns any nonzero or abnormal exit into a test failure.
 */
#include "tests/support/accounts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "userstore/userstore.h"

namespace kel::testing {

void AddUser(const std::string& home, const std::string& name, const std::string& password,
             const std::string& restrict_ip, const AccountOptions& options) {
  pid_t pid = fork();
  if (pid == 0) {
    // This environment change happens only in the child. It must come before SMSOpenUserFile so
    // that the store resolves this home.
    setenv("RELAY_HOME", home.c_str(), 1);
    SMSUserHandle h = nullptr;
    if (!SMSOpenUserFile(&h, US_GENERIC_READ | US_GENERIC_WRITE)) _exit(1);
    SMSUserRecord r{};
    snprintf(r.UserName, sizeof r.UserName, "%s", name.c_str());
    snprintf(r.RestrictIPAddress, sizeof r.RestrictIPAddress, "%s", restrict_ip.c_str());
    SMSUserSetPassword(&r, password.c_str());
    r.EnableSmppLogin = options.smpp_login ? 1 : 0;
    snprintf(r.ThrottleSpeed, sizeof r.ThrottleSpeed, "%s", options.throttle_speed.c_str());
    r.MessageLimitPerDay = options.limit_per_day;
    r.ReceiveMessages = options.receive_messages ? 1 : 0;
    int ok = SMSAddUser(h, &r);
    SMSCloseUserFile(h);
    // _exit skips the atexit handlers and test-framework teardown that the child inherited from
    // the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal fails WIFEXITED, so it fails the test too.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace kel::testing
