// relaycfg controlling a relaysvc that it starts detached (no systemd).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/status_block.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

class RelaycfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RELAY_HOME", dir_.path().c_str(), 1);
    setenv("RELAYCFG_DETACHED", "yes", 1);
    ServiceProcess files(dir_.path());
    files.WriteFile("RELAYCFG.INI", "[RELAYCFG]\r\nWebPort=" + web_port_.text() + "\r\n");
  }
  void TearDown() override {
    Run({"/Q", "/STOPSMSSERVICE"});
    unsetenv("RELAY_HOME");
    unsetenv("RELAYCFG_DETACHED");
  }
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_RELAYCFG);
    return RunProcess(args, 200000);
  }
  bool Running() { return StatusBlock::OwnerRunning(dir_.path()); }
  int Count(const std::string& text) {
    ServiceProcess files(dir_.path());
    std::string out = files.ReadFile("RELAYSVC.OUT");
    int n = 0;
    for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
    return n;
  }
  TempDir dir_;
  ReservedTcpPort web_port_;
};

TEST_F(RelaycfgTest, StartRestartStopThroughTheStatusBlock) {
  ProcessResult start = Run({"-STARTSMSSERVICE"});
  EXPECT_EQ(start.exit_code, 0);
  EXPECT_TRUE(Running());

  ProcessResult restart = Run({"/restartsmsservice", "/q"});
  EXPECT_EQ(restart.exit_code, 0);
  EXPECT_EQ(restart.output, "");  // quiet
  EXPECT_TRUE(Running());
  EXPECT_EQ(Count("Shutdown complete!"), 1);
  ServiceProcess files(dir_.path());
  std::string ini = files.ReadFile("RELAYCFG.INI");
  size_t at = ini.find("ConfigurationUpdateTriggerRestart=");
  ASSERT_NE(at, std::string::npos) << ini;
  std::string stamp = ini.substr(at + 34, 14);
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;

  ProcessResult stop = Run({"/Q", "-StopSmsService"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_FALSE(Running());
  EXPECT_EQ(Count("Shutdown complete!"), 2);
}

TEST_F(RelaycfgTest, StopWithoutServiceDoesNothingQuietly) {
  ProcessResult stop = Run({"/Q", "/STOPSMSSERVICE"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.output, "");
  EXPECT_FALSE(Running());
  ProcessResult status = Run({});
  EXPECT_NE(status.output.find("not running"), std::string::npos) << status.output;
}

}  // namespace
}  // namespace kel::testing
