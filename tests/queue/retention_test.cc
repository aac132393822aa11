/*
 * Tests file retention. DeleteFilesOlderThan removes files matching a pattern and older than a
 * cutoff, across a whole tree. RunQueueRetention applies a separate age rule to each kind of queue
 * and data file. File ages come from the modification times that WriteAged sets, and locks are
 * held through flock as a live session would hold them.
 */
#include "service/queue/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/fd.h"
#include "service/core/paths.h"
#include "tests/queue/queue_fixture.h"

namespace kel::queue {
namespace {

using testing::QueueTest;

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

class RetentionTest : public QueueTest {
 protected:
  // These trees are created under the private data directory rather than the test's temporary
  // directory, so they are removed here before the fixture restores settings and keys.
  void TearDown() override {
    std::error_code ec;
    for (const char* dir : {"SMPPData", "MMSINQ"})
      std::filesystem::remove_all(core::PrivateDataDir() + dir, ec);
    QueueTest::TearDown();
  }
  // Holds an flock on `path` the way a live session or thread does.
  static UniqueFd Hold(const std::string& path) {
    // Opened read-write with a non-blocking exclusive flock. The lock lasts as long as the
    // returned descriptor, so the caller's variable keeps it held during the retention run.
    UniqueFd fd(::open(path.c_str(), O_RDWR));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  }
};

TEST_F(RetentionTest, DeletesOldMatchingFilesAndEmptiedDirectories) {
  std::string root = tmp() + "data/";
  WriteAged(root + "old.ERR", "x", 4 * kDay);
  WriteAged(root + "young.ERR", "x", 2 * kDay);
  WriteAged(root + "old.REQ", "x", 4 * kDay);
  WriteAged(root + "deep/er/old.err", "x", 4 * kDay);
  // The cutoff is three days ago. old.ERR and deep/er/old.err (matched despite lower case) are
  // four days old, so the count is 2. young.ERR at two days and old.REQ, which does not match,
  // stay.
  EXPECT_EQ(DeleteFilesOlderThan(root, "*.ERR", time(nullptr) - 3 * kDay), 2u);
  EXPECT_FALSE(fs::Exists(root + "old.ERR"));
  EXPECT_FALSE(fs::Exists(root + "deep/er/old.err"));
  EXPECT_TRUE(fs::Exists(root + "young.ERR"));
  EXPECT_TRUE(fs::Exists(root + "old.REQ"));
  EXPECT_TRUE(fs::IsDirectory(root + "deep/er"));  // kept: the pattern is not "*"

  // Only old.REQ is still past the cutoff, so the count is 1. With pattern "*", directories
  // emptied by the run are removed too, up to and including deep.
  EXPECT_EQ(DeleteFilesOlderThan(root, "*", time(nullptr) - 3 * kDay), 1u);
  EXPECT_FALSE(fs::Exists(root + "deep"));  // emptied, so removed
  EXPECT_TRUE(fs::Exists(root + "young.ERR"));
}

TEST_F(RetentionTest, KeepsLockedFilesAndDoesNotFollowLinks) {
  std::string root = tmp() + "data/";
  std::string outside = tmp() + "outside/";
  WriteAged(outside + "precious", "x", 30 * kDay);
  WriteAged(root + "held.LCK", "x", 2 * kDay);
  WriteAged(root + "stale.LCK", "x", 2 * kDay);
  // The link points at a 30-day-old file outside the tree. Retention must not follow it.
  ASSERT_EQ(::symlink(outside.c_str(), (root + "link").c_str()), 0);
  // held.LCK is as old as stale.LCK, so only the held lock tells them apart.
  UniqueFd held = Hold(root + "held.LCK");
  DeleteFilesOlderThan(root, "*", time(nullptr) - kDay);
  EXPECT_TRUE(fs::Exists(root + "held.LCK"));
  EXPECT_FALSE(fs::Exists(root + "stale.LCK"));
  EXPECT_TRUE(fs::Exists(outside + "precious"));
  // A run from the filesystem root deletes nothing and returns 0.
  EXPECT_EQ(DeleteFilesOlderThan("/", "*", time(nullptr)), 0u);
}

TEST_F(RetentionTest, HourlyRunAppliesEachRule) {
  std::string priv = core::PrivateDataDir();
  std::string q = QueueRoot();
  // Error files therefore go after three days: a.ERR and user/b.ERR at four days are removed, and
  // c.ERR at two days stays.
  SetKey("ErrorQRetainDays", "0");  // 0 means the default of 3 days
  SetKey("MessageIDTrackingDir", tmp() + "tracking/");
  struct File {
    std::string path;
    int64_t age;
    bool kept;
  } files[] = {
      {priv + "SMPPData/ActiveUsers/10.0.0.5-4321-T-u.FLG", 10, false},
      {priv + "SMPPData/ActiveUsers/10.0.0.6-4321-T-v.FLG", 10, true},  // held below
      {priv + "SMPPData/conn/UMSGREF.DAT", 16 * kDay, false},
      {priv + "SMPPData/conn/recent.DAT", 14 * kDay, true},
      {tmp() + "tracking/a/ids.txt", 16 * kDay, false},
      {priv + "MMSINQ/conn/x.D2A", 16 * kDay, false},
      {priv + "MMSINQ/conn/x.Q", 16 * kDay, true},
      {q + "a.ERR", 4 * kDay, false},
      {q + "user/b.ERR", 4 * kDay, false},
      {q + "c.ERR", 2 * kDay, true},
      {q + "MMSINQ.LCK", 2 * kDay, false},
      {q + "fresh.LCK", 2 * kHour, true},
      {q + "old.REQ", 30 * kDay, true},
      {q + ".~kel99-1.tmp", 2 * kHour, false},
      {q + "sub/.~kelr99-2.tmp", 2 * kHour, false},
      {q + ".~kel99-3.tmp", 10 * 60, true},
      {core::InboundDir() + ".~kel99-4.tmp", 2 * kHour, false},
      {priv + ".~kel99-5.tmp", 2 * kHour, false},
  };
  for (const File& f : files) WriteAged(f.path, "x", f.age);
  UniqueFd live = Hold(priv + "SMPPData/ActiveUsers/10.0.0.6-4321-T-v.FLG");
  SetNow(time(nullptr) + 5);

  RunQueueRetention();
  for (const File& f : files) EXPECT_EQ(fs::Exists(f.path), f.kept) << f.path;
  // Tracking directories emptied by the run are removed as well.
  EXPECT_FALSE(fs::Exists(tmp() + "tracking/a"));
  EXPECT_FALSE(fs::Exists(priv + "SMPPData/conn/UMSGREF.DAT"));
}

}  // namespace
}  // namespace kel::queue
