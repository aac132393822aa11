// The pure builders of the send interface's content families, where the
// running-service tests cannot reach: the Date header of a URL push, the
// date octets, and the limits of the EMS walk.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "service/http/send/ems_text.h"
#include "service/http/send/ring_tone.h"
#include "service/http/send/wap_url_family.h"

namespace kel::http {
namespace {

TEST(WapUrlPush, DateOctets) {
  const std::pair<const char*, const char*> cases[] = {
      {"2009-12-31", "20091231"},
      {"2009-06-08T00:00:00Z", "20090608"},
      {"2009-06-08 10:00", "2009060810"},
      {"2009-1", "200910"},  // an odd digit fills the high half
      {"2010-10-10 10:10:10 and more 99", "20101010101010"},
      {"no digits", ""},
  };
  for (const auto& [text, hex] : cases) EXPECT_EQ(HexEncode(DateOctets(text)), hex) << text;
}

TEST(WapUrlPush, DateAndFlagHeadersFollowTheContentType) {
  WapUrlDocument d;
  d.url = CompleteUrl("x.example/");
  d.service_loading = true;
  EXPECT_EQ(HexEncode(WapUrlPdu(d, 0x11, 0x4B000000u, "", std::nullopt)),
            "110607B085044B000000"
            "02066A00850903782E6578616D706C652F0001");
  d.service_loading = false;
  d.si_id = std::string("a\0b", 3);  // only what the parameter reader could never give
  EXPECT_EQ(HexEncode(WapUrlPdu(d, 0x11, std::nullopt, "", 0x0A)),
            "110603AEB48A"
            "02056A0045C60C03782E6578616D706C652F001103610062000103000101");
}

TEST(EmsText, UnclosedTagsAndOverlongText) {
  // A '<' that never closes is text; closing tags without an opening one
  // change nothing.
  queue::MessagePlan plan = PlanEmsMarkup("</b>a<b", 0x42, 0, 0);
  ASSERT_EQ(plan.bodies.size(), 1u);
  EXPECT_EQ(plan.bodies[0].udh, "");
  EXPECT_EQ(plan.bodies[0].data, "a<b");
  // Unicode text is cut at the end of the twentieth segment too.
  std::string cyrillic;
  for (int i = 0; i < 2000; ++i) cyrillic += "\xD0\x96";
  plan = PlanEmsMarkup(cyrillic, 0x42, 0, 0);
  EXPECT_EQ(plan.count, kEmsMaxSegments);
  EXPECT_EQ(plan.bodies.back().udh, "050003421414");
  EXPECT_EQ(plan.bodies.back().dcs, 0x08);
}

// A ring tone is refused when its form needs more messages than allowed,
// and planned whole at the limit.
TEST(RingTone, FragmentLimit) {
  std::string text = "Long:d=16,o=5,b=200:";
  for (int i = 0; i < 120; ++i) text += i % 2 ? "c6," : "a,";
  std::string failure;
  std::optional<Tune> tune = ParseRtttl(text, &failure);
  ASSERT_TRUE(tune) << failure;
  struct Case {
    RingToneOut out;
    size_t needed;
  } cases[] = {{RingToneOut::kNokia, 0}, {RingToneOut::kNokiaSckl, 0}};
  for (Case& c : cases) {
    std::optional<queue::MessagePlan> all = PlanRingTone(*tune, c.out, 7, 0xF5, 255, &failure);
    ASSERT_TRUE(all) << failure;
    c.needed = all->bodies.size();
    ASSERT_GT(c.needed, 1u);
    std::optional<queue::MessagePlan> at_limit =
        PlanRingTone(*tune, c.out, 7, 0xF5, static_cast<unsigned>(c.needed), &failure);
    ASSERT_TRUE(at_limit) << failure;
    EXPECT_EQ(at_limit->bodies.size(), c.needed);
    failure.clear();
    EXPECT_FALSE(
        PlanRingTone(*tune, c.out, 7, 0xF5, static_cast<unsigned>(c.needed - 1), &failure));
    EXPECT_EQ(failure, "Ring tone too long: " + std::to_string(c.needed) +
                           " messages needed, at most " + std::to_string(c.needed - 1) +
                           " allowed");
  }
}

}  // namespace
}  // namespace kel::http
