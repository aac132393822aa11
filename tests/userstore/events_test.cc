// Named interface events: one object per (interface, instance) ignoring case,
// auto-reset, a signal before the wait is not lost.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "userstore/userstore.h"

namespace {

TEST(EventsTest, NamesIgnoreCaseAndOpenFindsOnlyCreatedEvents) {
  EXPECT_EQ(OpenEventForInterface("SmppSubmitAsync", "SMPP - Names"), nullptr);
  USEventHandle created = CreateEventForInterface("SmppSubmitAsync", "SMPP - Names");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(CreateEventForInterface("smppsubmitasync", "smpp - names"), created);
  EXPECT_EQ(OpenEventForInterface("SMPPSUBMITASYNC", "SMPP - NAMES"), created);
  EXPECT_NE(CreateEventForInterface("SmppReceiveAsync", "SMPP - Names"), created);
  EXPECT_NE(CreateEventForInterface("SmppSubmitAsync", "SMPP - Other"), created);
  EXPECT_EQ(SetEventForInterface(nullptr), 0);
  EXPECT_EQ(WaitEventForInterface(nullptr, 0), 0);
}

TEST(EventsTest, SignalBeforeWaitIsKeptAndResetByTheWait) {
  USEventHandle e = CreateEventForInterface("SmppSubmitAsync", "SMPP - AutoReset");
  EXPECT_EQ(WaitEventForInterface(e, 0), 0);
  ASSERT_EQ(SetEventForInterface(e), 1);
  ASSERT_EQ(SetEventForInterface(e), 1);  // two signals before a wait count once
  EXPECT_EQ(WaitEventForInterface(e, 0), 1);
  EXPECT_EQ(WaitEventForInterface(e, 20), 0);
}

TEST(EventsTest, SetFromAnotherThreadWakesTheWaiter) {
  USEventHandle e = CreateEventForInterface("SmppReceiveAsync", "SMPP - Wake");
  std::thread setter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEventForInterface(OpenEventForInterface("smppreceiveasync", "smpp - wake"));
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitEventForInterface(e, 10000), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  setter.join();
}

}  // namespace
