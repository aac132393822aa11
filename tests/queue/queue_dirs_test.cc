/*
 * Tests how the queue chooses a directory for a new file. Outbound sub-queues split into overflow
 * levels once a sequence number reaches max_q_dir_entries. A send-after time in a later minute
 * routes the file into a dated DELAYQ tree. Inbound and account files go into batch levels named
 * by the time in hex. Each test runs on QueueTest, which gives it fresh temporary queue
 * directories and restores settings and keys afterwards.
 */
#include "service/queue/queue_dirs.h"

#include <gtest/gtest.h>

#include "service/core/paths.h"
#include "tests/queue/queue_fixture.h"

namespace kel::queue {
namespace {

using testing::kNoon;
using testing::QueueTest;

// Adds the trailing slash so the result can be joined into a directory path; for kNoon it gives
// "4DF8A5DC/".
std::string Stamp(int64_t seconds) { return testing::BatchLevel(seconds) + "/"; }

class QueueDirsTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    // Fixes the limit so the overflow levels expected below follow from known numbers.
    core::MutableSettings().max_q_dir_entries = 10000;
    // The batch counters outlive a test, so they are cleared here; otherwise files counted by an
    // earlier test would shift which batch level comes next.
    ResetBatchCountersForTesting();
  }
};

TEST_F(QueueDirsTest, OverflowLevelsFollowMaxQDirEntries) {
  // The level is the sequence divided by the limit, in four hex digits: 655350000 / 10000 = 65535
  // = FFFF. In the root, 10000 still stays in the root, while a sub-queue already moves to 0001.
  // ':', '/' and '\' become '-', and "." or ".." get a "_" prefix.
  struct Case {
    const char* subqueue;
    uint32_t sequence;
    const char* below_root;
  } cases[] = {
      {"", 0, ""},
      {"", 9999, ""},
      {"", 10000, ""},  // without a sub-queue only "greater than" overflows
      {"", 10001, "###0001/"},
      {"", 20000, "###0002/"},
      {"a:b", 9999, "a-b/"},
      {"a:b", 10000, "a-b###0001/"},
      {"a:b", 10001, "a-b###0001/"},
      {"a:b", 655350000, "a-b###FFFF/"},
      {"x/y\\z", 1, "x-y-z/"},
      {"..", 1, "_../"},  // never climbs out of the queue
      {".", 1, "_./"},
  };
  // The streamed sub-queue and sequence label whichever case fails.
  for (const Case& c : cases)
    EXPECT_EQ(OutboundQueueDir(c.subqueue, c.sequence), QueueRoot() + c.below_root)
        << c.subqueue << " " << c.sequence;
}

TEST_F(QueueDirsTest, SendAfterTimeChoosesTheDelayTree) {
  // The clock is frozen at 12:30:20, so "this minute" is 12:30. A send-after at or before that
  // minute, even on an earlier day, stays in the normal queue. Only later minutes go to
  // DELAYQ/yyyymmdd/hhmm/, with the sub-queue below that.
  SetNow(kNoon);
  struct Case {
    const char* what;
    SendAfter when;
    const char* subqueue;
    const char* below_root;
  } cases[] = {
      {"none", {}, "", ""},
      {"one minute past", {2011, 6, 15, 12, 29}, "", ""},
      {"this minute", {2011, 6, 15, 12, 30}, "", ""},
      {"one minute ahead", {2011, 6, 15, 12, 31}, "", "DELAYQ/20110615/1231/"},
      {"next year", {2012, 1, 1, 0, 0}, "u", "DELAYQ/20120101/0000/u/"},
      {"earlier day", {2011, 6, 14, 23, 59}, "u", "u/"},
  };
  for (const Case& c : cases) {
    std::string dir = OutboundQueueDir(c.subqueue, 1, c.when);
    EXPECT_EQ(dir, QueueRoot() + c.below_root) << c.what;
    if (std::string(c.below_root).rfind("DELAYQ", 0) == 0) {
      // The first 21 characters are "DELAYQ/yyyymmdd/hhmm/". This check proves the minute
      // directory was actually created, not just named.
      EXPECT_TRUE(fs::IsDirectory(QueueRoot() + std::string(c.below_root).substr(0, 21))) << c.what;
    }
  }
}

TEST_F(QueueDirsTest, DelayLevelThatCannotBeCreatedFallsBackToTheQueue) {
  SetNow(kNoon);
  // A plain file named DELAYQ makes the tree impossible to create, so the call must return the
  // queue root rather than a path that cannot hold files.
  WriteAged(QueueRoot() + "DELAYQ", "a file where the tree should be");
  EXPECT_EQ(OutboundQueueDir("", 1, {2011, 6, 15, 12, 31}), QueueRoot());
}

TEST_F(QueueDirsTest, InboundBatchLevelMovesOnEveryMaxQDirEntriesFiles) {
  SetNow(kNoon);
  // A limit of 3 makes the batch level move after every three files.
  core::MutableSettings().max_q_dir_entries = 3;
  EXPECT_EQ(InboundQueueDirForNewFile(), core::InboundDir());  // off by default
  EXPECT_EQ(AccountQueueDirForNewFile("al/ice"), core::AccountQueueDir("al/ice"));

  // Batch levels only apply once bulk inbound is enabled. The counter is reset after enabling so
  // the sequence below starts at zero.
  SetKey("EnableBulkSmsIn", "Yes");
  ResetBatchCountersForTesting();
  std::string in = core::InboundDir();
  std::vector<std::string> got;
  for (int i = 0; i < 7; ++i) got.push_back(InboundQueueDirForNewFile());
  // The clock stays frozen at kNoon, yet the second and third batches get level names one and two
  // seconds later, so each full batch gets a new, later name.
  EXPECT_EQ(got, (std::vector<std::string>{in + Stamp(kNoon), in + Stamp(kNoon), in + Stamp(kNoon),
                                           in + Stamp(kNoon + 1), in + Stamp(kNoon + 1),
                                           in + Stamp(kNoon + 1), in + Stamp(kNoon + 2)}));
  // The account queues share their own counter, independent of the inbound one.
  SetNow(kNoon + 100);
  // The account counter starts fresh at the new time. Both accounts share one level because
  // together they hold fewer than three files.
  EXPECT_EQ(AccountQueueDirForNewFile("bob"), core::AccountQueueDir("bob") + Stamp(kNoon + 100));
  EXPECT_EQ(AccountQueueDirForNewFile("carol"),
            core::AccountQueueDir("carol") + Stamp(kNoon + 100));
  // The inbound level from kNoon + 2 holds only one file, so the next inbound file joins it
  // instead of taking the current time.
  EXPECT_EQ(InboundQueueDirForNewFile(), in + Stamp(kNoon + 2));
}

}  // namespace
}  // namespace kel::queue
