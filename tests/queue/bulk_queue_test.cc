// Bulk jobs and the delay mover, in process against a fresh queue tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "platform/files.h"
#include "service/core/counters.h"
#include "service/core/threads.h"
#include "service/queue/bulk_list.h"
#include "service/queue/queue.h"
#include "tests/queue/queue_fixture.h"

namespace kel::queue {
namespace {

using testing::QueueTest;

// ---- Pure pieces ------------------------------------------------------------------

TEST(BulkListTest, ParsesEntriesAndSkipsUnsafeOrEmptyLines) {
  std::vector<BulkEntry> e = ParseBulkList(
      "A1.req=447700900001\r\n\r\n   B@@CTR@@.req=447700900002;Route X\r\nno equals sign\n"
      "../escape.req=1\r\n.hidden.req=2\r\nsub/x.req=3\r\nnotes.txt=4\r\nC.req=+44 7700\r");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].name, "A1.req");
  EXPECT_EQ(e[0].recipient, "447700900001");
  EXPECT_EQ(e[0].route, "");
  EXPECT_EQ(e[1].name, "B@@CTR@@.req");
  EXPECT_EQ(e[1].route, "Route X");
  EXPECT_EQ(e[2].recipient, "+44 7700");
}

TEST(BulkListTest, OutputNamesAndDelayFlags) {
  EXPECT_EQ(BulkOutputName("SAR-1-@@ctr@@-x@@CTR@@.req", 12), "SAR-1-12-x12.req");
  EXPECT_EQ(BulkOutputName("plain.req", 2), "plain.req");
  EXPECT_EQ(BulkOutputName(std::string(300, 'a'), 1).size(), 260u);

  std::optional<LocalTime> t = BulkDelayTime("QDelay-202612131415.FLG");
  ASSERT_TRUE(t);
  EXPECT_EQ(
      t->year * 100000000L + t->month * 1000000L + t->day * 10000L + t->hour * 100 + t->minute,
      202612131415L);
  EXPECT_FALSE(BulkDelayTime("QDelay-2026121314x5.FLG"));
  EXPECT_FALSE(BulkDelayTime("QDelay-2026.FLG"));

  BulkProgress p{"####00AB", 10, 20};
  std::optional<BulkProgress> back = ParseBulkProgress(FormatBulkProgress(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->subqueue, "####00AB");
  EXPECT_EQ(back->done, 10u);
  EXPECT_EQ(back->staged, 20u);
  EXPECT_FALSE(ParseBulkProgress("Done=1\r\n"));
  EXPECT_FALSE(ParseBulkProgress("SubQueue=../x\r\nDone=1\r\nStaged=1\r\n"));
}

// ---- Bulk jobs ---------------------------------------------------------------------

class BulkJobTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    core::MutableSettings().max_q_dir_entries = 10000;
  }
  std::string Job(const std::string& name = "JOB1") const { return tmp() + "BULKQ/" + name + "/"; }
  void Put(const std::string& job, const std::string& name, const std::string& text) {
    WriteAged(job + name, text);
  }
  static std::string List(int from, int count, const std::string& name_pattern = "F%d.req") {
    std::string text;
    for (int i = from; i < from + count; ++i) {
      char name[64];
      snprintf(name, sizeof name, name_pattern.c_str(), i);
      text += std::string(name) + "=R" + std::to_string(i) + "\r\n";
    }
    return text;
  }
  // Every ".req" file of the outbound queue (root and sub-queues): name -> content.
  std::map<std::string, std::string> Queued() const {
    std::map<std::string, std::string> out;
    QueueWalk walk;
    if (!walk.Open(QueueRoot(), "*.REQ").ok()) return out;
    std::string rel;
    while (walk.Next(&rel)) out[std::string(fs::BaseName(rel))] = Read(walk.FullPath(rel));
    return out;
  }
  // Recipient -> number of queued files for it.
  std::map<std::string, int> Recipients() const {
    std::map<std::string, int> out;
    for (const auto& [name, text] : Queued()) {
      size_t at = text.find("PhoneNumber=");
      if (at != std::string::npos) ++out[text.substr(at + 12, text.find('\r', at) - at - 12)];
    }
    return out;
  }
};

