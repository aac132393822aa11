// WaitForWake names what woke it, so a waiter drains only that; a drained
// source stays quiet until it signals again, and a watch sees files that
// appear in a sub-directory made after the watch began.
#include "platform/wake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace {

TEST(WakeTest, EachSourceWakesWithItsOwnBitAndIsQuietOnceDrained) {
  testing::TempDir dir;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd near(pair[0]), far(pair[1]);
  WakeEvent event;
  DirectoryWatch watch;
  ASSERT_TRUE(watch.Add(dir.path(), true));
  auto wait = [&] { return WaitForWake(near.get(), event.fd(), watch.fd(), 0); };
  EXPECT_EQ(wait(), 0);

  event.Signal();
  event.Signal();
  EXPECT_EQ(wait(), kWokeByEvent);
  event.Drain();
  EXPECT_EQ(wait(), 0);

  ASSERT_TRUE(fs::ReplaceFile(dir / "A.REQ", "x").ok());
  EXPECT_EQ(wait(), kWokeByWatch);
  EXPECT_TRUE(watch.Drain());
  EXPECT_EQ(wait(), 0);
  EXPECT_FALSE(watch.Drain());

  // Enough events to fill more than one read of the watch.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(fs::ReplaceFile(dir / ("MANY-" + std::to_string(i) + ".REQ"), "x").ok());
  EXPECT_TRUE(watch.Drain());
  EXPECT_EQ(wait(), 0);

  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  EXPECT_TRUE(watch.Drain());  // the new sub-directory is watched from now on
  ASSERT_TRUE(fs::ReplaceFile(dir / "sub/B.REQ", "x").ok());
  EXPECT_EQ(wait(), kWokeByWatch);
  EXPECT_TRUE(watch.Drain());

  ASSERT_EQ(::write(far.get(), "!", 1), 1);
  event.Signal();
  EXPECT_EQ(wait(), kWokeBySocket | kWokeByEvent);
}

}  // namespace
}  // namespace kel
