// Named interface events: one object per (interface, instance) ignoring case,
// auto-reset, a signal before the wait is not lost.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "userstore/userstore.h"

namespace {

// Events live as long as the process; a repeated run needs fresh names.
std::string Fresh(const char* base) {
  // Counts over the whole process, so two calls with the same base still differ: the first call
  // gives "base 1" and the next "base 2".
  static int serial = 0;
  return std::string(base) + " " + std::to_string(++serial);
}

// Open must not create an event: it finds one only after a create, and names that differ only in
// case lead to the same handle.
TEST(EventsTest, NamesIgnoreCaseAndOpenFindsOnlyCreatedEvents) {
  std::string name = Fresh("SMPP - Names"), upper = name, lower = name;
  // Upper- and lower-case copies of the instance name let the later calls look the event up in
  // another case.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  for (char& c : lower) c = static_cast<char>(tolower(c));
  EXPECT_EQ(OpenEventForInterface("SmppSubmitAsync", name.c_str()), nullptr);
  USEventHandle created = CreateEventForInterface("SmppSubmitAsync", name.c_str());
  ASSERT_NE(created, nullptr);
  // A second create with names in another case returns the event that already exists, not a new
  // one.
  EXPECT_EQ(CreateEventForInterface("smppsubmitasync", lower.c_str()), created);
  EXPECT_EQ(OpenEventForInterface("SMPPSUBMITASYNC", upper.c_str()), created);
  // A different interface or a different instance gives a separate event, even with the other name
  // unchanged.
  EXPECT_NE(CreateEventForInterface("SmppReceiveAsync", name.c_str()), created);
  EXPECT_NE(CreateEventForInterface("SmppSubmitAsync", Fresh("SMPP - Other").c_str()), created);
  // A null handle is refused by both calls with 0, not signalled or waited on.
  EXPECT_EQ(SetEventForInterface(nullptr), 0);
  EXPECT_EQ(WaitEventForInterface(nullptr, 0), 0);
}

TEST(EventsTest, SignalBeforeWaitIsKeptAndResetByTheWait) {
  USEventHandle e = CreateEventForInterface("SmppSubmitAsync", "SMPP - AutoReset");
  // A timeout of 0 only polls: nothing has been set yet, so the wait returns 0 at once.
  EXPECT_EQ(WaitEventForInterface(e, 0), 0);
  ASSERT_EQ(SetEventForInterface(e), 1);
  ASSERT_EQ(SetEventForInterface(e), 1);  // two signals before a wait count once
  // The first wait takes the stored signal and resets the event.
  EXPECT_EQ(WaitEventForInterface(e, 0), 1);
  // The event is reset now, so this wait runs out its 20 ms and returns 0.
  EXPECT_EQ(WaitEventForInterface(e, 20), 0);
}

TEST(EventsTest, SetFromAnotherThreadWakesTheWaiter) {
  USEventHandle e = CreateEventForInterface("SmppReceiveAsync", "SMPP - Wake");
  // The setter finds the event by lower-case names on its own thread, so the wake also covers
  // lookup across threads.
  std::thread setter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEventForInterface(OpenEventForInterface("smppreceiveasync", "smpp - wake"));
  });
  auto start = std::chrono::steady_clock::now();
  // The long timeout only bounds a hang; the next check requires the wake well before it.
  EXPECT_EQ(WaitEventForInterface(e, 10000), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Joined after the checks so the thread never outlives the test.
  setter.join();
}

}  // namespace