TEST_F(BulkJobTest, ExpandsTemplatesUpToTheFirstGapAndDeletesTheJob) {
  std::string job = Job();
  Put(job, "M1.REQ", "[SMS]\r\nData=first\r\n");
  Put(job, "M3.REQ", "[SMS]\r\nData=third\r\n");
  Put(job, "R0000001.BLK", "A.req=111;RouteA\r\nB.req=222\r\n");
  BulkJobOutcome outcome = ProcessBulkJob(job);
  EXPECT_TRUE(outcome.complete);
  EXPECT_EQ(outcome.files, 2u);
  EXPECT_FALSE(fs::Exists(job));
  std::map<std::string, std::string> q = Queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q["A.req"], "[SMS]\r\nData=first\r\nPhoneNumber=111\r\nSMSCRoute=RouteA\r\n");
  EXPECT_EQ(q["B.req"], "[SMS]\r\nData=first\r\nPhoneNumber=222\r\n");
  // No staging directory or progress record is left behind.
  std::vector<std::string> subqueues;
  ASSERT_TRUE(fs::ListDir(QueueRoot(), "*", fs::EntryKind::kDirectory, &subqueues).ok());
  ASSERT_EQ(subqueues.size(), 1u);
  EXPECT_EQ(subqueues[0].substr(0, 4), "####");
  std::vector<std::string> inside;
  ASSERT_TRUE(fs::ListDir(QueueRoot() + subqueues[0], "*", fs::EntryKind::kAny, &inside).ok());
  EXPECT_EQ(inside.size(), 2u);
}

TEST_F(BulkJobTest, CounterTagNamesOneFilePerTemplateAndAPlainNameKeepsTheLast) {
  std::string job = Job();
  Put(job, "M1.REQ", "[SMS]\r\nData=one");  // no line break at the end
  Put(job, "M2.REQ", "[SMS]\r\nData=two\r\n");
  Put(job, "R1.BLK", "SAR-x-@@CTR@@.req=111\r\nplain.req=222\r\n");
  EXPECT_TRUE(ProcessBulkJob(job).complete);
  std::map<std::string, std::string> q = Queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q["SAR-x-1.req"], "[SMS]\r\nData=one\r\nPhoneNumber=111\r\n");
  EXPECT_EQ(q["SAR-x-2.req"], "[SMS]\r\nData=two\r\nPhoneNumber=111\r\n");
  EXPECT_EQ(q["plain.req"], "[SMS]\r\nData=two\r\nPhoneNumber=222\r\n");
}

TEST_F(BulkJobTest, AJobWithoutTemplatesIsDeleted) {
  std::string job = Job();
  Put(job, "M2.REQ", "[SMS]\r\nData=x\r\n");
  Put(job, "R1.BLK", List(0, 3));
  EXPECT_TRUE(ProcessBulkJob(job).complete);
  EXPECT_FALSE(fs::Exists(job));
  EXPECT_TRUE(Queued().empty());
}

TEST_F(BulkJobTest, WaitsForItsProducerAndItsDelayFlag) {
  std::string job = Job();
  Put(job, "M1.REQ", "[SMS]\r\nData=x\r\n");
  Put(job, "R1.BLK", List(0, 2));
  {
    fs::LockFile build;
    bool busy = false;
    ASSERT_TRUE(build.TryLock(job + "BUILD.LCK", &busy));
    BulkJobOutcome held = ProcessBulkJob(job);
    EXPECT_EQ(held.files, 2u);
    EXPECT_FALSE(held.complete);  // the producer may still add lists
    Put(job, "R2.BLK", List(2, 1));
  }
  EXPECT_TRUE(ProcessBulkJob(job).complete);
  EXPECT_EQ(Recipients().size(), 3u);

  // A flag for the next minute holds the job back; one for this minute lets it go.
  LocalTime now = LocalNow();
  LocalTime next = ToLocal(UnixNow() + 60);
  char later[40], current[40];
  snprintf(later, sizeof later, "QDelay-%04d%02d%02d%02d%02d.FLG", next.year, next.month, next.day,
           next.hour, next.minute);
  snprintf(current, sizeof current, "QDelay-%04d%02d%02d%02d%02d.FLG", now.year, now.month, now.day,
           now.hour, now.minute);
  std::string job2 = Job("JOB2");
  Put(job2, "M1.REQ", "[SMS]\r\nData=x\r\n");
  Put(job2, "R1.BLK", List(10, 1));
  Put(job2, later, "");
  EXPECT_FALSE(ProcessBulkJob(job2).claimed);
  ASSERT_EQ(::unlink((job2 + later).c_str()), 0);
  Put(job2, current, "");
  EXPECT_TRUE(ProcessBulkJob(job2).complete);
}

