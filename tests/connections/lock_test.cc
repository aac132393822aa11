// The long-message lock file: which connection may send the segments of one
// long message, taken over only when its holder left it pending.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "service/connections/long_message_lock.h"
#include "tests/support/temp_dir.h"

namespace kel::connections {
namespace {

constexpr const char* kSeg1 = "SAR-+4477-2b-3-1.req";
constexpr const char* kSeg2 = "SAR-+4477-2b-3-2.req";
constexpr const char* kLock = "SAR-+4477-2b.LCK";
constexpr const char* kA = "SMPP - a:1";
constexpr const char* kB = "SMPP - b:2";

class LongMessageLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::ReplaceFile(dir_ / kSeg1, "[SMS]\r\n").ok());
    ASSERT_TRUE(fs::ReplaceFile(dir_ / kSeg2, "[SMS]\r\n").ok());
  }
  std::string Content() {
    std::string text;
    (void)fs::ReadFile(dir_ / kLock, &text);
    return text.substr(0, text.find('\0'));
  }
  ::kel::testing::TempDir dir_;
};

TEST_F(LongMessageLockTest, LockNames) {
  EXPECT_EQ(LongMessageLockName("SAR-+4477-2b-3-1.req"), "SAR-+4477-2b.LCK");
  EXPECT_EQ(LongMessageLockName("sar-A-1-2-1.REQ"), "sar-A-1.LCK");
  EXPECT_EQ(LongMessageLockName("SAR-nodashes.req"), "");
  EXPECT_EQ(LongMessageLockName("0001ABCD.req"), "");
}

TEST_F(LongMessageLockTest, FirstSenderOwnsTheMessage) {
  LongMessageLock a;
  ASSERT_TRUE(a.Acquire(dir_.path(), kSeg1, kA, false));
  EXPECT_EQ(Content(), std::string("Pending:") + kA);
  {
    // While A sends, B can neither take over nor join.
    LongMessageLock b;
    EXPECT_FALSE(b.Acquire(dir_.path(), kSeg2, kB, false));
  }
  ::unlink((dir_ / kSeg1).c_str());
  a.Release(true);
  EXPECT_EQ(Content(), kA);
  LongMessageLock b;
  EXPECT_FALSE(b.Acquire(dir_.path(), kSeg2, kB, false));
  LongMessageLock a2;
  EXPECT_TRUE(a2.Acquire(dir_.path(), kSeg2, "smpp - A:1", false));  // ignoring case
  ::unlink((dir_ / kSeg2).c_str());
  a2.Release(true);
  EXPECT_FALSE(fs::Exists(dir_ / kLock));  // the last segment is gone
}

TEST_F(LongMessageLockTest, PendingClaimOfAFailedSendIsTakenOver) {
  LongMessageLock a;
  ASSERT_TRUE(a.Acquire(dir_.path(), kSeg1, kA, false));
  a.Release(false);  // the send failed; the segment is still queued
  EXPECT_EQ(Content(), std::string("Pending:") + kA);
  LongMessageLock b;
  EXPECT_TRUE(b.Acquire(dir_.path(), kSeg1, kB, false));
  EXPECT_EQ(Content(), std::string("Pending:") + kB);
  b.Release(true);
  EXPECT_EQ(Content(), kB);
  EXPECT_TRUE(fs::Exists(dir_ / kLock));  // segments are left
}

TEST_F(LongMessageLockTest, NoLockWhenSwitchedOffOrNotASegment) {
  LongMessageLock a;
  EXPECT_TRUE(a.Acquire(dir_.path(), kSeg1, kA, true));
  EXPECT_FALSE(a.held());
  EXPECT_TRUE(a.Acquire(dir_.path(), "0001ABCD.req", kA, false));
  EXPECT_FALSE(a.held());
  EXPECT_FALSE(fs::Exists(dir_ / kLock));
}

}  // namespace
}  // namespace kel::connections
