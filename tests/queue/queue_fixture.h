// Fixture of the queue tests: the queue directories of one test in a fresh
// temporary directory (set through their [RELAYCFG] keys), keys set by the
// test removed again afterwards, and a settable wall clock.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "service/core/settings.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace kel::queue::testing {

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    saved_settings_ = core::Settings();
    SetKey("QDir", QueueRoot());
    SetKey("SmsInDir", tmp_ / "SMS-IN/");
    SetKey("UsersDir", tmp_ / "USERS/");
    SetKey("BulkQDir", tmp_ / "BULKQ/");
  }

  void TearDown() override {
    SetWallClockForTesting(nullptr);
    for (const std::string& key : keys_)
      userstore::IniDeleteKey(userstore::IniFile::kMain, "RELAYCFG", key);
    core::MutableSettings() = saved_settings_;
  }

  void SetKey(const std::string& key, const std::string& value) {
    ASSERT_TRUE(userstore::IniSet(userstore::IniFile::kMain, "RELAYCFG", key, value)) << key;
    keys_.push_back(key);
  }

  std::string QueueRoot() const { return tmp_ / "Q/"; }
  const std::string& tmp() const { return tmp_.path(); }

  // Freezes the wall clock at `unix_seconds`.
  static void SetNow(int64_t unix_seconds) {
    fake_now_.store(unix_seconds);
    SetWallClockForTesting(&FakeNow);
  }

  // Writes a file (creating its directory) and sets its modification time,
  // which makes it that old for every age rule of the queue.
  static void WriteAged(const std::string& path, const std::string& content,
                        int64_t age_seconds = 0) {
    ASSERT_TRUE(fs::MakeDirs(fs::DirName(path)).ok());
    ASSERT_TRUE(fs::ReplaceFile(path, content).ok()) << path;
    if (age_seconds != 0) SetAge(path, age_seconds);
  }
  static void SetAge(const std::string& path, int64_t age_seconds) {
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(time(nullptr) - age_seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  static std::string Read(const std::string& path) {
    std::string content;
    EXPECT_TRUE(fs::ReadFile(path, &content).ok()) << path;
    return content;
  }

 private:
  static WallTime FakeNow() { return WallTime{fake_now_.load(), 0}; }
  static inline std::atomic<int64_t> fake_now_{0};

  kel::testing::TempDir tmp_;
  std::vector<std::string> keys_;
  core::GlobalSettings saved_settings_;
};

// 2011-06-15 12:30:20 UTC (the tests run with TZ=UTC): its batch level is
// "4DF8A5DC".
constexpr int64_t kNoon = 1308141020;

// The batch level a file written at `seconds` goes into: 8 hex digits.
inline std::string BatchLevel(int64_t seconds) {
  char level[16];
  snprintf(level, sizeof level, "%08X", static_cast<unsigned>(seconds));
  return level;
}

}  // namespace kel::queue::testing