// A crash can leave a chunk recorded as whole but only partly moved, or a
// chunk half staged and not recorded; either way every entry ends queued once.
TEST_F(BulkJobTest, ResumesFromTheProgressRecordExactlyOnce) {
  core::MutableSettings().max_q_dir_entries = 100;
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "staged chunk recorded" : "staged chunk not recorded");
    std::string job = Job(recorded ? "REC" : "UNREC");
    Put(job, "M1.REQ", "[SMS]\r\nData=x\r\n");
    std::string f = recorded ? "F" : "G";  // file names of this job
    Put(job, "R1.BLK", List(0, 10, f + "%d.req"));
    std::string sub = recorded ? "####0001" : "####0002";
    std::string out = QueueRoot() + sub + "/";
    std::string stage = out + ".bulk-" + (recorded ? "REC" : "UNREC") + "-R1/";
    // Entries 0-3 are in the queue (and 0 and 1 already sent); 4-7 staged,
    // of which 4 has already been moved.
    Put(job, "R1.PRG",
        "SubQueue=" + sub + "\r\nDone=4\r\nStaged=" + (recorded ? "8" : "4") + "\r\n");
    for (int i : {2, 3})
      Put(out, f + std::to_string(i) + ".req",
          "[SMS]\r\nPhoneNumber=R" + std::to_string(i) + "\r\n");
    if (recorded) Put(out, f + "4.req", "[SMS]\r\nData=x\r\nPhoneNumber=R4\r\n");
    for (int i = recorded ? 5 : 4; i < 8; ++i)
      Put(stage, f + std::to_string(i) + ".req",
          "[SMS]\r\nData=x\r\nPhoneNumber=R" + std::to_string(i) + "\r\n");
    BulkJobOutcome outcome = ProcessBulkJob(job);
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.files, recorded ? 3u + 2u : 6u);
  }
  std::map<std::string, int> got = Recipients();
  for (int i = 0; i < 10; ++i) {
    int expected = (i < 2) ? 0 : 2;  // once per job; 0 and 1 were sent before the crash
    EXPECT_EQ(got["R" + std::to_string(i)], expected) << i;
  }
}

