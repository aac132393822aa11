// main() for test binaries whose tests share one data root for the whole
// process (the user store computes it once): a fresh RELAY_HOME made before
// any test runs, with the INI files registered there, removed afterwards.
// Local time is UTC so that expected directory and timestamp texts do not
// depend on the machine. HOME and the working directory are the data root
// too, so a program that a test starts never works in the real home.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "userstore/userstore.h"

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  tzset();
  char templ[] = "/tmp/kel-test-home-XXXXXX";
  const char* home = mkdtemp(templ);
  if (!home) return 2;
  setenv("RELAY_HOME", home, 1);
  setenv("HOME", home, 1);
  if (chdir(home) != 0) return 2;
  SMSIniSetFilename((std::string(home) + "/RELAYCFG.INI").c_str());
  MMSCIniSetFilename((std::string(home) + "/MMSC.INI").c_str());
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
