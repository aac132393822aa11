#include "service/queue/account_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "service/core/paths.h"
#include "service/queue/queue_dirs.h"
#include "service/queue/queue_files.h"
#include "tests/queue/queue_fixture.h"

namespace kel::queue {
namespace {

using testing::kNoon;
using testing::QueueTest;

std::string Level(int64_t seconds) { return testing::BatchLevel(seconds); }

class AccountQueueTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    SetNow(kNoon);
    SetKey("EnableBulkSmsIn", "Yes");
    core::MutableSettings().max_q_dir_entries = 2;
    ResetBatchCountersForTesting();
    dir_ = core::AccountQueueDir("alice");
  }
  void TearDown() override {
    fs::SetFileFaultHook({});
    QueueTest::TearDown();
  }

  // A message for alice, written as local delivery writes one.
  std::string Write(int n) {
    return CreateMessageFile(AccountQueueDirForNewFile("alice"), kRequestExt,
                             "[SMS]\r\nPhoneNumber=1\r\nData=m" + std::to_string(n) + "\r\n");
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const AccountQueueFile& f : AccountQueueFilesOldestFirst(dir_)) paths.push_back(f.path);
    return paths;
  }

  std::string dir_;
};

TEST_F(AccountQueueTest, DrainedBatchLevelsGoAndTheLevelBeingFilledStays) {
  std::vector<std::string> written;
  for (int i = 1; i <= 5; ++i) written.push_back(Write(i));
  ASSERT_EQ(fs::DirName(written[0]), dir_ + Level(kNoon) + "/");
  ASSERT_EQ(fs::DirName(written[4]), dir_ + Level(kNoon + 2) + "/");
  // Folders that are no drained batch level: another name, and a level that
  // still holds something besides message files.
  WriteAged(dir_ + "kept/K.req", "[SMS]\r\n");
  ASSERT_TRUE(fs::MakeDirs(dir_ + "notes/").ok());
  WriteAged(dir_ + "0000ABCD/readme.txt", "not a message");

  EXPECT_EQ(Paths(), written) << "in the order written, across levels";
  for (const std::string& path : written) ASSERT_TRUE(fs::RemoveFile(path).ok()) << path;

  EXPECT_TRUE(Paths().empty());
  EXPECT_FALSE(fs::Exists(dir_ + Level(kNoon)));
  EXPECT_FALSE(fs::Exists(dir_ + Level(kNoon + 1)));
  EXPECT_TRUE(fs::IsDirectory(dir_ + Level(kNoon + 2))) << "the level being filled";
  EXPECT_TRUE(fs::Exists(dir_ + "kept/K.req"));
  EXPECT_TRUE(fs::IsDirectory(dir_ + "notes"));
  EXPECT_TRUE(fs::Exists(dir_ + "0000ABCD/readme.txt"));

  // The next file goes on filling the level that was kept.
  std::string next = Write(6);
  EXPECT_EQ(fs::DirName(next), dir_ + Level(kNoon + 2) + "/");
  EXPECT_EQ(Paths(), std::vector<std::string>{next});
}

// A writer that chose its level just before the counter moved on finds the
// level removed by a reader meanwhile: it makes it again and its file lands.
TEST_F(AccountQueueTest, AWriteIntoALevelTheReaderRemovedLands) {
  core::MutableSettings().max_q_dir_entries = 1;
  std::string chosen = AccountQueueDirForNewFile("alice");  // this writer's level
  ASSERT_TRUE(fs::MakeDirs(chosen).ok());
  std::string current = Write(1);  // the counter has moved on
  ASSERT_NE(fs::DirName(current), chosen);

  EXPECT_EQ(Paths(), std::vector<std::string>{current});
  ASSERT_FALSE(fs::Exists(chosen)) << "drained and no longer being filled";

  std::string late =
      CreateMessageFile(chosen, kRequestExt, "[SMS]\r\nPhoneNumber=1\r\nData=late\r\n");
  ASSERT_EQ(fs::DirName(late), chosen);
  EXPECT_EQ(Read(late), "[SMS]\r\nPhoneNumber=1\r\nData=late\r\n");
  EXPECT_EQ(Paths(), (std::vector<std::string>{current, late}));
}

// The level vanishes (as a reader's rmdir makes it) after the writer made it
// and before its file is linked in, once or again and again: every time the
// writer makes it again, and the file lands.
TEST_F(AccountQueueTest, AWriteRacingTheRemovalOfItsLevelLands) {
  for (int vanish : {1, 2, 5}) {
    std::string dir = AccountQueueDirForNewFile("alice");
    std::atomic<int> left{vanish};
    std::atomic<int> removed{0};
    // The hook may not call into the file module: a raw rmdir, as the reader
    // makes it.
    fs::SetFileFaultHook([&](fs::FileOp op, std::string_view path) {
      if (op == fs::FileOp::kLink && path.starts_with(dir) && left > 0) {
        --left;
        if (::rmdir(dir.c_str()) == 0) ++removed;
      }
      return 0;
    });
    std::string body = "[SMS]\r\nPhoneNumber=1\r\nData=race " + std::to_string(vanish) + "\r\n";
    std::string path = CreateMessageFile(dir, kRequestExt, body);
    fs::SetFileFaultHook({});
    EXPECT_EQ(removed.load(), vanish) << "the level was really gone each time";
    ASSERT_EQ(fs::DirName(path), dir) << vanish;
    EXPECT_EQ(Read(path), body);
    ASSERT_TRUE(fs::RemoveFile(path).ok());
  }
}

}  // namespace
}  // namespace kel::queue
