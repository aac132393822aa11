// Shared pieces of the inbound tests: the queue directories of the test's
// data root emptied before each test, and readers of what was written.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/core/paths.h"
#include "userstore/userstore.h"

namespace kel::inbound::testing {

class InboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& dir : {core::InboundDir(), core::QueueDir(), core::UsersDir()})
      std::filesystem::remove_all(dir);
  }

  static void SetKey(const char* section, const char* key, const char* value) {
    ASSERT_TRUE(SMSIniWriteProfileString(section, key, value));
  }

  // Files below `dir` (recursively) whose extension is `ext`, sorted.
  static std::vector<std::string> Files(const std::string& dir, const std::string& ext) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == "." + ext)
        out.push_back(it->path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace kel::inbound::testing