TEST_F(BulkJobTest, KeepsAtMostMaxQDirEntriesWaiting) {
  core::MutableSettings().max_q_dir_entries = 10;
  std::string job = Job();
  Put(job, "M1.REQ", "[SMS]\r\nData=x\r\n");
  Put(job, "R1.BLK", List(0, 23));
  Put(job, "R2.BLK", List(23, 17));
  std::atomic<bool> done{false};
  size_t most = 0;
  std::map<std::string, int> consumed;
  std::thread consumer([&] {
    while (!done) {
      std::map<std::string, std::string> q = Queued();
      most = std::max(most, q.size());
      // Sends at most three files per round, like a slow SMSC.
      int sent = 0;
      QueueWalk walk;
      std::string rel;
      if (walk.Open(QueueRoot(), "*.REQ").ok())
        while (sent < 3 && walk.Next(&rel)) {
          std::string text = Read(walk.FullPath(rel));
          ::unlink(walk.FullPath(rel).c_str());
          ++consumed[text.substr(text.find("PhoneNumber="))];
          ++sent;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  BulkJobOutcome outcome = ProcessBulkJob(job);
  while (!Queued().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  consumer.join();
  EXPECT_TRUE(outcome.complete);
  EXPECT_EQ(outcome.files, 40u);
  EXPECT_LE(most, 10u);
  EXPECT_EQ(consumed.size(), 40u);
  for (const auto& [recipient, n] : consumed) EXPECT_EQ(n, 1) << recipient;
}

// ---- Delay mover ------------------------------------------------------------------

class DelayQueueTest : public QueueTest {};

TEST_F(DelayQueueTest, MovesDueMinutesOldestFirstAndNeverReplaces) {
  std::string tree = QueueRoot() + "DELAYQ/";
  // now = 2026-12-13 10:30
  LocalTime now;
  now.year = 2026, now.month = 12, now.day = 13, now.hour = 10, now.minute = 30;
  struct Case {
    std::string path;
    bool moves;
  } cases[] = {
      {"20261212/2359/Y.req", true},      // yesterday, late evening
      {"20261213/1030/NOW.req", true},    // this minute
      {"20261213/1029xx/X.req", true},    // extra characters after HHMM
      {"20261213/1031/SOON.req", false},  // next minute
      {"20261214/0000/TOMORROW.req", false},
      {"20261213/1000/alice/SUB.req", true},  // a sub-queue level
      {"2026121/1000/BADDATE.req", false},
      {"20261213/10x0/BADTIME.req", false},
  };
  for (const Case& c : cases) WriteAged(tree + c.path, "[SMS]\r\nPhoneNumber=1\r\n");
  // The name is taken in the queue: the delayed file stays and is not counted.
  WriteAged(tree + "20261213/1000/TAKEN.req", "delayed");
  WriteAged(QueueRoot() + "TAKEN.req", "already queued");

  core::InitialiseCounters();
  EXPECT_EQ(MoveDueDelayedFiles(now), 4u);
  for (const Case& c : cases) {
    std::string name(fs::BaseName(c.path));
    std::string moved = QueueRoot() + (name == "SUB.req" ? "alice/" : "") + name;
    EXPECT_EQ(fs::Exists(moved), c.moves) << c.path;
    EXPECT_EQ(fs::Exists(tree + c.path), !c.moves) << c.path;
  }
  EXPECT_EQ(Read(QueueRoot() + "TAKEN.req"), "already queued");
  EXPECT_TRUE(fs::Exists(tree + "20261213/1000/TAKEN.req"));
  EXPECT_FALSE(fs::Exists(tree + "20261212"));  // emptied and removed
  EXPECT_FALSE(fs::Exists(tree + "20261213/1030"));
}

// A delayed message is found where it was written and, once due, where the
// mover put it; while it is claimed the mover leaves it where it is.
TEST_F(DelayQueueTest, AClaimedFileStaysWhileHeldAndIsFoundAfterItsRelease) {
  const std::string written = "DELAYQ/20261213/1000/alice/M1.req";
  EXPECT_EQ(UndelayedPath(written), "alice/M1.req");
  EXPECT_EQ(UndelayedPath("alice/M1.req"), "alice/M1.req");
  EXPECT_EQ(UndelayedPath("DELAYQ/20261213"), "DELAYQ/20261213");
  WriteAged(QueueRoot() + written, "[SMS]\r\nPhoneNumber=1\r\n");
  LocalTime now;
  now.year = 2026, now.month = 12, now.day = 13, now.hour = 10, now.minute = 30;
  core::InitialiseCounters();

  fs::ClaimedFile held;
  bool released = true;
  ASSERT_EQ(ClaimQueuedMessage(written, &held, &released), fs::ClaimState::kClaimed);
  EXPECT_FALSE(released);
  EXPECT_EQ(MoveDueDelayedFiles(now), 0u) << "moved while claimed";
  EXPECT_TRUE(fs::Exists(QueueRoot() + written));
  fs::ClaimedFile again;
  EXPECT_EQ(ClaimQueuedMessage(written, &again, &released), fs::ClaimState::kBusy);
  held.Release();

  EXPECT_EQ(MoveDueDelayedFiles(now), 1u);
  ASSERT_EQ(ClaimQueuedMessage(written, &held, &released), fs::ClaimState::kClaimed);
  EXPECT_TRUE(released);
  EXPECT_EQ(held.path(), QueueRoot() + "alice/M1.req");
  ASSERT_TRUE(CompleteMessage(&held).ok());
  EXPECT_EQ(ClaimQueuedMessage(written, &held, &released), fs::ClaimState::kGone);
}

}  // namespace
}  // namespace kel::queue
