// The server side's PDUs without a link: a client's submit_sm / data_sm
// turned into the receive callback's arguments, and the deliver_sm built
// for a client, for the settings [SMPP] may hold.
#include <gtest/gtest.h>

#include <string>

#include "charset/septets.h"
#include "pdulink/address.h"
#include "pdulink/client_submit_decoder.h"
#include "pdulink/codec.h"
#include "pdulink/deliver_builder.h"
#include "pdulink/submit_check.h"
#include "tests/pdulink/session_fixture.h"

namespace {

using kel::smpp::ClientSubmit;
using kel::smpp::ClientSubmitRules;
using kel::smpp::DecodeClientSubmit;
using kel::smpp::Field;
using kel::smpp::Pdu;
using kel::smpp::Tlv;
namespace cmd = kel::smpp::cmd;
namespace tag = kel::smpp::tag;
using kel::testing::Received;

// A failure to encode is recorded by EXPECT_EQ, but the bytes are still returned so the test goes
// on.
std::string Encoded(const Pdu& pdu) {
  std::string bytes;
  EXPECT_EQ(kel::smpp::Encode(pdu, &bytes), kel::smpp::EncodeError::kNone);
  return bytes;
}

std::string Hex(std::string_view octets) {
  std::string hex;
  kel::gsm::AppendHex(octets, &hex);
  return hex;
}

// [SMPPOptions] of the tests: tag 1501 is "billing", an Integer.
bool TestOptions(uint16_t t, kel::smpp::SmppOption* option) {
  // Option lookup for the decoder: only 0x1501 is known, as billing of type Integer. Any other tag
  // returns false, and its TLV is skipped.
  if (t != 0x1501) return false;
  *option = kel::smpp::ParseOptionEntry("billing", "1501,Integer");
  return true;
}

// route_tlv names the TLV whose value becomes the SMSCRouteInfo item, as the address test shows.
ClientSubmitRules Rules() {
  ClientSubmitRules rules;
  rules.route_tlv = 0x1401;
  rules.lookup_option = TestOptions;
  return rules;
}

// Source TON 1 is why the decoded sender gets a leading '+'.
Pdu Submit(std::string_view body, uint8_t dcs = 0, uint8_t esm_class = 0) {
  Pdu pdu(cmd::kSubmitSm, 0, 1);
  pdu.SetText(Field::kSourceAddr, "447700900001")
      .SetInt(Field::kSourceAddrTon, 1)
      .SetText(Field::kDestinationAddr, "447700900002")
      .SetInt(Field::kDataCoding, dcs)
      .SetInt(Field::kEsmClass, esm_class)
      .SetText(Field::kShortMessage, body);
  return pdu;
}

ClientSubmit Decode(const Pdu& pdu, const ClientSubmitRules& rules = Rules()) {
  return DecodeClientSubmit(Encoded(pdu), rules);
}

// ---------------------------------------------------------- validity --

// A sound submission passes; the same PDU cut short at any octet (with its
// command_length telling the truth) is refused, and the check never reads
// past what it was given.
TEST(ClientSubmitCheck, SoundSubmissionsPassAndEveryCutIsRefused) {
  Pdu pdu = Submit("hello");
  // An empty message_payload TLV still passes.
  pdu.tlvs.push_back(Tlv{tag::kMessagePayload, "", 0, 0, false});
  std::string bytes = Encoded(pdu);
  EXPECT_EQ(kel::smpp::CheckClientSubmit(bytes), 0u);
  Pdu data(cmd::kDataSm, 0, 2);
  // A 64-character destination passes, while 65 characters give status 0x0B.
  const std::string longest(64, '1'), too_long(65, '1');
  data.SetText(Field::kDestinationAddr, longest);
  EXPECT_EQ(kel::smpp::CheckClientSubmit(Encoded(data)), 0u);
  data.SetText(Field::kDestinationAddr, too_long);
  EXPECT_EQ(kel::smpp::CheckClientSubmit(Encoded(data)), 0x0Bu);
  // Each cut, from the 16-octet header upward, gets a matching command_length, so only the
  // shortened body can make the check fail. cut stays below 65536, so the top two octets are 0.
  for (size_t cut = 16; cut + 4 < bytes.size(); ++cut) {
    std::string part = bytes.substr(0, cut);
    part[0] = part[1] = 0;
    part[2] = static_cast<char>(cut >> 8);
    part[3] = static_cast<char>(cut & 0xFF);
    EXPECT_NE(kel::smpp::CheckClientSubmit(part), 0u) << "cut at " << cut;
  }
}

// The cases show these results: 1 day gives 1D, 12 hours gives 12H, 45 minutes gives 45M, and both
// 2 months and 1 year give 30D. Leading spaces are skipped. Zero, absolute ('+'), 15-character and
// empty periods give no item.
TEST(ClientSubmitDecoder, RelativeValidityBecomesAnItem) {
  const struct {
    const char* period;
    const char* item;  // nullptr: no item
  } cases[] = {
      {"000001000000000R", "1D"},    {"000200000000000R", "30D"},
      {"010000000000000R", "30D"},   {"000000120000000R", "12H"},
      {"000000004500000R", "45M"},   {"  000002000000000R", "2D"},
      {"000000000000000R", nullptr}, {"200101120000004+", nullptr},
      {"00000100000000R", nullptr},  {"", nullptr},
  };
  for (const auto& c : cases) {
    Pdu pdu = Submit("x");
    pdu.SetText(Field::kValidityPeriod, c.period);
    std::string extra = Decode(pdu).extra_parms;
    EXPECT_EQ(extra, c.item ? std::string("Validity=") + c.item : "") << c.period;
  }
}

// ------------------------------------------------------- addresses, TLVs --

TEST(ClientSubmitDecoder, AddressesCodingAndExtraItemsInOrder) {
  Pdu pdu = Submit("hi", 1);
  pdu.SetText(Field::kServiceType, "CMT;x")
      .SetText(Field::kValidityPeriod, "000000010000000R")
      .SetInt(Field::kProtocolId, 0x41)
      .SetInt(Field::kDestAddrTon, 2);
  pdu.AddTlv(Tlv::Integer(0x1501, 300, 2));
  pdu.AddTlv(Tlv::CString(0x1401, "route\r\n7"));
  pdu.AddTlv(Tlv::Integer(0x1777, 1, 1));  // not in [SMPPOptions]: ignored
  // data_coding 1 and 2 are read as 0 and 4. The items come in the order validity, options, route,
  // service type. A ';' or CR LF inside a value becomes spaces, so it cannot start a new item.
  ClientSubmit m = Decode(pdu);
  EXPECT_EQ(m.sender, "+447700900001");
  EXPECT_EQ(m.recip, "447700900002");
  EXPECT_EQ(m.pid, 0x41);
  EXPECT_EQ(m.dcs, 0) << "IA5 is read as the default alphabet";
  EXPECT_EQ(m.msg, "hi");
  EXPECT_EQ(m.extra_parms,
            "Validity=1H; SMPPOption_billing=300; SMSCRouteInfo=route  7; ServiceType=CMT x");
  EXPECT_EQ(Decode(Submit("\x01\x02", 2)).dcs, 4) << "8-bit binary is read as binary";
}

// Each control character becomes one space, so "\r\n" leaves two.
TEST(ClientSubmitDecoder, ControlCharactersNeverReachAddressesOrIds) {
  Pdu pdu = Submit("r", 0, 0x04);
  pdu.SetText(Field::kSourceAddr, "4477\r\nRoute=x");
  pdu.AddTlv(Tlv::CString(tag::kReceiptedMessageId, "id\n1"));
  ClientSubmit m = Decode(pdu);
  EXPECT_EQ(m.sender, "+4477  Route=x");
  EXPECT_EQ(m.msg_id, "id 1");
}

// esm_class 0x04 with message_state 2 gives a delivered receipt, and the receipted id is cut to
// 149 characters.
TEST(ClientSubmitDecoder, ReceiptStateAndIdButNoLookup) {
  Pdu pdu = Submit("id:X1 sub:001 dlvrd:001", 0, 0x04);
  const std::string long_id(200, 'R');
  pdu.AddTlv(Tlv::Integer(tag::kMessageState, 2, 1));
  pdu.AddTlv(Tlv::CString(tag::kReceiptedMessageId, long_id));
  ClientSubmit m = Decode(pdu);
  EXPECT_EQ(m.flags, static_cast<SMPPMessageFlags>(FlagIsReceipt | FlagReceiptDelivered));
  EXPECT_EQ(m.msg_id, std::string(149, 'R'));
  EXPECT_EQ(m.msg, "id:X1 sub:001 dlvrd:001") << "the text is passed on unchanged";

  // esm_class 0x08 also counts as a receipt, and state 5 marks it failed.
  Pdu failed = Submit("x", 0, 0x08);
  failed.AddTlv(Tlv::Integer(tag::kMessageState, 5, 1));
  EXPECT_EQ(Decode(failed).flags, static_cast<SMPPMessageFlags>(FlagIsReceipt | FlagReceiptFailed));

  // A binary body that reads like a receipt text stays binary on this side.
  ClientSubmit text = Decode(Submit("id:7 dlvrd:001", 4));
  // With esm_class 0 and data_coding 4, no receipt flags are set, however the text reads.
  EXPECT_EQ(text.binary, true);
  EXPECT_EQ(text.flags, 0u);
}

// The defaults apply only when registered_delivery is 0. A value of 2 gives FlagReceiptOnFailure,
// and default_del_receipt is then ignored.
TEST(ClientSubmitDecoder, DefaultReceiptRequestOnlyWithoutFlags) {
  ClientSubmitRules rules = Rules();
  rules.default_del_receipt = true;
  EXPECT_EQ(Decode(Submit("x"), rules).flags, static_cast<SMPPMessageFlags>(FlagReceiptRequested));
  Pdu failure_only = Submit("x");
  failure_only.SetInt(Field::kRegisteredDelivery, 2);
  EXPECT_EQ(Decode(failure_only, rules).flags, static_cast<SMPPMessageFlags>(FlagReceiptOnFailure));
  rules.default_del_receipt = false;
  rules.default_non_del_receipt = true;
  EXPECT_EQ(Decode(Submit("x"), rules).flags, static_cast<SMPPMessageFlags>(FlagReceiptOnFailure));
}

// -------------------------------------------------------------- bodies --

struct BodyCase {
  const char* name;
  std::string body;
  uint8_t dcs;
  uint8_t esm_class;
  std::vector<Tlv> tlvs;
  // gsm_pack sets the rule. udh, msg and binary are the results the decoder is expected to give.
  bool gsm_pack;
  std::string udh;
  std::string msg;
  bool binary;
};

class ClientSubmitBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ClientSubmitBody, DecodesAsTheServiceExpects) {
  const BodyCase& c = GetParam();
  Pdu pdu = Submit(c.body, c.dcs, c.esm_class);
  for (const Tlv& t : c.tlvs) pdu.AddTlv(t);
  ClientSubmitRules rules = Rules();
  rules.body.gsm_pack = c.gsm_pack;
  ClientSubmit m = Decode(pdu, rules);
  EXPECT_EQ(m.udh, c.udh);
  EXPECT_EQ(m.msg, c.msg);
  EXPECT_EQ(m.binary, c.binary);
}

