/*
 * Checks how TlvWalker reads an optional-parameter area, and how AppendTlv writes the Integer,
 * CString and Octets kinds of Tlv that TlvInteger and TlvCString read back. The read cases cover
 * skipped NUL octets, unknown tags, a tail too short for a header and a length running past the
 * end.
 */
#include "pdulink/tlv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"

namespace kel::smpp {
namespace {

// Collects every TLV that Next yields; overrun is read only after the walk has ended.
std::vector<Tlv> Walk(std::string_view area, bool* overrun = nullptr) {
  TlvWalker walker(area);
  std::vector<Tlv> out;
  Tlv tlv;
  while (walker.Next(&tlv)) out.push_back(tlv);
  if (overrun) *overrun = walker.overrun();
  return out;
}

std::string Bytes(const char* hex) { return kel::HexDecode(hex).value(); }

TEST(TlvTest, ReadingRule) {
  const struct {
    const char* label;
    const char* area;
    std::vector<uint16_t> tags;
    bool overrun;
  } cases[] = {
      {"empty", "", {}, false},
      {"two TLVs", "020E0001030427000102", {0x020E, 0x0427}, false},
      {"stray NUL first", "00020E000103", {0x020E}, false},
      {"unknown tag kept for the caller", "77770002ABCD020F000101", {0x7777, 0x020F}, false},
      {"fewer than 4 octets left", "020E000103001E00", {0x020E}, false},
      {"length past the end", "020E000103042400FF4142", {0x020E, 0x0424}, true},
      {"one octet only", "02", {}, false},
  };
  // A stray NUL before a tag is skipped, and fewer than four octets left end the walk quietly;
  // only a length past the end sets overrun, and the cut TLV is still returned.
  for (const auto& c : cases) {
    std::string bytes = Bytes(c.area);
    bool overrun = false;
    std::vector<Tlv> tlvs = Walk(bytes, &overrun);
    std::vector<uint16_t> tags;
    for (const Tlv& t : tlvs) tags.push_back(t.tag);
    EXPECT_EQ(tags, c.tags) << c.label;
    EXPECT_EQ(overrun, c.overrun) << c.label;
  }
  // The length is 0x00FF, but only two octets follow, so the value is cut to "AB".
  std::string cut = Bytes("042400FF4142");
  std::vector<Tlv> tlvs = Walk(cut);
  ASSERT_EQ(tlvs.size(), 1u);
  EXPECT_EQ(tlvs[0].value, "AB") << "value cut at the end of the area";
}

TEST(TlvTest, WritingAndReadingValues) {
  std::string out;
  ASSERT_TRUE(AppendTlv(Tlv::Integer(tag::kSarMsgRefNum, 300, 2), &out));
  ASSERT_TRUE(AppendTlv(Tlv::Integer(tag::kMessageState, 2, 1), &out));
  ASSERT_TRUE(AppendTlv(Tlv::CString(tag::kReceiptedMessageId, "X1"), &out));
  ASSERT_TRUE(AppendTlv(Tlv::Octets(tag::kMessagePayload, ""), &out));
  // sar_msg_ref_num 300, message_state 2, receipted_message_id "X1", empty payload.
  EXPECT_EQ(kel::HexEncode(out),
            "020C0002012C" + std::string("0427000102") + "001E0003583100" + "04240000");
  std::vector<Tlv> tlvs = Walk(out);
  ASSERT_EQ(tlvs.size(), 4u);
  // Integers are read back at their written width: 300 from two octets and 2 from one.
  EXPECT_EQ(TlvInteger(tlvs[0]), 300u);
  EXPECT_EQ(TlvInteger(tlvs[1]), 2u);
  EXPECT_EQ(TlvCString(tlvs[2]), "X1");
  EXPECT_EQ(TlvInteger(tlvs[2]), std::nullopt) << "three octets are no integer";
  std::string big(0x10000, 'x');
  std::string untouched;
  // 0x10000 octets do not fit the 16-bit length, so AppendTlv returns false and writes nothing.
  EXPECT_FALSE(AppendTlv(Tlv::Octets(tag::kMessagePayload, big), &untouched));
  EXPECT_TRUE(untouched.empty());
}

}  // namespace
}  // namespace kel::smpp
