/*
 * Tests QueueWalk, which lists matching message files first in the queue root and then in each
 * direct sub-queue, removes sub-queues that stayed empty, and lets a caller skip the rest of one
 * sub-queue. The tests also cover the start-up counts of the outbound, inbound and receipt queues,
 * and the outbound count that feeds the queue-size alert mail. One test checks that a writer still
 * publishes every file while another thread keeps removing its sub-queue. The WalkTest helpers
 * write files under the fixture's temporary queue root and collect a whole walk.
 */
#include "service/queue/queue_walk.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "service/core/alerts.h"
#include "service/core/paths.h"
#include "service/core/threads.h"
#include "service/core/unique_id.h"
#include "tests/queue/queue_fixture.h"

namespace kel::queue {
namespace {

using testing::QueueTest;

class WalkTest : public QueueTest {
 protected:
  // Every file gets the same minimal body and a modification time of now.
  void Put(const std::string& relative) { WriteAged(QueueRoot() + relative, "[SMS]\r\n"); }
  // Ages the directory itself, which the ten-second rule for removing empty sub-queues reads.
  void MakeDir(const std::string& relative, int64_t age_seconds) {
    ASSERT_TRUE(fs::MakeDirs(QueueRoot() + relative).ok());
    SetAge(QueueRoot() + relative, age_seconds);
  }
  // Calls Next until it returns false. A failed Open is recorded as a test failure, but the loop
  // still runs.
  std::vector<std::string> WalkAll(std::string_view pattern, QueueWalk::Options options = {}) {
    QueueWalk walk;
    EXPECT_TRUE(walk.Open(QueueRoot(), pattern, options).ok());
    std::vector<std::string> names;
    std::string name;
    while (walk.Next(&name)) names.push_back(name);
    return names;
  }
};

TEST_F(WalkTest, ReturnsTheRootFirstThenEachSubQueue) {
  // Matching ignores case, so "a.req" and "c.Req" match "*.REQ". Root names come first, but the
  // order inside each group is not fixed, so each half is sorted before comparing.
  Put("b.REQ");
  Put("a.req");
  Put("note.txt");
  Put("user1/c.Req");
  Put("user2###0001/d.REQ");
  Put(".~kel1-1.tmp");                // a hidden temporary is never a message
  Put("DELAYQ/20990101/0000/e.REQ");  // two levels down: the delay queue's business
  // A directory whose name matches the pattern must not be returned as a message.
  ASSERT_TRUE(fs::MakeDirs(QueueRoot() + "dir.REQ").ok());

  std::vector<std::string> names = WalkAll("*.REQ");
  // Two root files and one from each sub-queue; the .txt file, the hidden temporary, the file two
  // levels down and the directory are all left out.
  ASSERT_EQ(names.size(), 4u);
  std::vector<std::string> root(names.begin(), names.begin() + 2);
  std::sort(root.begin(), root.end());
  EXPECT_EQ(root, (std::vector<std::string>{"a.req", "b.REQ"}));
  std::vector<std::string> subs(names.begin() + 2, names.end());
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<std::string>{"user1/c.Req", "user2###0001/d.REQ"}));
}

TEST_F(WalkTest, RemovesOnlyEmptySubQueuesUnchangedForTenSeconds) {
  Put("a.REQ");
  // Eleven seconds is just past the ten-second rule; three seconds is not.
  MakeDir("old-empty", 11);
  MakeDir("young-empty", 3);
  // This sub-queue is old but holds a file that does not match the pattern, so it is not empty and
  // must survive.
  Put("old-other/readme.txt");
  SetAge(QueueRoot() + "old-other", 3600);
  MakeDir("kept-by-option", 3600);

  // With remove_empty off, even a directory empty for an hour is kept.
  WalkAll("*.REQ", {.remove_empty = false, .leave_out = {}});
  EXPECT_TRUE(fs::IsDirectory(QueueRoot() + "kept-by-option"));
  WalkAll("*.REQ");
  EXPECT_FALSE(fs::Exists(QueueRoot() + "old-empty"));
  EXPECT_FALSE(fs::Exists(QueueRoot() + "kept-by-option"));
  EXPECT_TRUE(fs::IsDirectory(QueueRoot() + "young-empty"));
  EXPECT_TRUE(fs::IsDirectory(QueueRoot() + "old-other"));
  EXPECT_TRUE(fs::IsDirectory(QueueRoot()));
}

