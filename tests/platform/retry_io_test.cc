/*
 * Checks ReadRetrying and WriteAllRetrying on a nonblocking pipe, where a plain read or write
 * would return EAGAIN instead of waiting. In each test a helper thread supplies or drains data
 * only after 150 ms, so the call under test must keep retrying until the other side acts.
 * RetriedIo reports the bytes moved, the retry count and an errno value. A bad descriptor shows
 * that other errors end the call at once.
 */
#include "platform/retry_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/fd.h"

namespace kel::fs {
namespace {

// A pipe whose ends return EAGAIN instead of blocking.
struct NonBlockingPipe {
  UniqueFd read_end, write_end;
  NonBlockingPipe() {
    int fds[2];
    // Both ends stay invalid if pipe2 fails, which each test checks with valid() before use.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
  }
};

TEST(RetryIoTest, ReadWaitsOutAnEmptyPipeUntilDataArrives) {
  NonBlockingPipe p;
  ASSERT_TRUE(p.read_end.valid());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(::write(p.write_end.get(), "abc", 3), 3);
  });
  char buf[8];
  // The pipe is still empty here; buf holds 8 but only 3 bytes arrive, and the call returns them
  // without waiting to fill the buffer.
  RetriedIo io = ReadRetrying(p.read_end.get(), buf, sizeof buf);
  writer.join();
  ASSERT_TRUE(io.ok()) << io.error;
  EXPECT_EQ(std::string(buf, static_cast<size_t>(io.bytes)), "abc");
  EXPECT_GE(io.retries, 1u);
}

TEST(RetryIoTest, WriteFinishesAFullPipeOnceItDrains) {
  NonBlockingPipe p;
  ASSERT_TRUE(p.write_end.valid());
  const std::string data(3 * 65536, 'x');  // more than the pipe holds
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    char buf[65536];
    // The read end is nonblocking, so an empty read returns -1 and the loop sleeps 5 ms and polls
    // again until all 196608 bytes are in.
    while (got.size() < data.size()) {
      ssize_t n = ::read(p.read_end.get(), buf, sizeof buf);
      if (n > 0)
        got.append(buf, static_cast<size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  RetriedIo io = WriteAllRetrying(p.write_end.get(), data.data(), data.size());
  reader.join();
  ASSERT_TRUE(io.ok()) << io.error;
  EXPECT_EQ(io.bytes, static_cast<ssize_t>(data.size()));
  EXPECT_GE(io.retries, 1u);
  EXPECT_EQ(got, data);
}

TEST(RetryIoTest, LastingErrorsFailAtOnce) {
  char buf[4];
  RetriedIo read = ReadRetrying(-1, buf, sizeof buf);
  EXPECT_FALSE(read.ok());
  EXPECT_EQ(read.error, EBADF);
  // EBADF does not clear up with time, so no retry is counted.
  EXPECT_EQ(read.retries, 0u);
  RetriedIo write = WriteAllRetrying(-1, "x", 1);
  EXPECT_FALSE(write.ok());
  EXPECT_EQ(write.error, EBADF);
}

}  // namespace
}  // namespace kel::fs
