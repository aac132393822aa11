/*
 * Exercises the operations that end or defer a claimed queued message. RecordRetry rewrites the
 * file with one fresh [ErrorDetail] section, FailPermanently and SetAsideUnusable leave an .ERR
 * error copy, and CompleteMessage deletes the file. Each test queues a file through the QueueTest
 * fixture and claims it with fs::ClaimedFile::Claim. It then checks the contents, that the claim
 * was released (held() false) and that no .~kel* temporary remains. FileFaults injects ENOSPC on
 * writes or links in the queue root, to show that a failed step leaves the message queued or kept
 * as its error copy.
 */
#include "service/queue/queue_claim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service/core/log.h"
#include "service/queue/message_file.h"
#include "service/queue/retry.h"
#include "tests/queue/queue_fixture.h"
#include "tests/support/file_faults.h"

namespace kel::queue {
namespace {

using testing::QueueTest;

// A fixed clock for SetNow, so that every expected LastRetryTime can be written as a constant.
constexpr int64_t kNoon = 1308141020;  // 2011-06-15 12:30:20 UTC
// The Data value holds [ErrorDetail] in the middle of its line. Only a header that starts a line
// counts as a section, so this text must survive every rewrite.
const std::string kBody = "[SMS]\r\nPhoneNumber=+4477\r\nData=hello [ErrorDetail] inside\r\n";

class ClaimTest : public QueueTest {
 protected:
  // Writes content to one fixed name in the queue root, backdated by age_seconds, so every test in
  // the class works on the same file.
  std::string Queued(const std::string& content, int64_t age_seconds = 0) {
    std::string path = QueueRoot() + "00000001.req";
    WriteAged(path, content, age_seconds);
    return path;
  }
  // Fails the test unless the claim succeeds outright. The returned ClaimedFile holds the claim
  // until an operation releases it.
  static fs::ClaimedFile Claim(const std::string& path) {
    fs::ClaimedFile file;
    EXPECT_EQ(fs::ClaimedFile::Claim(path, &file), fs::ClaimState::kClaimed);
    return file;
  }
};

// Both old [ErrorDetail] sections are dropped and replaced by one new section holding the given
// count, the clock time and "error -- connection". The body, including its inline [ErrorDetail]
// text, is kept byte for byte.
TEST_F(ClaimTest, RetryKeepsTheMessageAndLeavesOneErrorDetail) {
  std::string path = Queued(kBody +
                            "[ErrorDetail]\r\nRetryCount=1\r\nLastRetryTime=20090101000000\r\n"
                            "[ErrorDetail]\r\nRetryCount=7\r\n");
  SetNow(kNoon);
  fs::ClaimedFile file = Claim(path);
  ASSERT_TRUE(
      RecordRetry(&file, {.retry_count = 2, .error_text = "Throttled", .connection = "SMPP - a:1"})
          .ok());
  EXPECT_FALSE(file.held());
  EXPECT_EQ(Read(path), kBody +
                            "[ErrorDetail]\r\nRetryCount=2\r\nLastRetryTime=20110615123020\r\n"
                            "LastErrorInfo=Throttled -- SMPP - a:1\r\n");
  SmsMessage m = ParseMessage(Read(path));
  EXPECT_EQ(m.retry_count, 2u);
  EXPECT_EQ(m.data, "hello [ErrorDetail] inside");
}

// An empty error text is written as ERROR, and a note whose last field is false leaves out
// LastErrorInfo. A body with no final line break gets CR LF before the new section, and line
// breaks inside the error text become blanks. An indented, lower-case [errordetail] still counts
// as the section to replace, while the LF-only body lines before it stay as they were.
TEST_F(ClaimTest, RetryRecordVariants) {
  SetNow(kNoon);
  struct Case {
    const char* what;
    std::string before;
    RetryNote note;
    std::string after;
  } cases[] = {
      {"unknown error text",
       kBody,
       {3, "", "COM1"},
       kBody + "[ErrorDetail]\r\nRetryCount=3\r\nLastRetryTime=20110615123020\r\n"
               "LastErrorInfo=ERROR -- COM1\r\n"},
      {"no error info (SMPP server queues)",
       kBody,
       {1, "x", "y", false},
       kBody + "[ErrorDetail]\r\nRetryCount=1\r\nLastRetryTime=20110615123020\r\n"},
      {"last line without line break",
       "[SMS]\r\nPhoneNumber=1",
       {1, "e\r\nInjected=1", "c", true},
       "[SMS]\r\nPhoneNumber=1\r\n[ErrorDetail]\r\nRetryCount=1\r\n"
       "LastRetryTime=20110615123020\r\nLastErrorInfo=e  Injected=1 -- c\r\n"},
      {"indented section",
       "[SMS]\nPhoneNumber=1\n  [errordetail]\nRetryCount=4\n",
       {5, "t", "c"},
       "[SMS]\nPhoneNumber=1\n[ErrorDetail]\r\nRetryCount=5\r\nLastRetryTime=20110615123020\r\n"
       "LastErrorInfo=t -- c\r\n"},
  };
  for (const Case& c : cases) {
    std::string path = Queued(c.before);
    fs::ClaimedFile file = Claim(path);
    ASSERT_TRUE(RecordRetry(&file, c.note).ok()) << c.what;
    EXPECT_EQ(Read(path), c.after) << c.what;
  }
}

TEST_F(ClaimTest, RetryKeepsTheMessagesAge) {
  // Queued 1441 minutes ago: a retry rewrite must not make it young again.
  std::string path = Queued(kBody, 1441 * 60);
  // Expiry and the creation time both go by the file's recorded age. After the rewrite the
  // creation time must still lie within 2 seconds of the backdated one.
  ASSERT_TRUE(MessageExpired(path));
  fs::ClaimedFile file = Claim(path);
  ASSERT_TRUE(RecordRetry(&file, {.retry_count = 1, .error_text = "e", .connection = "c"}).ok());
  int64_t created = 0;
  ASSERT_TRUE(MessageCreatedTime(path, &created));
  EXPECT_NEAR(static_cast<double>(created), static_cast<double>(time(nullptr) - 1441 * 60), 2.0);
  EXPECT_TRUE(MessageExpired(path));
}

// While one ClaimedFile holds the path, a second claim gets kBusy. After RecordRetry, a claim
// succeeds and loads the count that was just written.
TEST_F(ClaimTest, ARewrittenFileIsNotTakenByAConsumerThatOpenedTheOldOne) {
  std::string path = Queued(kBody);
  fs::ClaimedFile holder = Claim(path);
  fs::ClaimedFile late;
  EXPECT_EQ(fs::ClaimedFile::Claim(path, &late), fs::ClaimState::kBusy);
  ASSERT_TRUE(RecordRetry(&holder, {.retry_count = 1, .error_text = "e", .connection = "c"}).ok());
  // The rewritten file is a new one and free to claim.
  fs::ClaimedFile next = Claim(path);
  EXPECT_EQ(LoadSMSMessage(next).retry_count, 1u);
}

// When the path is gone, RecordRetry fails instead of recreating it, and it leaves no .~kel*
// temporary behind.
TEST_F(ClaimTest, AFileDeletedWhileClaimedIsNotBroughtBackByARetry) {
  std::string path = Queued(kBody);
  fs::ClaimedFile file = Claim(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);  // an administrator removes it
  EXPECT_FALSE(RecordRetry(&file, {.retry_count = 1, .error_text = "e", .connection = "c"}).ok());
  EXPECT_FALSE(fs::Exists(path));
  std::vector<std::string> left;
  ASSERT_TRUE(fs::ListDir(QueueRoot(), ".~kel*", fs::EntryKind::kAny, &left).ok());
  EXPECT_TRUE(left.empty());
}

// Runs once with writes failing and once with links failing. In both cases RecordRetry reports
// ENOSPC, releases the claim and leaves the original file untouched, so a new claim and retry
// succeed once the fault is lifted.
TEST_F(ClaimTest, ARetryThatCannotBeWrittenLeavesTheMessageForTheNextPass) {
  for (fs::FileOp op : {fs::FileOp::kWrite, fs::FileOp::kLink}) {
    SCOPED_TRACE(op == fs::FileOp::kWrite ? "write fails" : "rename fails");
    std::string path = Queued(kBody);
    SetNow(kNoon);
    {
      // The fault lasts only for this block, so the checks below run on a disk that works again.
      kel::testing::FileFaults disk_full(op, QueueRoot());
      fs::ClaimedFile file = Claim(path);
      Status st = RecordRetry(&file, {.retry_count = 1, .error_text = "e", .connection = "c"});
      EXPECT_EQ(st.code(), ENOSPC) << st.message();
      EXPECT_FALSE(file.held());
      EXPECT_GE(disk_full.failed(), 1);
    }
    // Unchanged, alone (no temporary left) and free for the next pass.
    EXPECT_EQ(Read(path), kBody);
    std::vector<std::string> names;
    ASSERT_TRUE(fs::ListDir(QueueRoot(), "*", fs::EntryKind::kFile, &names).ok());
    EXPECT_EQ(names, std::vector<std::string>{"00000001.req"});
    std::vector<std::string> temps;
    ASSERT_TRUE(fs::ListDir(QueueRoot(), ".~kel*", fs::EntryKind::kAny, &temps).ok());
    EXPECT_TRUE(temps.empty());
    fs::ClaimedFile next = Claim(path);
    ASSERT_TRUE(RecordRetry(&next, {.retry_count = 1, .error_text = "e", .connection = "c"}).ok());
    EXPECT_EQ(ParseMessage(Read(path)).retry_count, 1u);
    // Clears the root, because the next round expects the queued file to be its only file.
    ASSERT_TRUE(fs::RemoveFile(path).ok());
  }
}

// The error copy keeps the body but not the trailing [ErrorDetail] section, and the queued file is
// gone.
TEST_F(ClaimTest, PermanentFailureLeavesAnErrorCopyWithoutErrorDetail) {
  std::string path = Queued(kBody + "[ErrorDetail]\r\nRetryCount=19\r\n");
  fs::ClaimedFile file = Claim(path);
  ASSERT_TRUE(FailPermanently(&file).ok());
  EXPECT_FALSE(fs::Exists(path));
  EXPECT_EQ(Read(QueueRoot() + "00000001.ERR"), kBody);
}

// On a full disk the message file itself becomes the error copy; when even
// a rename fails, the message stays queued: a permanent failure never loses it.
TEST_F(ClaimTest, PermanentFailureOnAFullDiskNeverLosesTheMessage) {
  // With writes failing, the copy cannot be written afresh, yet FailPermanently succeeds. The
  // resulting .ERR then keeps its [ErrorDetail] section, unlike the usual path. With links
  // failing, it returns ENOSPC and leaves the queued file as it was.
  const std::string text = kBody + "[ErrorDetail]\r\nRetryCount=19\r\n";
  {
    std::string path = Queued(text);
    kel::testing::FileFaults disk_full(fs::FileOp::kWrite, QueueRoot());
    fs::ClaimedFile file = Claim(path);
    EXPECT_TRUE(FailPermanently(&file).ok());
    EXPECT_FALSE(file.held());
    EXPECT_GE(disk_full.failed(), 1);
    EXPECT_FALSE(fs::Exists(path));
  }
  EXPECT_EQ(Read(QueueRoot() + "00000001.ERR"), text);
  ASSERT_TRUE(fs::RemoveFile(QueueRoot() + "00000001.ERR").ok());
  {
    std::string path = Queued(text);
    kel::testing::FileFaults no_names(fs::FileOp::kLink, QueueRoot());
    fs::ClaimedFile file = Claim(path);
    Status st = FailPermanently(&file);
    EXPECT_EQ(st.code(), ENOSPC) << st.message();
    EXPECT_FALSE(file.held());
    EXPECT_EQ(Read(path), text);
    EXPECT_FALSE(fs::Exists(QueueRoot() + "00000001.ERR"));
  }
}

TEST_F(ClaimTest, UnusableFileIsKeptByteForByteAsItsErrorCopy) {
  // The explicit length keeps the leading NUL and everything after it, where the const char*
  // constructor would stop at the first NUL.
  const std::string garbage = std::string("\x00\x01garbage\r\n[ErrorDetail]\r\nx", 24);
  std::string path = Queued(garbage);
  fs::ClaimedFile file = Claim(path);
  ASSERT_TRUE(SetAsideUnusable(&file, "no [SMS] header line").ok());
  EXPECT_FALSE(file.held());
  EXPECT_FALSE(fs::Exists(path));
  // Unlike FailPermanently, nothing is trimmed here, not even a line that looks like
  // [ErrorDetail].
  EXPECT_EQ(Read(QueueRoot() + "00000001.ERR"), garbage);         // nothing cut off
  EXPECT_TRUE(fs::Exists(core::PrivateMarker("QUEUEFILE.ERR")));  // the day's event was raised
}

TEST_F(ClaimTest, UnusableFileStaysQueuedWhenItsErrorCopyCannotBeWritten) {
  std::string path = Queued("");
  // A directory already takes the .ERR name, so the copy cannot be made.
  ASSERT_EQ(mkdir((QueueRoot() + "00000001.ERR").c_str(), 0755), 0);  // the copy's name is taken
  fs::ClaimedFile file = Claim(path);
  EXPECT_FALSE(SetAsideUnusable(&file, "no [SMS] header line").ok());
  EXPECT_FALSE(file.held());
  EXPECT_TRUE(fs::Exists(path));
}

// After completion the path is gone, and a new claim reports kGone rather than kBusy.
TEST_F(ClaimTest, CompletionRemovesTheFile) {
  std::string path = Queued(kBody);
  fs::ClaimedFile file = Claim(path);
  ASSERT_TRUE(CompleteMessage(&file).ok());
  EXPECT_FALSE(fs::Exists(path));
  fs::ClaimedFile again;
  EXPECT_EQ(fs::ClaimedFile::Claim(path, &again), fs::ClaimState::kGone);
}

// The extension of the last path component, in any case, is replaced by .ERR, and .ERR is appended
// when there is none. Dots in directory names are ignored, and only the file name's last dot
// counts, so A.b.req becomes A.b.ERR.
TEST(ErrorCopyPathTest, ReplacesTheExtensionOfTheFileName) {
  struct Case {
    const char* path;
    const char* copy;
  } cases[] = {
      {"/q/A.REQ", "/q/A.ERR"},     {"/q/A.req", "/q/A.ERR"},
      {"/q/A", "/q/A.ERR"},         {"/q/user.name/A", "/q/user.name/A.ERR"},
      {"/q/A.b.req", "/q/A.b.ERR"}, {"A.req", "A.ERR"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorCopyPath(c.path), c.copy) << c.path;
}

}  // namespace
}  // namespace kel::queue