// Packs septets into hex from a bit phase. The phases used here equal the header's bit count mod
// 7: 6 octets are 48 bits, and 48 mod 7 = 6; 7 octets are 56 bits, giving 0.
std::string Packed(std::string_view septets, unsigned phase) {
  std::string hex;
  kel::gsm::PackSeptetsHex(septets, phase, &hex);
  return hex;
}

// UCS-2 and header-carrying bodies come back as hex and binary, and Latin-1 becomes UTF-8. Packed
// GSM is unpacked only with gsm_pack, and text behind a header is repacked at the header's phase.
// sar_ TLVs build a concatenation header with a 16-bit reference, and port TLVs build a port
// header. An empty short_message falls back to message_payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientSubmitBody,
    ::testing::Values(
        BodyCase{"GsmText", "Hello", 0, 0, {}, false, "", "Hello", false},
        BodyCase{"Ucs2IsHex", std::string("\x00\x41", 2), 8, 0, {}, false, "", "0041", true},
        BodyCase{"Latin1Text", "caf\xE9", 3, 0, {}, false, "", "caf\xC3\xA9", false},
        BodyCase{"PackedWithGsmPack",
                 std::string("\xC8\x32\x9B\xFD\x06", 5),
                 0,
                 0,
                 {},
                 true,
                 "",
                 "Hello",
                 false},
        BodyCase{"HeaderAndTextRepacked",
                 std::string("\x05\x00\x03\x2A\x02\x01", 6) + "Hi",
                 0,
                 0x40,
                 {},
                 false,
                 "0500032A0201",
                 Packed("Hi", 6),
                 true},
        BodyCase{"HeaderAndBinary",
                 std::string("\x06\x05\x04\x0B\x84\x23\xF0", 7) + "\x01\xFF",
                 4,
                 0x40,
                 {},
                 false,
                 "0605040B8423F0",
                 "01FF",
                 true},
        BodyCase{
            "SarTlvsBuildA16BitHeader",
            "Part",
            0,
            0,
            {Tlv::Integer(tag::kSarMsgRefNum, 300, 2), Tlv::Integer(tag::kSarTotalSegments, 3, 1),
             Tlv::Integer(tag::kSarSegmentSeqnum, 2, 1)},
            false,
            "060804012C0302",
            Packed("Part", 0),
            true},
        BodyCase{
            "PortTlvsBuildAPortHeader",
            "\x01\x02",
            4,
            0,
            {Tlv::Integer(tag::kSourcePort, 9200, 2), Tlv::Integer(tag::kDestinationPort, 2948, 2)},
            false,
            "0605040B8423F0",
            "0102",
            true},
        BodyCase{"PayloadWhenShortMessageIsEmpty",
                 "",
                 0,
                 0,
                 {Tlv::Octets(tag::kMessagePayload, "from the payload")},
                 false,
                 "",
                 "from the payload",
                 false}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// data_sm has no protocol_id field, so pid stays 0.
TEST(ClientSubmitDecoder, DataSmAndDamagedPdus) {
  Pdu data_sm(cmd::kDataSm, 0, 9);
  data_sm.SetText(Field::kSourceAddr, "app").SetText(Field::kDestinationAddr, "1");
  data_sm.AddTlv(Tlv::Octets(tag::kMessagePayload, "datagram"));
  std::string bytes = Encoded(data_sm);
  ClientSubmit m = DecodeClientSubmit(bytes, Rules());
  EXPECT_EQ(m.command_id, cmd::kDataSm);
  EXPECT_EQ(m.msg, "datagram");
  EXPECT_EQ(m.pid, 0);

  // A stray NUL before the TLVs is skipped.
  std::string stray = Encoded(Submit(""));
  std::string tlv;
  ASSERT_TRUE(kel::smpp::AppendTlv(Tlv::Octets(tag::kMessagePayload, "after nul"), &tlv));
  stray += std::string(1, '\0') + tlv;
  // The whole PDU is under 256 octets, so setting the low octet of command_length is enough.
  stray[3] = static_cast<char>(stray.size());
  EXPECT_EQ(DecodeClientSubmit(stray, Rules()).msg, "after nul");

  // Every cut of a full submit decodes without reading past its end.
  Pdu full = Submit("body text", 0, 0x04);
  full.AddTlv(Tlv::CString(tag::kReceiptedMessageId, "R1"));
  full.AddTlv(Tlv::Integer(0x1501, 7, 1));
  std::string whole = Encoded(full);
  // Prefixes shorter than 4 octets are left without a length, and longer ones get their own
  // length.
  for (size_t n = 0; n < whole.size(); ++n) {
    std::string cut = whole.substr(0, n);
    if (cut.size() >= 4) cut[3] = static_cast<char>(n);
    (void)DecodeClientSubmit(cut, Rules());
  }
}

// ------------------------------------------------------------ deliver_sm --

kel::smpp::DeliverSettings DeliverDefaults() {
  kel::smpp::DeliverSettings s;
  kel::smpp::SubmitSettings& c = s.common;
  c.source_ton = c.source_npi = c.dest_ton = c.dest_npi = kel::smpp::kUnsetTonNpi;
  return s;
}

// Keeps the built bytes next to their parsed form, and -> reaches the parsed PDU.
struct Built {
  kel::smpp::BuiltSubmit built;
  std::unique_ptr<Received> pdu;
  const Pdu* operator->() const { return &pdu->pdu; }
};

Built Deliver(std::string data, const kel::smpp::DeliverSettings& s, std::string udh = "",
              int dcs = 0, bool binary = false, SMPPMessageFlags flags = 0,
              std::string_view receipted = "") {
  kel::smpp::OutboundMessage m;
  m.sender = "12345";
  m.recipient = "+447700900001";
  m.content = kel::ContentView(binary, 0, static_cast<uint8_t>(dcs), udh, data);
  m.flags = flags;
  m.receipted_id = receipted;
  Built b;
  std::string error;
  // Builds with sequence 3 and an empty third argument, and a failure prints the builder's error.
  EXPECT_TRUE(kel::smpp::BuildDeliver(m, s, {}, 3, &b.built, &error)) << error;
  b.pdu = std::make_unique<Received>(b.built.bytes);
  return b;
}

TEST(DeliverBuilder, TextPackingAndCharsets) {
  kel::smpp::DeliverSettings s = DeliverDefaults();
  EXPECT_EQ(Deliver("Hello", s)->Text(Field::kShortMessage), "Hello");
  s.common.gsm_pack = true;
  // gsm_pack packs the five septets of "Hello" into five octets.
  EXPECT_EQ(Hex(Deliver("Hello", s)->Text(Field::kShortMessage)), "C8329BFD06");
  s.common.gsm_pack = false;
  // ISO-8859-1 turns the two-octet UTF-8 é into one octet and sets data_coding 3.
  s.common.charset = kel::smpp::SmscCharset::kIso88591;
  Built latin = Deliver("caf\xC3\xA9", s);
  EXPECT_EQ(latin->Text(Field::kShortMessage), "caf\xE9");
  EXPECT_EQ(latin->Int(Field::kDataCoding), 3u);
  // 254 septets fit; 255 do not.
  EXPECT_EQ(Deliver(std::string(254, 'a'), DeliverDefaults())->Text(Field::kShortMessage).size(),
            254u);
  kel::smpp::OutboundMessage m;
  std::string too_long(255, 'a');
  m.content.data = too_long;
  kel::smpp::BuiltSubmit out;
  std::string error;
  // 255 septets make BuildDeliver fail.
  EXPECT_FALSE(kel::smpp::BuildDeliver(m, DeliverDefaults(), {}, 1, &out, &error));
}

TEST(DeliverBuilder, HeaderCarryingBodies) {
  const std::string header = "050003070201";
  std::string packed = Packed("Hello", 6);  // text behind the 6-octet header
  kel::smpp::DeliverSettings s = DeliverDefaults();

  // Packed GSM behind a header goes out unpacked, one septet per octet...
  Built unpacked = Deliver(packed, s, header, 0, true);
  // Packed text behind the 6-octet header comes out one septet per octet, with esm_class 0x40 for
  // the header.
  EXPECT_EQ(Hex(unpacked->Text(Field::kShortMessage)), header + Hex("Hello"));
  EXPECT_EQ(unpacked->Int(Field::kEsmClass), 0x40u);
  // ...or as given with LongSMSPacked; 8-bit bodies always as given.
  s.long_sms_packed = true;
  EXPECT_EQ(Hex(Deliver(packed, s, header, 0, true)->Text(Field::kShortMessage)), header + packed);
  s.long_sms_packed = false;
  // An 8-bit body goes out as given, even without LongSMSPacked.
  EXPECT_EQ(Hex(Deliver("0102", s, header, 4, true)->Text(Field::kShortMessage)), header + "0102");

  // UseTLV: concatenation as sar_ TLVs, the text in message_payload.
  s.common.use_tlv = true;
  Built tlv = Deliver(packed, s, header, 0, true);
  EXPECT_EQ(tlv.built.form, kel::smpp::PduForm::kTlv);
  EXPECT_EQ(tlv->Text(Field::kShortMessage), "");
  // With UseTLV, the header becomes sar_ TLVs, so short_message is empty and esm_class is 0.
  EXPECT_EQ(tlv->Int(Field::kEsmClass), 0u);
  ASSERT_NE(tlv->FindTlv(tag::kSarTotalSegments), nullptr);
  // The segment count and number come from the header's last two octets, 02 01.
  EXPECT_EQ(tlv->FindTlv(tag::kSarTotalSegments)->value, std::string_view("\x02", 1));
  EXPECT_EQ(tlv->FindTlv(tag::kSarSegmentSeqnum)->value, std::string_view("\x01", 1));
  EXPECT_EQ(tlv->FindTlv(tag::kMessagePayload)->value, "Hello");
}

TEST(DeliverBuilder, ReceiptTlvsAndFlags) {
  kel::smpp::DeliverSettings s = DeliverDefaults();
  Built receipt = Deliver("id:ABC stat:DELIVRD", s, "", 0, false,
                          FlagIsReceipt | FlagReceiptDelivered | FlagReplyPath, "ABC");
  // 0x84 is the receipt bit 0x04 plus 0x80 for FlagReplyPath.
  EXPECT_EQ(receipt->Int(Field::kEsmClass), 0x84u);
  ASSERT_NE(receipt->FindTlv(tag::kMessageState), nullptr);
  EXPECT_EQ(receipt->FindTlv(tag::kMessageState)->value, std::string_view("\x02", 1));
  // The receipted id is sent NUL-terminated.
  EXPECT_EQ(receipt->FindTlv(tag::kReceiptedMessageId)->value, std::string_view("ABC\0", 4));
  // With ignore_receipted_message_id, the state is still sent but the id is not.
  s.common.ignore_receipted_message_id = true;
  Built bare = Deliver("x", s, "", 0, false, FlagIsReceipt | FlagReceiptFailed, "ABC");
  EXPECT_EQ(bare->FindTlv(tag::kMessageState)->value, std::string_view("\x05", 1));
  EXPECT_EQ(bare->FindTlv(tag::kReceiptedMessageId), nullptr);

  // default_non_del_receipt sets registered_delivery 2. disable_delivery_receipt then forces 0,
  // even when a receipt is requested.
  s.common.default_non_del_receipt = true;
  EXPECT_EQ(Deliver("x", s)->Int(Field::kRegisteredDelivery), 2u);
  s.common.disable_delivery_receipt = true;
  EXPECT_EQ(Deliver("x", s, "", 0, false, FlagReceiptRequested)->Int(Field::kRegisteredDelivery),
            0u);
}

}  // namespace
