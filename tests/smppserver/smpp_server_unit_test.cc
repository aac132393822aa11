// The pure pieces of SMPP submissions and logins.
#include <gtest/gtest.h>

#include "service/core/forced_sender.h"
#include "service/queue/message_file.h"
#include "service/smppserver/delivery.h"
#include "service/smppserver/submit_text.h"

namespace kel::smppserver {
namespace {

TEST(ThrottleSpeed, GivesIntervalAndSessionLimit) {
  struct Case {
    const char* text;
    uint32_t interval_ms, max_sessions;
  } cases[] = {
      {"", 0, 0},      {"10", 100, 0},  {"10/1/8", 100, 8}, {"1/5", 5000, 0},
      {"0/5/2", 0, 2}, {"3/0", 333, 0}, {"x/y", 0, 0},
  };
  for (const Case& c : cases) {
    Throttle t = ParseThrottleSpeed(c.text);
    EXPECT_EQ(t.interval_ms, c.interval_ms) << c.text;
    EXPECT_EQ(t.max_sessions, c.max_sessions) << c.text;
  }
}

TEST(ConcatOf, FindsEightAndSixteenBitElementsAndRejectsBrokenHeaders) {
  struct Case {
    const char* udh;
    bool found;
    uint32_t reference, count, number;
  } cases[] = {
      {"0500034A0201", true, 0x4A, 2, 1},
      {"060804BEEF0302", true, 0xEF, 3, 2},
      {"0B0504158A00000003120301", true, 0x12, 3, 1},  // after a port element
      {"0504158A0000", false, 0, 0, 0},                // ports only
      {"0500034A", false, 0, 0, 0},                    // truncated
      {"0500034A0000", false, 0, 0, 0},                // count 0
      {"ZZ", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::optional<Concat> got = ConcatOf(c.udh);
    ASSERT_EQ(got.has_value(), c.found) << c.udh;
    if (!got) continue;
    EXPECT_EQ(got->reference, c.reference) << c.udh;
    EXPECT_EQ(got->count, c.count) << c.udh;
    EXPECT_EQ(got->number, c.number) << c.udh;
  }
}

TEST(SubmissionFile, CarriesTheSubmissionAndItsExtrasAndCannotBeInjected) {
  Submission s;
  s.peer = "10.0.0.5";
  s.user = "alice";
  s.sender = "Shop";
  s.recipient = "4479\r\n[SMS]";
  s.data = "line one\r\nline two";
  s.dcs = 8;
  s.flags = 0x04 | 0x20;
  s.receipted_id = "GW-9";
  SubmitExtras x = ReadExtras(
      "ServiceType= CMT; SMPPOption_1403=77; Validity=10; SMSCRouteInfo=routeA; Bogus=1");
  EXPECT_EQ(x.service_type, "CMT");
  EXPECT_EQ(x.smpp_options, "SMPPOption_1403=77");
  std::string text = SubmissionFileText(s, x);
  queue::SmsMessage m = queue::ParseMessage(text);
  EXPECT_EQ(m.submitted_by, "10.0.0.5");
  EXPECT_EQ(m.submit_user, "alice");
  EXPECT_EQ(m.phone_number, "4479  [SMS]");
  EXPECT_EQ(m.data, "line one\r\nline two");
  EXPECT_EQ(m.dcs, 8);
  EXPECT_EQ(m.option_flags, queue::kFlagReceiptFailed);
  EXPECT_EQ(m.receipt_message_id, "GW-9");
  EXPECT_EQ(m.service_type, "CMT");
  EXPECT_EQ(m.validity, "10");
  EXPECT_EQ(m.smsc_route, "routeA");
  EXPECT_EQ(m.smpp_options, "SMPPOption_1403=77");
}

TEST(ForcedSender, KeepsAListedSenderElseTakesTheFirst) {
  EXPECT_EQ(core::ApplyForcedSender("shop", "Info, Shop"), "shop");
  EXPECT_EQ(core::ApplyForcedSender("Other", "Info, Shop"), "Info");
  EXPECT_EQ(MessageIdOfPath("/q/Q/SAR-ABC-1-2-1.req"), "SAR-ABC-1-2-1");
}

TEST(DeliveryExtraParms, JoinsOptionsServiceTypeAndRoute) {
  queue::SmsMessage m;
  EXPECT_EQ(DeliveryExtraParms(m), "");
  m.smpp_options = "SMPPOption_1403=77";
  m.service_type = "CMT";
  m.smsc_route = "r1";
  EXPECT_EQ(DeliveryExtraParms(m), "SMPPOption_1403=77; ServiceType=CMT; SMSCRouteInfo=r1");
}

}  // namespace
}  // namespace kel::smppserver
