#include "service/connections/config_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "userstore/userstore.h"

namespace kel::connections {
namespace {

constexpr const char* kSection = "SMPP - 127.0.0.1:7";
constexpr userstore::IniFile kIni = userstore::IniFile::kMain;

// What the view answers for the keys the route check reads per message.
struct Answers {
  std::string main, connection;
  bool has_key = false;
  bool operator==(const Answers&) const = default;
};

Answers Read(const IniConfigView& config) {
  return {config.Main("CacheTestKey", "none", 4095),
          config.Connection(kSection, "RoutePrefOnly", "none", 4095),
          config.HasKey("SDKLink", "+4477")};
}

// Polls until the view answers `want` (an edit of the file from outside is
// seen by the user store within a quarter of a second).
bool Becomes(const IniConfigView& config, const Answers& want) {
  for (int i = 0; i < 200 && !(Read(config) == want); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Read(config) == want;
}

// The view keeps values between reads, so an edit must still reach it, as
// soon as the user store sees it, whichever way the file was changed.
TEST(ConfigViewTest, KeptValuesFollowEditsOfTheFile) {
  IniConfigView config;
  userstore::IniDeleteKey(kIni, "RELAYCFG", "CacheTestKey");
  userstore::IniDeleteSection(kIni, kSection);
  userstore::IniDeleteSection(kIni, "SDKLink");
  EXPECT_EQ(Read(config), (Answers{"none", "none", false}));

  struct Edit {
    const char* what;
    std::string section, key, value;
    Answers then;
  } edits[] = {
      {"main key", "RELAYCFG", "CacheTestKey", "one", {"one", "none", false}},
      {"connection key", kSection, "RoutePrefOnly", "Yes", {"one", "Yes", false}},
      {"hand-off entry", "SDKLink", "+4477", "x", {"one", "Yes", true}},
      {"changed value", kSection, "RoutePrefOnly", "No", {"one", "No", true}},
      {"empty value", "RELAYCFG", "CacheTestKey", "", {"", "No", true}},
  };
  for (const Edit& e : edits) {
    ASSERT_TRUE(userstore::IniSet(kIni, e.section, e.key, e.value));
    EXPECT_TRUE(Becomes(config, e.then)) << e.what;
  }

  // Written by another program: the section appended to the file.
  {
    std::ofstream out(userstore::IniPath(kIni), std::ios::app | std::ios::binary);
    out << "\r\n[SMPP - 127.0.0.1:8]\r\nRoutePrefOnly=Later\r\n";
  }
  EXPECT_TRUE(Becomes(config, {"", "No", true}));
  for (int i = 0;
       i < 200 && config.Connection("SMPP - 127.0.0.1:8", "RoutePrefOnly", "", 4095) != "Later";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(config.Connection("SMPP - 127.0.0.1:8", "RoutePrefOnly", "", 4095), "Later");
  EXPECT_EQ(config.Connection("SMPP - 127.0.0.1:8", "RoutePrefOnly", "", 3), "Lat");

  userstore::IniDeleteKey(kIni, "RELAYCFG", "CacheTestKey");
  userstore::IniDeleteSection(kIni, kSection);
  userstore::IniDeleteSection(kIni, "SMPP - 127.0.0.1:8");
  userstore::IniDeleteSection(kIni, "SDKLink");
  EXPECT_TRUE(Becomes(config, {"none", "none", false}));
}

}  // namespace
}  // namespace kel::connections
