#include "service/core/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::core {
namespace {

// The tables are process-wide: each test uses addresses and names of its own.

TEST(LoginThrottleTest, CountsPerAddressAndPerNameAndGoodLoginsClearOnlyTheName) {
  uint32_t t = 1000;
  // One guesser at 10.1.0.1 tries the victim's name, mixing in logins of an
  // account of its own: its count keeps growing.
  EXPECT_EQ(NoteFailedLogin("10.1.0.1", "victim1", t), 1u);
  NoteGoodLogin("own1");
  EXPECT_EQ(NoteFailedLogin("10.1.0.1", "victim1", t += 10), 2u);
  NoteGoodLogin("own1");
  EXPECT_EQ(NoteFailedLogin("10.1.0.1", "other1", t += 10), 3u);
  // Another address trying the same name waits for the name's count...
  EXPECT_EQ(NoteFailedLogin("10.1.0.2", "VICTIM1", t += 10), 3u);
  // ...and for nothing more once the real owner has logged in.
  NoteGoodLogin("Victim1");
  EXPECT_EQ(NoteFailedLogin("10.1.0.3", "victim1", t += 10), 1u);
  // The guesser's address still remembers its failures.
  EXPECT_EQ(NoteFailedLogin("10.1.0.1", "victim1", t += 10), 4u);
  // A failure without a name counts for the address only.
  EXPECT_EQ(NoteFailedLogin("10.1.0.4", "", t += 10), 1u);
}

TEST(LoginThrottleTest, CountsStopAtTheMaximumAndAreForgottenAfterAQuietPeriod) {
  uint32_t t = 5000;
  unsigned n = 0;
  for (unsigned i = 0; i < kMaxFailures + 20; ++i) n = NoteFailedLogin("10.2.0.1", "", t += 1);
  EXPECT_EQ(n, kMaxFailures);
  EXPECT_EQ(NoteFailedLogin("10.2.0.1", "", t + kForgetAfterMs - 1), kMaxFailures);
  t += kForgetAfterMs - 1;
  EXPECT_EQ(NoteFailedLogin("10.2.0.1", "", t + kForgetAfterMs), 1u);
  // The tick counter wrapping around is just time passing.
  EXPECT_EQ(NoteFailedLogin("10.2.0.2", "", 0xFFFFFF00u), 1u);
  EXPECT_EQ(NoteFailedLogin("10.2.0.2", "", 0x00000100u), 2u);
}

std::string Address(size_t i) {
  return "10.4." + std::to_string(i / 250) + "." + std::to_string(i % 250);
}

TEST(LoginThrottleTest, MemoryIsBoundedByDroppingTheOldestEntries) {
  uint32_t t = 100000;
  EXPECT_EQ(NoteFailedLogin("10.3.0.1", "", t), 1u);
  // More addresses than are kept, each failing once, all recently.
  constexpr size_t kAddresses = kMaxEntries + 16;
  for (size_t i = 0; i < kAddresses; ++i) (void)NoteFailedLogin(Address(i), "", ++t);
  // The first address was among the oldest entries: its count was dropped.
  EXPECT_EQ(NoteFailedLogin("10.3.0.1", "", ++t), 1u);
  // A recent one is still counted.
  EXPECT_EQ(NoteFailedLogin(Address(kAddresses - 1), "", ++t), 2u);
}

}  // namespace
}  // namespace kel::core
