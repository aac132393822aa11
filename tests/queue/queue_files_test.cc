#include "service/queue/queue_files.h"

#include <gtest/gtest.h>

#include <set>

#include "service/core/paths.h"
#include "service/core/unique_id.h"
#include "service/queue/message_file.h"
#include "service/queue/segment_sets.h"
#include "tests/queue/queue_fixture.h"

namespace kel::queue {
namespace {

using testing::QueueTest;

class QueueFilesTest : public QueueTest {
 protected:
  std::string UidPath() const { return core::PrivateDataDir() + "UID.DAT"; }
  // Stores `value` in UID.DAT and makes the next use read it.
  void StoreUid(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    WriteAged(UidPath(), bytes);
    core::ResetUniqueIdForTesting();
  }
};

TEST_F(QueueFilesTest, UidDatValueStartsTheRun) {
  StoreUid(255);
  std::string dir = QueueRoot();
  std::string path = CreateMessageFile(dir, "req", "[SMS]\r\n");
  EXPECT_EQ(path, dir + "00000100.req");
  EXPECT_EQ(core::NextUniqueId(), 0x101u);

  // Saving writes the last id handed out, little-endian; the next run goes on.
  core::SaveUniqueIdState();
  EXPECT_EQ(Read(UidPath()), std::string("\x01\x01\x00\x00", 4));
  core::ResetUniqueIdForTesting();
  EXPECT_EQ(core::NextUniqueId(), 0x102u);
}

TEST_F(QueueFilesTest, IdsAreNeverHandedOutTwiceAfterAKill) {
  StoreUid(0x5000);
  uint32_t last = 0;
  for (int i = 0; i < 2500; ++i) last = core::NextUniqueId();
  // A killed process saves nothing: the next run must still start above
  // every id the dead one handed out.
  core::ResetUniqueIdForTesting();
  EXPECT_GT(core::NextUniqueId(), last);
}

TEST_F(QueueFilesTest, ShortUidDatFallsBackToTheTime) {
  SetNow(1308141020);
  WriteAged(UidPath(), "abc");
  core::ResetUniqueIdForTesting();
  EXPECT_EQ(core::NextUniqueId(), 1308141020u);
  ::unlink(UidPath().c_str());
  core::ResetUniqueIdForTesting();
  EXPECT_EQ(core::NextUniqueId(), 1308141020u);
}

TEST_F(QueueFilesTest, MessageFilesCarryThePrefixAndSkipTakenNames) {
  core::MutableSettings().message_id_prefix = "GW";
  StoreUid(0x1000);
  std::string dir = QueueRoot() + "sub/";  // created on demand
  // The names of the next two ids are already taken.
  WriteAged(dir + "GW00001001.req", "taken");
  WriteAged(dir + "GW00001002.req", "taken too");
  std::string path = CreateMessageFile(dir, "req", "[SMS]\r\nPhoneNumber=1\r\n");
  EXPECT_EQ(path, dir + "GW00001003.req");
  EXPECT_EQ(Read(path), "[SMS]\r\nPhoneNumber=1\r\n");
  EXPECT_EQ(Read(dir + "GW00001001.req"), "taken");

  std::string work = CreateWorkFile(dir, "tmp", "w");
  EXPECT_EQ(work, dir + "00001004.tmp");
  EXPECT_EQ(CreateWorkFile(dir, "", "w"), dir + "00001005");
}

TEST_F(QueueFilesTest, CreationFailsCleanlyWhenTheDirectoryCannotExist) {
  WriteAged(tmp() + "plainfile", "x");
  Status error;
  EXPECT_EQ(CreateMessageFile(tmp() + "plainfile/Q/", "req", "[SMS]\r\n", &error), "");
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(CreateSegmentFile(tmp() + "plainfile/Q/", "1", 1, 2, 1, "req", "x", &error), "");
  EXPECT_FALSE(error.ok());
}

TEST_F(QueueFilesTest, SegmentFilesHavePredictableNamesAndNeverReplace) {
  core::MutableSettings().message_id_prefix = "GW";
  std::string dir = QueueRoot() + "seg/";
  EXPECT_EQ(SegmentFileName(dir, "+4477", 0xA5, 3, 2, "req"), dir + "SAR-GW+4477-a5-3-2.req");
  // Counts and numbers are 8-bit values; an address cannot leave the directory.
  EXPECT_EQ(SegmentFileName(dir, "../x/y", 0x1FF, 259, 258, ""), dir + "SAR-GW.._x_y-1ff-3-2");

  std::string path = CreateSegmentFile(dir, "+4477", 0xA5, 3, 2, "req", "first");
  EXPECT_EQ(path, dir + "SAR-GW+4477-a5-3-2.req");
  // A second message under the same name is refused; the first one is kept,
  // also while a consumer is working on it.
  Status exists;
  EXPECT_EQ(CreateSegmentFile(dir, "+4477", 0xA5, 3, 2, "req", "second", &exists), "");
  EXPECT_EQ(exists.code(), EEXIST);
  EXPECT_EQ(Read(path), "first");
  fs::ClaimedFile held;
  ASSERT_EQ(fs::ClaimedFile::Claim(path, &held), fs::ClaimState::kClaimed);
  EXPECT_EQ(CreateSegmentFile(dir, "+4477", 0xA5, 3, 2, "req", "third"), "");
  EXPECT_EQ(Read(path), "first");
}

TEST(ConcatReferenceTest, IncrementsAndWraps) {
  std::set<unsigned> seen;
  uint8_t previous = NextConcatReference();
  for (int i = 0; i < 256; ++i) {
    uint8_t next = NextConcatReference();
    EXPECT_EQ(next, static_cast<uint8_t>(previous + 1));
    seen.insert(next);
    previous = next;
  }
  EXPECT_EQ(seen.size(), 256u);
}

TEST(SegmentSetNumberTest, SegmentsOfOneMessageShareANumberThatNoOtherMessageGets) {
  // Two messages reuse one reference: the second starts when a number
  // repeats or the first is complete.
  uint32_t a = SegmentSetNumber("u\nk1", 3, 1, 100);
  EXPECT_EQ(SegmentSetNumber("u\nk1", 3, 3, 101), a);
  uint32_t b = SegmentSetNumber("u\nk1", 3, 1, 102);  // part 1 again: another message
  EXPECT_NE(b, a);
  EXPECT_EQ(SegmentSetNumber("u\nk1", 3, 2, 103), b);
  EXPECT_EQ(SegmentSetNumber("u\nk1", 3, 3, 104), b);  // b is complete now
  uint32_t c = SegmentSetNumber("u\nk1", 3, 2, 105);
  EXPECT_NE(c, b);
  EXPECT_NE(c, a);
  // Another count or key is another set; an idle set is not joined.
  EXPECT_NE(SegmentSetNumber("u\nk1", 2, 1, 106), c);
  EXPECT_NE(SegmentSetNumber("u\nk2", 3, 1, 106), c);
  EXPECT_NE(SegmentSetNumber("u\nk1", 3, 1, 105 + kSegmentSetIdleSeconds + 1), c);
}

}  // namespace
}  // namespace kel::queue
