// The unit relaycfg writes for a gateway outside the package.

#include "relaycfg/unit_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace kel::relaycfg {
namespace {

TEST(UnitFileTest, FillsEveryPlaceholderAndSystemdAcceptsIt) {
  kel::testing::TempDir data;  // path() ends with '/'
  // The data root without its trailing slash, e.g. "/tmp/x/" becomes "/tmp/x": ReadWritePaths
  // takes this form, while RELAY_HOME keeps the slash.
  std::string root = data.path().substr(0, data.path().size() - 1);
  std::optional<std::string> unit = UnitText(KEL_RELAYSVC_DIR, data.path(), "root");
  ASSERT_TRUE(unit);
  // No "@KEL_" text may remain, so every placeholder in the unit was replaced.
  EXPECT_EQ(unit->find("@KEL_"), std::string::npos) << *unit;
  EXPECT_NE(unit->find("\nExecStart=" KEL_RELAYSVC_DIR "relaysvc\n"), std::string::npos);
  EXPECT_NE(unit->find("\nEnvironment=RELAY_HOME=" + root + "/\n"), std::string::npos);
  EXPECT_NE(unit->find("\nReadWritePaths=" + root + "\n"), std::string::npos);
  EXPECT_NE(unit->find("\nProtectSystem=strict\n"), std::string::npos);
  EXPECT_NE(unit->find("\nRestartPreventExitStatus=255\n"), std::string::npos);
  EXPECT_NE(unit->find("\nSupplementaryGroups=dialout\n"), std::string::npos);
  EXPECT_EQ(unit->find("Documentation="), std::string::npos);

  // A missing systemd-analyze fails the test rather than skipping it.
  ASSERT_EQ(access("/usr/bin/systemd-analyze", X_OK), 0)
      << "systemd-analyze is not installed (scripts/install-deps.sh installs it)";
  std::string path = data.path() + "KelSMS.service";
  std::ofstream(path) << *unit;
  ProcessResult verify =
      RunProcess({"systemd-analyze", "verify", path}, ProcessOptions{60000, 1 << 20, true});
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  // Empty output is required as well, so any warning from verify also fails.
  EXPECT_EQ(verify.output, "");
}

TEST(UnitFileTest, RefusesPathsSystemdWouldSplitOrExpand) {
  // Each path holds a space, a %, a newline that would start a new directive, a quote, a semicolon
  // or a backslash escape.
  for (const char* bad : {"/opt/kel sms/", "/opt/kel%h/", "/opt/x\nExecStartPre=/bin/sh/",
                          "/opt/\"q\"/", "/opt/a;b/", "/opt/a\\x20b/"}) {
    // Each bad path must be refused both as the relaysvc directory and as the data root.
    EXPECT_FALSE(UnitText(bad, "/var/lib/kelsms/", "kelsms")) << bad;
    EXPECT_FALSE(UnitText("/usr/sbin/", bad, "kelsms")) << bad;
  }
  EXPECT_FALSE(UnitText("/usr/sbin/", "/var/lib/kelsms/", "kel sms"));
}

}  // namespace
}  // namespace kel::relaycfg
