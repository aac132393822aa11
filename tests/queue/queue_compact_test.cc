// Compaction of a queue root that a backlog left large: a fresh directory
// takes its place, nothing it holds or a writer publishes meanwhile is lost,
// and a directory watch follows the new root.
#include "service/queue/queue_compact.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/files.h"
#include "platform/wake.h"
#include "service/core/unique_id.h"
#include "tests/queue/queue_fixture.h"

namespace kel::queue {
namespace {

using testing::QueueTest;

class CompactTest : public QueueTest {
 protected:
  int64_t RootBytes() {
    int64_t bytes = 0;
    EXPECT_TRUE(fs::DirectoryBytes(QueueRoot(), &bytes));
    return bytes;
  }
  // Fills the root with `count` files and then removes them all.
  void Grow(int count) {
    ASSERT_TRUE(fs::MakeDirs(QueueRoot()).ok());
    auto name = [&](int i) {
      return QueueRoot() + "F" + std::to_string(i) + "-a-longish-name.REQ";
    };
    for (int i = 0; i < count; ++i) ASSERT_TRUE(fs::TouchFile(name(i)).ok());
    for (int i = 0; i < count; ++i) ASSERT_TRUE(fs::RemoveFile(name(i)).ok());
  }
  std::string Parked() { return tmp() + ".Q.compact"; }
};

TEST_F(CompactTest, AnEmptyLargeRootIsReplacedByASmallOne) {
  Grow(20000);
  int64_t before = RootBytes();
  ASSERT_EQ(::chmod(QueueRoot().c_str(), 0770), 0);
  EXPECT_TRUE(CompactQueueRootNow(QueueRoot()));
  // The fresh root spans a few blocks whatever the old one kept (ext4 keeps
  // the room of all 20,000 names; a file system that shrinks directories
  // itself had little to give back).
  EXPECT_LT(RootBytes(), kCompactRootBytes / 4);
  EXPECT_LE(RootBytes(), before);
  struct stat st {};
  ASSERT_EQ(::stat(QueueRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u) << "the fresh root keeps the old one's permissions";
  EXPECT_FALSE(fs::Exists(Parked()));
}

TEST_F(CompactTest, OnlyARootHoldingNothingButTheKeptFolderIsCompacted) {
  Grow(10);
  WriteAged(QueueRoot() + "KEPT/a.SMS", "kept");
  WriteAged(QueueRoot() + "b.ERR", "error copy");
  EXPECT_FALSE(CompactQueueRootNow(QueueRoot(), "KEPT"));
  EXPECT_EQ(Read(QueueRoot() + "b.ERR"), "error copy");
  ASSERT_TRUE(fs::RemoveFile(QueueRoot() + "b.ERR").ok());
  EXPECT_TRUE(CompactQueueRootNow(QueueRoot(), "KEPT"));
  EXPECT_EQ(Read(QueueRoot() + "KEPT/a.SMS"), "kept");
  EXPECT_FALSE(fs::Exists(Parked()));
  WriteAged(QueueRoot() + "user/c.REQ", "[SMS]");
  EXPECT_FALSE(CompactQueueRootNow(QueueRoot(), "KEPT")) << "a sub-queue is not nothing";
}

TEST_F(CompactTest, AnOldRootLeftByACrashIsEmptiedBackFirst) {
  WriteAged(Parked() + "/d.REQ", "[SMS]\r\nPhoneNumber=1\r\n");
  WriteAged(Parked() + "/user/e.REQ", "[SMS]\r\nPhoneNumber=2\r\n");
  WriteAged(QueueRoot() + "user/f.REQ", "[SMS]\r\nPhoneNumber=3\r\n");
  EXPECT_FALSE(CompactQueueRootNow(QueueRoot()));  // the root holds files now
  EXPECT_EQ(Read(QueueRoot() + "d.REQ"), "[SMS]\r\nPhoneNumber=1\r\n");
  EXPECT_EQ(Read(QueueRoot() + "user/e.REQ"), "[SMS]\r\nPhoneNumber=2\r\n");
  EXPECT_EQ(Read(QueueRoot() + "user/f.REQ"), "[SMS]\r\nPhoneNumber=3\r\n");
  EXPECT_FALSE(fs::Exists(Parked()));
}

// Writers publish and remove files in the root while it is compacted over
// and over: every file published is either removed by its writer or still
// in the root at the end.
TEST_F(CompactTest, WritersNeverLoseAFileToACompaction) {
  ASSERT_TRUE(fs::MakeDirs(QueueRoot()).ok());
  std::atomic<bool> done{false};
  std::atomic<int> compactions{0};
  std::thread compactor([&] {
    while (!done.load())
      if (CompactQueueRootNow(QueueRoot())) ++compactions;
  });
  int published = 0, removed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string path = core::PublishUnique(QueueRoot(), "", "REQ", "[SMS]\r\n");
    ASSERT_FALSE(path.empty());
    ++published;
    if (fs::RemoveFile(path).ok()) ++removed;  // fails while the file is being moved over
  }
  done = true;
  compactor.join();
  std::vector<std::string> left;
  ASSERT_TRUE(fs::ListDir(QueueRoot(), "*.REQ", fs::EntryKind::kFile, &left).ok());
  EXPECT_EQ(removed + static_cast<int>(left.size()), published);
  EXPECT_GT(compactions.load(), 0) << "the race was never run";
  EXPECT_FALSE(fs::Exists(Parked()));
}

TEST_F(CompactTest, AWatchOnTheRootFollowsTheNewDirectory) {
  Grow(10);
  DirectoryWatch watch;
  ASSERT_TRUE(watch.Add(QueueRoot(), true));
  ASSERT_TRUE(CompactQueueRootNow(QueueRoot()));
  (void)watch.Drain();  // learns that the root moved
  (void)watch.Drain();
  WriteAged(QueueRoot() + "g.REQ", "[SMS]");
  EXPECT_EQ(WaitForWake(-1, -1, watch.fd(), 5000), kWokeByWatch);
  EXPECT_TRUE(watch.Drain());
}

}  // namespace
}  // namespace kel::queue