// A consumer may remove a drained sub-queue at any moment, also between a
// writer's mkdir and its first file there: the writer makes it again and
// every file is still written.
TEST_F(WalkTest, WritersSurviveTheirSubQueueBeingRemovedUnderThem) {
  const std::string dir = QueueRoot() + "user-racing/";
  std::atomic<bool> done{false};
  std::atomic<int> removed{0};
  // Plays the consumer by retrying rmdir on the writer's directory until the writer is done.
  std::thread remover([&] {
    // A consumer does other work between two attempts at a removal;
    // without that pause this loop would win every race against any
    // writer (on a loaded machine a writer lost 1,000 in a row).
    while (!done.load()) {
      if (::rmdir(dir.c_str()) == 0) ++removed;
      std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
  });
  int written = 0;
  for (int i = 0; i < 3000; ++i) {
    Status error;
    // PublishUnique must make the directory again whenever the remover deleted it between two
    // steps; an empty path means a lost file.
    std::string path = core::PublishUnique(dir, "", "REQ", "[SMS]\r\n", &error);
    EXPECT_FALSE(path.empty()) << error.message();
    if (path.empty()) continue;
    ++written;
    // Deleting the file leaves the directory empty again, so the next rmdir can succeed and the
    // race repeats.
    ASSERT_TRUE(fs::RemoveFile(path).ok());  // drained again, so it can go
  }
  done = true;
  remover.join();
  EXPECT_EQ(written, 3000);
  // Without at least one successful rmdir the test would pass without exercising the race.
  EXPECT_GT(removed.load(), 0) << "the race was never run";
}

TEST_F(WalkTest, SkipsTheRestOfASubQueue) {
  for (const char* n : {"u/1.REQ", "u/2.REQ", "u/3.REQ", "v/4.REQ"}) Put(n);
  QueueWalk walk;
  ASSERT_TRUE(walk.Open(QueueRoot(), "*.REQ").ok());
  std::vector<std::string> seen;
  std::string name;
  while (walk.Next(&name)) {
    seen.push_back(walk.subqueue());
    // After the skip, no further names from "u" are returned, so "u" appears once and "v" once.
    if (walk.subqueue() == "u") walk.SkipRestOfSubQueue();
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"u", "v"}));
  // Opening a directory that does not exist reports an error.
  EXPECT_FALSE(walk.Open(tmp() + "missing/", "*.REQ").ok());
}

TEST_F(WalkTest, StartUpCountsLeaveOutMmsSubQueues) {
  for (int i = 0; i < 5; ++i) Put("root" + std::to_string(i) + ".REQ");
  for (int i = 0; i < 3; ++i) Put("MMSQ__x/m" + std::to_string(i) + ".REQ");
  Put("user/u.req");
  std::string in = core::InboundDir();
  for (const char* n : {"a.IN", "b.in", "c.REC", "0000ABCD/d.IN", "e.RCT", "f.rct", "g.SMS",
                        "KEPT/h.IN", "kept/i.RCT"})  // kept copies are not queued work
    WriteAged(in + n, "[SMS-IN]\r\n");

  // Outbound is 6: five root files plus user/u.req, with MMSQ__ sub-queues left out. Inbound is 4:
  // a.IN, b.in, c.REC and the file in the batch level 0000ABCD. Receipts are 2: e.RCT and f.rct.
  // g.SMS and the KEPT copies count toward neither.
  QueueSizes sizes = CountQueues();
  EXPECT_EQ(sizes.outbound, 6u);
  EXPECT_EQ(sizes.inbound, 4u);
  EXPECT_EQ(sizes.receipts, 2u);
  // 5 root + 3 MMSQ__ + 1 user = 9.
  EXPECT_EQ(CountOutboundFiles(), 9u);  // the alert counts every sub-queue
}

TEST_F(WalkTest, OutboundCountStopsWhenTheServiceStops) {
  Put("a.REQ");
  for (int i = 0; i < 4; ++i) Put("sub" + std::to_string(i) + "/x.REQ");
  // The stop flag is never lowered again, so it is raised in a child.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    core::RequestStop();
    // The exit status carries the count back to the parent; counts below 256 fit in it.
    _exit(static_cast<int>(CountOutboundFiles()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The root file is counted, but the sub-queues are not walked once stop is requested.
  EXPECT_EQ(WEXITSTATUS(status), 1);  // the root only
}

TEST_F(WalkTest, QueueSizeAlertMailsTheCountOfEveryOutboundFile) {
  // The outbound count is 4 (a, b, MMSQ__m/c and user/d); e.ERR does not match.
  for (const char* n : {"a.REQ", "b.REQ", "MMSQ__m/c.REQ", "user/d.req", "user/e.ERR"}) Put(n);
  SetKey("AlertEMailRecip", "ops@example.com");
  std::string outbox = core::ProgramDataDir() + "MMSCOUT/";
  // Alert mails land as *.RFC files in this outbox, so it is cleared first to count only this
  // test's mails.
  std::filesystem::remove_all(outbox);
  auto mails = [&] {
    std::vector<std::string> names, texts;
    EXPECT_TRUE(fs::ListDir(outbox, "*.RFC", fs::EntryKind::kFile, &names).ok());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) texts.push_back(Read(outbox + n));
    return texts;
  };

  // Passed by pointer, so the second call sees what the first one recorded.
  int64_t last_alert = 0;
  // With a count of 4 and a threshold of 3, the first call sends a warning mail.
  core::CheckQueueSizeAlert(CountOutboundFiles(), 3, 1000, &last_alert);
  std::vector<std::string> sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("Subject:  KelSMS Alert - Warning\r\n"), std::string::npos);
  EXPECT_NE(sent[0].find("Message Queue Size Alert:  4 messages are in the outbound SMS queue"),
            std::string::npos);

  ::unlink((QueueRoot() + "a.REQ").c_str());
  ::unlink((QueueRoot() + "b.REQ").c_str());
  // The count is now 2, at or below the threshold of 3, so the next check sends a "Resolved" mail
  // as a second file.
  core::CheckQueueSizeAlert(CountOutboundFiles(), 3, 1060, &last_alert);
  sent = mails();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find("Resolved:  Message Queue Size no longer exceeds threshold (2 messages "
                         "in outbound SMS queue)"),
            std::string::npos);
  std::filesystem::remove_all(outbox);
}

}  // namespace
}  // namespace kel::queue
