// FileCache hands out what the file holds now: an edit of any size, a file
// replaced by another and a removed file are all noticed; with a recheck
// interval, only once that interval has passed.
#include "platform/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace {

TEST(FileCacheTest, FollowsEveryChangeOfTheFile) {
  testing::TempDir dir;
  std::string path = dir.path() + "PAGE.HTM";
  std::string other = dir.path() + "OTHER.HTM";
  ASSERT_TRUE(fs::ReplaceFile(other, "other").ok());
  FileCache cache;
  std::string got;
  EXPECT_FALSE(cache.Get(path, &got));  // not there yet

  struct Step {
    const char* what;
    std::string content;  // "" removes the file
  };
  const Step steps[] = {
      {"created", "first"},
      {"same size", "secon"},  // a new file under the name: another inode
      {"longer", "a longer template"},
      {"removed", ""},
      {"back", "again"},
  };
  for (const Step& step : steps) {
    if (step.content.empty()) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      EXPECT_FALSE(cache.Get(path, &got)) << step.what;
      continue;
    }
    ASSERT_TRUE(fs::ReplaceFile(path, step.content).ok());
    ASSERT_TRUE(cache.Get(path, &got)) << step.what;
    EXPECT_EQ(got, step.content) << step.what;
    ASSERT_TRUE(cache.Get(path, &got)) << step.what;  // the kept copy
    EXPECT_EQ(got, step.content) << step.what;
  }
  ASSERT_TRUE(cache.Get(other, &got));  // another path is not the kept one
  EXPECT_EQ(got, "other");
}

TEST(FileCacheTest, LooksAgainOnlyAfterTheRecheckInterval) {
  testing::TempDir dir;
  std::string path = dir.path() + "PAGE.HTM";
  FileCache cache(500);
  std::string got;
  EXPECT_FALSE(cache.Get(path, &got));
  ASSERT_TRUE(fs::ReplaceFile(path, "first").ok());
  EXPECT_FALSE(cache.Get(path, &got)) << "the absence is kept for the interval";
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(cache.Get(path, &got));
  EXPECT_EQ(got, "first");
  ASSERT_TRUE(fs::ReplaceFile(path, "second").ok());
  ASSERT_TRUE(cache.Get(path, &got));
  EXPECT_EQ(got, "first") << "the kept copy within the interval";
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(cache.Get(path, &got));
  EXPECT_EQ(got, "second");
}

}  // namespace
}  // namespace kel
