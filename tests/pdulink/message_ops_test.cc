// submit_multi, query_sm, cancel_sm and replace_sm on the wire: exact bytes
// written out from the SMPP 3.4 layouts, damaged destination lists, the
// checks a client's request passes before the service sees it, and the
// reading of schedule_delivery_time.
#include <gtest/gtest.h>

#include <string>

#include "pdulink/builders.h"
#include "pdulink/client_submit_decoder.h"
#include "pdulink/codec.h"
#include "pdulink/dest_list.h"
#include "pdulink/submit_check.h"
#include "platform/text.h"

namespace kel::smpp {
namespace {

std::string Hex(std::string_view bytes) { return kel::HexEncode(bytes); }
std::string Octets(std::string_view hex) {
  std::string compact;
  for (char c : hex)
    if (c != ' ') compact += c;
  // value() throws if the text is not valid hex.
  return kel::HexDecode(compact).value();
}
std::string MustEncode(const Pdu& pdu) {
  std::string out;
  EXPECT_EQ(Encode(pdu, &out), EncodeError::kNone);
  return out;
}

// clang-format off
TEST(MessageOpsWireTest, ExactBytesOfASubmitMultiResponseListingTwoRefused) {
  // Each entry is written as two octets, the NUL-terminated address, then a four-octet status, in
  // the order given.
  UnsuccessEntry refused[] = {{1, 1, "4477", 0x58}, {0, 0, "team", 0x34}};
  std::string area = BuildUnsuccessList(refused);
  Pdu pdu = MessageIdResponse(cmd::kSubmitMulti, 0, 7, "ID1");
  pdu.SetText(Field::kUnsuccessSmes, area);
  // 0x2B is 43 octets: a 16-octet header, 4 for "ID1" with its NUL, 1 for the count, and 11 for
  // each of the two entries.
  EXPECT_EQ(Hex(MustEncode(pdu)),
            "0000002B" "80000021" "00000000" "00000007"
            "49443100"                                  // message_id "ID1"
            "02"                                        // no_unsuccess
            "01" "01" "3434373700" "00000058"           // 4477, ESME_RTHROTTLED
            "00" "00" "7465616D00" "00000034");         // team, ESME_RINVDLNAME
}

TEST(MessageOpsWireTest, ExactBytesOfQueryCancelAndReplaceAnswers) {
  Pdu query(cmd::kQuerySmResp, 0, 3);
  query.SetText(Field::kMessageId, "ID1").SetText(Field::kFinalDate, "")
      .SetInt(Field::kMessageState, 1).SetInt(Field::kErrorCode, 0);
  // The empty final_date is a single NUL, making 16 + 4 + 3 = 23 (0x17) octets.
  EXPECT_EQ(Hex(MustEncode(query)),
            "00000017" "80000003" "00000000" "00000003" "49443100" "00" "01" "00");
  Pdu refused = MessageIdResponse(cmd::kQuerySm, 0x67, 4, "");
  refused.no_body = true;
  // no_body drops message_id, leaving a 16-octet header.
  EXPECT_EQ(Hex(MustEncode(refused)), "00000010" "80000003" "00000067" "00000004");
  // The cancel_sm answer carries no body, so "ignored" never reaches the output.
  EXPECT_EQ(Hex(MustEncode(MessageIdResponse(cmd::kCancelSm, 0x11, 5, "ignored"))),
            "00000010" "80000008" "00000011" "00000005");
  EXPECT_EQ(Hex(MustEncode(HeaderOnly(cmd::kReplaceSmResp, 0, 6))),
            "00000010" "80000007" "00000000" "00000006");
}

TEST(MessageOpsWireTest, ASubmitMultiFromTheWireDecodesItsDestinations) {
  // 0x3E is 62 octets: a 24-octet header and source, 1 count, 16 for the SME entry, 9 for the list
  // entry, 9 single-octet fields, then sm_length and "Hi".
  std::string pdu = Octets(
      "0000003E" "00000021" "00000000" "00000009"
      "00" "01" "01" "3434373700"                  // service_type, source 4477
      "02"                                         // number_of_dests
      "01" "01" "01" "343437373030393030303032" "00"  // SME +447700900002
      "02" "667269656E647300"                      // dl_name "friends"
      "00" "00" "00" "00" "00" "01" "00" "00" "00"  // esm .. sm_default_msg_id
      "02" "4869");                                // "Hi"
  Pdu decoded;
  ASSERT_EQ(Decode(pdu, &decoded), DecodeStatus::kOk);
  std::vector<DestEntry> dests;
  ASSERT_TRUE(ReadDestList(decoded.Text(Field::kDestAddresses), &dests));
  ASSERT_EQ(dests.size(), 2u);
  EXPECT_FALSE(dests[0].list_name);
  EXPECT_EQ(dests[0].ton, 1);
  EXPECT_EQ(dests[0].address, "447700900002");
  EXPECT_TRUE(dests[1].list_name);
  EXPECT_EQ(dests[1].address, "friends");
  EXPECT_EQ(decoded.Int(Field::kRegisteredDelivery), 1u);
  EXPECT_EQ(decoded.Text(Field::kShortMessage), "Hi");
  EXPECT_EQ(CheckClientSubmit(pdu), 0u);
  ClientSubmit m = DecodeClientSubmit(pdu, ClientSubmitRules{});
  // Source ton 1 gives the "+" prefix.
  EXPECT_EQ(m.sender, "+4477");
  EXPECT_EQ(m.msg, "Hi");
  EXPECT_TRUE(m.flags & 0x02) << "registered_delivery asks for a receipt";
}
// clang-format on

// A damaged list never makes the decoder read outside the PDU: each cut of
// a whole submit_multi decodes to a status, never a crash, and the check
// refuses it.
TEST(MessageOpsWireTest, EveryCutOfASubmitMultiIsRefused) {
  DestEntry dests[] = {{false, 1, 1, "447700900002"}, {true, 0, 0, "friends"}};
  std::string area = BuildDestList(dests);
  Pdu multi(cmd::kSubmitMulti, 0, 2);
  multi.SetText(Field::kSourceAddr, "4477")
      .SetText(Field::kDestAddresses, area)
      .SetText(Field::kShortMessage, "Hi");
  std::string whole = MustEncode(multi);
  // Each cut keeps more than the header and stops short of the last octets. Writing only pdu[3] is
  // enough because the whole PDU is under 256 octets.
  for (size_t cut = 17; cut + 3 < whole.size(); ++cut) {
    std::string pdu = whole.substr(0, cut);
    pdu[3] = static_cast<char>(cut);  // command_length says the cut size
    Pdu out;
    EXPECT_NE(Decode(pdu, &out), DecodeStatus::kOk) << "cut at " << cut;
    EXPECT_NE(CheckClientSubmit(pdu), 0u) << "cut at " << cut;
  }
}

TEST(MessageOpsWireTest, ClientRequestsAreCheckedBeforeTheServiceSeesThem) {
  auto multi = [](std::string area) {
    static std::string kept;
    kept = std::move(area);
    Pdu p(cmd::kSubmitMulti, 0, 2);
    p.SetText(Field::kSourceAddr, "4477").SetText(Field::kShortMessage, "Hi");
    std::string bytes;
    (void)Encode(p, &bytes);
    // The area is spliced in by hand, so the encoder's own check is not the
    // one that refuses it.
    size_t at = 16 + 1 + 2 + 5;  // service_type, ton, npi, "4477"
    bytes.replace(at, 1, kept);
    // Only the low octet is set here. The loop over the cases rewrites all four, which the
    // 254-destination area of 1 + 254 × 5 = 1271 octets needs.
    bytes[3] = static_cast<char>(bytes.size());
    return bytes;
  };
  auto named = [](uint32_t command, std::string id) {
    Pdu p(command, 0, 3);
    p.SetText(Field::kMessageId, id).SetText(Field::kSourceAddr, "4477");
    std::string bytes;
    EXPECT_EQ(Encode(p, &bytes), EncodeError::kNone);
    return bytes;
  };
  std::string max_dests(1, static_cast<char>(254)), too_many(1, static_cast<char>(255));
  // Each entry is 5 octets: dest_flag 1, ton, npi, "1" and its NUL. 254 of them pass and 255 are
  // refused.
  for (int i = 0; i < 254; ++i) max_dests += std::string("\x01\x01\x01", 3) + "1" + '\0';
  for (int i = 0; i < 255; ++i) too_many += std::string("\x01\x01\x01", 3) + "1" + '\0';
  struct Case {
    const char* what;
    std::string pdu;
    uint32_t status;
  } cases[] = {
      {"254 destinations", multi(max_dests), 0},
      {"255 destinations", multi(too_many), status::kInvalidNumberOfDests},
      {"no destination", multi(std::string(1, '\0')), status::kInvalidNumberOfDests},
      {"dest_flag 3", multi(std::string("\x01\x03", 2) + "x" + '\0'), status::kInvalidDestFlag},
      // The address runs into the fields after it, which then come up short.
      {"address without its NUL", multi(std::string("\x01\x01\x01\x01", 4) + "4477"),
       status::kInvalidMessageLength},
      {"query_sm", named(cmd::kQuerySm, "ABC123"), 0},
      {"cancel_sm", named(cmd::kCancelSm, "ABC123"), 0},
      {"replace_sm", named(cmd::kReplaceSm, "ABC123"), 0},
      {"query_sm with an empty id", named(cmd::kQuerySm, ""), status::kInvalidMessageId},
      {"cancel_sm with a 65-character id", named(cmd::kCancelSm, std::string(65, 'A')),
       status::kInvalidMessageId},
      {"replace_sm cut inside message_id", named(cmd::kReplaceSm, "ABC123").substr(0, 19),
       status::kInvalidMessageId},
      {"replace_sm cut inside its fields", named(cmd::kReplaceSm, "ABC123").substr(0, 24),
       status::kInvalidCommandLength},
  };
  for (Case& c : cases) {
    // command_length is written big-endian from the actual size. For 19 octets, for example, that
    // is 00 00 00 13.
    if (c.pdu.size() >= 16) {
      uint32_t n = static_cast<uint32_t>(c.pdu.size());
      for (int i = 0; i < 4; ++i) c.pdu[i] = static_cast<char>(n >> (24 - 8 * i));
    }
    // 0 means the request is accepted; any other value is the SMPP status it is refused with.
    EXPECT_EQ(CheckClientSubmit(c.pdu), c.status) << c.what;
  }
}

TEST(MessageOpsWireTest, ScheduleDeliveryTimeNamesAMoment) {
  constexpr int64_t kNow = 1800000000;  // 2027-01-15 08:00:00 UTC
  struct Case {
    const char* text;
    std::optional<int64_t> at;
  } cases[] = {
      {"", std::nullopt},
      {"000000010000000R", kNow + 3600},
      {"000001000000000R", kNow + 86400},
      {"  000000000130000R", kNow + 90},
      {"270115090000000+", kNow},  // 09:00 one hour ahead of UTC
      {"270115090000004+", kNow},  // 09:00 at +01:00 (4 quarters)
      {"270115070000004-", kNow},  // 07:00 at -01:00
      {"270115080000000+", kNow},
      {"271315080000000+", std::nullopt},  // month 13
      {"2701150800000000", std::nullopt},  // neither +, - nor R
      {"27011508000000+", std::nullopt},   // 15 characters
  };
  // 09:00 "+" with 0 quarters is 09:00 UTC, an hour after kNow.
  cases[4].at = kNow + 3600;
  for (const Case& c : cases)
    EXPECT_EQ(ScheduledUnixTime(c.text, kNow), c.at) << "\"" << c.text << "\"";
  EXPECT_EQ(DelayItemValue("000000000000000R", kNow), std::nullopt) << "now is not later";
  EXPECT_TRUE(DelayItemValue("000000010000000R", kNow).has_value());
}

}  // namespace
}  // namespace kel::smpp
