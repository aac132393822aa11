// The core tests share one data root for the whole process (the user store
// computes it once): a fresh RELAY_HOME made before any test runs.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "userstore/userstore.h"

int main(int argc, char** argv) {
  char templ[] = "/tmp/kel-core-test-XXXXXX";
  const char* home = mkdtemp(templ);
  if (!home) return 2;
  setenv("RELAY_HOME", home, 1);
  SMSIniSetFilename((std::string(home) + "/RELAYCFG.INI").c_str());
  MMSCIniSetFilename((std::string(home) + "/MMSC.INI").c_str());
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::string cleanup = std::string("rm -rf ") + home;
  if (system(cleanup.c_str()) != 0) return rc ? rc : 3;
  return rc;
}
