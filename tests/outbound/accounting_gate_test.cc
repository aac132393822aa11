// The gate in front of pre-authorisations, on a clock the test moves.
#include "service/outbound/accounting_gate.h"

#include <gtest/gtest.h>

namespace kel::outbound {
namespace {

using Admission = AccountingGate::Admission;
using Change = AccountingGate::Change;

class AccountingGateTest : public ::testing::Test {
 protected:
  uint64_t now_ = 1000;
  AccountingGate gate_{5000, [this] { return now_; }};

  // Admits one request and records its outcome.
  Change Ask(bool answered, bool whole_limit = false) {
    Admission a = gate_.Admit();
    EXPECT_NE(a, Admission::kRefuse);
    return gate_.Record(a, answered, whole_limit);
  }
};

TEST_F(AccountingGateTest, ARunOfQuickFailuresOpensIt) {
  EXPECT_EQ(Ask(false), Change::kNone);
  EXPECT_EQ(Ask(false), Change::kNone);
  EXPECT_EQ(Ask(true), Change::kNone);  // an answer ends the run
  EXPECT_EQ(Ask(false), Change::kNone);
  EXPECT_EQ(Ask(false), Change::kNone);
  EXPECT_EQ(Ask(false), Change::kOpened);
  EXPECT_EQ(gate_.Admit(), Admission::kRefuse);
  EXPECT_EQ(gate_.RefusingForMs(), 5000u);
}

TEST_F(AccountingGateTest, OneSilentFailureOpensItAtOnce) {
  EXPECT_EQ(Ask(false, true), Change::kOpened);
  now_ += 4999;
  EXPECT_EQ(gate_.Admit(), Admission::kRefuse);
}

TEST_F(AccountingGateTest, AfterThePeriodOneProbeDecides) {
  ASSERT_EQ(Ask(false, true), Change::kOpened);
  now_ += 5000;
  Admission probe = gate_.Admit();
  ASSERT_EQ(probe, Admission::kProbe);
  EXPECT_EQ(gate_.Admit(), Admission::kRefuse);  // only one probe at a time
  // A failed probe shuts it for another period.
  EXPECT_EQ(gate_.Record(probe, false, false), Change::kNone);
  now_ += 4000;
  EXPECT_EQ(gate_.Admit(), Admission::kRefuse);
  now_ += 1000;
  probe = gate_.Admit();
  ASSERT_EQ(probe, Admission::kProbe);
  EXPECT_EQ(gate_.Record(probe, true, false), Change::kClosed);
  EXPECT_EQ(gate_.Admit(), Admission::kAsk);
  EXPECT_EQ(gate_.RefusingForMs(), 0u);
}

TEST_F(AccountingGateTest, RequestsOutWhenItOpenedDoNotExtendIt) {
  Admission early = gate_.Admit();
  ASSERT_EQ(Ask(false, true), Change::kOpened);
  now_ += 3000;
  EXPECT_EQ(gate_.Record(early, false, true), Change::kNone);
  now_ += 2000;
  EXPECT_EQ(gate_.Admit(), Admission::kProbe);
}

}  // namespace
}  // namespace kel::outbound
