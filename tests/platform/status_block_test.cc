/*
 * Tests StatusBlock, a block of values shared between one owning process and its viewers, found
 * through a directory. CreateOwned claims ownership and returns kAlreadyActive while another owner
 * holds it. Attach maps an existing block without owning it, and OwnerRunning reports whether an
 * owner is present. A forked child shows that the claim ends with the owning process, even when it
 * is killed.
 */
#include "platform/status_block.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace kel {
namespace {

using kel::testing::TempDir;

TEST(StatusBlockTest, SecondOwnerIsRefusedAndLeavesBlockUntouched) {
  TempDir dir;
  StatusBlock first;
  Status err;
  ASSERT_EQ(first.CreateOwned(dir.path(), &err), StatusBlock::OpenResult::kOk);
  first.Set(StatusBlock::kWebUp, 1);
  EXPECT_TRUE(StatusBlock::OwnerRunning(dir.path()));

  StatusBlock second;
  // A refused second owner is left unmapped and does not disturb the first owner's values.
  EXPECT_EQ(second.CreateOwned(dir.path(), &err), StatusBlock::OpenResult::kAlreadyActive);
  EXPECT_FALSE(second.mapped());
  EXPECT_EQ(first.Get(StatusBlock::kWebUp), 1);

  StatusBlock viewer;
  ASSERT_TRUE(viewer.Attach(dir.path()).ok());
  EXPECT_EQ(viewer.Get(StatusBlock::kWebUp), 1);
  viewer.Set(StatusBlock::kStopRequest, 1);
  // The viewer's write is seen by the owner, so both map the same memory.
  EXPECT_EQ(first.Get(StatusBlock::kStopRequest), 1);

  first.Close();  // the owner leaves a zeroed block
  // The viewer stays mapped after the owner closes and reads the zeros it left behind.
  EXPECT_EQ(viewer.Get(StatusBlock::kWebUp), 0);
  EXPECT_EQ(viewer.Get(StatusBlock::kStopRequest), 0);
}

TEST(StatusBlockTest, LockIsReleasedWhenOwnerIsKilled) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StatusBlock owned;
    Status err;
    // Exit codes 1 and 2 mark setup failures; the ready byte is written only once the block is
    // owned.
    if (owned.CreateOwned(dir.path(), &err) != StatusBlock::OpenResult::kOk) _exit(1);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (;;) pause();
  }
  char c;
  // Blocks until the child owns the block, so the checks below never race the child's setup.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(StatusBlock::OwnerRunning(dir.path()));
  StatusBlock blocked;
  Status err;
  EXPECT_EQ(blocked.CreateOwned(dir.path(), &err), StatusBlock::OpenResult::kAlreadyActive);

  // SIGKILL gives the child no chance to close the block, so the lock has to go away with the
  // process itself.
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
  EXPECT_FALSE(StatusBlock::OwnerRunning(dir.path()));
  StatusBlock next;
  EXPECT_EQ(next.CreateOwned(dir.path(), &err), StatusBlock::OpenResult::kOk);
}

TEST(StatusBlockTest, AttachWithoutBlockFails) {
  TempDir dir;
  StatusBlock viewer;
  EXPECT_FALSE(viewer.Attach(dir.path()).ok());
  // Get on a block that is not mapped returns 0.
  EXPECT_EQ(viewer.Get(0), 0);
}

}  // namespace
}  // namespace kel
