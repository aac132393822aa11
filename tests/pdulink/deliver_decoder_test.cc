// The client side's decoder of a received deliver_sm / data_sm: exact bytes
// in, the receive callback's arguments out, with a message-id store played by
// a table.
#include <gtest/gtest.h>

#include <string>

#include "charset/septets.h"
#include "pdulink/client_deliver_decoder.h"
#include "pdulink/codec.h"
#include "platform/text.h"

namespace {

using kel::smpp::ClientDeliver;
using kel::smpp::ClientDeliverRules;
using kel::smpp::DecodeClientDeliver;
using kel::smpp::Field;
using kel::smpp::Pdu;
using kel::smpp::SubmittedMessage;
using kel::smpp::Tlv;
namespace cmd = kel::smpp::cmd;
namespace tag = kel::smpp::tag;

// The section name is passed to the decoder and compared again in FakeStore, so a lookup under any
// other section misses.
constexpr const char* kSection = "SMPP - smsc.test:2775";

// The store knows X1 (submitted by alice from +4411 to +4422) and nothing else.
bool FakeStore(std::string_view section, std::string_view smsc_id, SubmittedMessage* found) {
  if (section != kSection || smsc_id != "X1") return false;
  found->gateway_id = "GW0001";
  found->local_user = "alice";
  found->sender = "+4411";
  found->recipient = "+4422";
  found->submit_time = kel::LocalTime{2026, 12, 13, 9, 5, 0};
  return true;
}

// text_receipts lets a plain body such as "id:.. dlvrd:.." count as a receipt. A fixed now makes
// each receipt's done date predictable. track_receipts keeps its default, which the receipt tests
// expect to be on.
ClientDeliverRules Rules() {
  ClientDeliverRules rules;
  rules.body.text_receipts = true;
  rules.now = kel::LocalTime{2026, 12, 13, 10, 30, 0};
  rules.lookup = FakeStore;
  return rules;
}

std::string Bytes(std::string_view hex) {
  std::string compact;
  for (char c : hex)
    if (c != ' ') compact += c;
  return *kel::HexDecode(compact);
}

// EXPECT rather than ASSERT, so a failed encode lets the test go on with whatever bytes were
// written.
std::string Encoded(const Pdu& pdu) {
  std::string bytes;
  EXPECT_EQ(kel::smpp::Encode(pdu, &bytes), kel::smpp::EncodeError::kNone);
  return bytes;
}

// Source ton 1 is what makes the decoded sender gain a leading "+". The destination keeps ton 0
// and stays as written, as "12345" shows.
Pdu Deliver(std::string_view body, uint8_t dcs = 0, uint8_t esm_class = 0) {
  Pdu pdu(cmd::kDeliverSm, 0, 1);
  pdu.SetText(Field::kSourceAddr, "447700900001")
      .SetInt(Field::kSourceAddrTon, 1)
      .SetText(Field::kDestinationAddr, "12345")
      .SetInt(Field::kDataCoding, dcs)
      .SetInt(Field::kEsmClass, esm_class)
      .SetText(Field::kShortMessage, body);
  return pdu;
}

ClientDeliver Decode(const Pdu& pdu, const ClientDeliverRules& rules = Rules()) {
  return DecodeClientDeliver(kSection, Encoded(pdu), rules);
}

// command_length 0x37 is 55 octets: a 16-octet header, 16 octets of addresses with their ton and
// npi (source "447700900001" plus NUL is 13 octets), 10 single-octet or empty fields, sm_length
// and the 5 text octets.
TEST(ClientDeliverDecoder, TextMessageFromExactBytes) {
  // deliver_sm, seq 7: service_type "", +447700900001 -> 12345, esm 0,
  // pid 0, registered_delivery 1, dcs 0, sm_length 5 "Hello".
  std::string pdu = Bytes(
      "00000037 00000005 00000000 00000007 00 01 01 34343737303039303030303100"
      "00 00 313233343500 00 00 00 00 00 01 00 00 00 05 48656C6C6F");
  ClientDeliver d = DecodeClientDeliver(kSection, pdu, Rules());
  EXPECT_EQ(d.status, kel::smpp::DecodeStatus::kOk);
  EXPECT_EQ(d.sender, "+447700900001");
  EXPECT_EQ(d.recip, "12345");
  EXPECT_EQ(d.msg, "Hello");
  EXPECT_FALSE(d.binary);
  // registered_delivery 1 is what sets FlagReceiptRequested.
  EXPECT_EQ(d.flags, FlagReceiptRequested);
  EXPECT_EQ(d.msg_id, "");
  EXPECT_EQ(d.extra_parms, "");
}

// Text codings come out as UTF-8 with dcs reported as 0: IA5 is dcs 1 and Latin-1 is dcs 3. UCS-2
// and 8-bit stay hex with binary set and their dcs kept. With esm_class 0x40 the leading header is
// split off into udh.
TEST(ClientDeliverDecoder, BodiesOfEveryCoding) {
  const struct {
    const char* name;
    Pdu pdu;
    const char* udh;
    const char* msg;
    bool binary;
    uint8_t dcs;
  } cases[] = {
      {"GSM text with its escape", Deliver(std::string_view("1\x1B\x65", 3)), "", "1\xE2\x82\xAC",
       false, 0},
      {"IA5 reads as the default alphabet", Deliver("abc", 1), "", "abc", false, 0},
      {"Latin-1 becomes UTF-8", Deliver("caf\xE9", 3), "", "caf\xC3\xA9", false, 0},
      {"UCS-2 stays hex", Deliver(std::string_view("\x04\x1F\x00!", 4), 8), "", "041F0021", true,
       8},
      {"8-bit binary stays hex", Deliver(std::string_view("\x01\x02", 2), 4), "", "0102", true, 4},
      {"binary with its header",
       Deliver(std::string_view("\x06\x05\x04\x0B\x84\x23\xF0\xCA\xFE", 9), 4, 0x40),
       "0605040B8423F0", "CAFE", true, 4},
      {"text behind a header is repacked at the fill phase",
       Deliver(std::string_view("\x05\x00\x03\x2A\x02\x01hi", 8), 0, 0x40), "050003 2A0201", "D069",
       true, 0},
  };
  for (const auto& c : cases) {
    ClientDeliver d = Decode(c.pdu);
    std::string udh;
    // Spaces in the expected udh are only for reading and are stripped the same way Bytes strips
    // them.
    for (char ch : std::string_view(c.udh))
      if (ch != ' ') udh += ch;
    EXPECT_EQ(d.udh, udh) << c.name;
    EXPECT_EQ(d.msg, c.msg) << c.name;
    EXPECT_EQ(d.binary, c.binary) << c.name;
    EXPECT_EQ(d.dcs, c.dcs) << c.name;
    // None of these bodies may be taken for a receipt, even with esm_class 0x40.
    EXPECT_EQ(d.flags & FlagIsReceipt, 0u) << c.name;
  }
}

// The three SAR TLVs become a header with reference 300 (012C), 3 segments and sequence 2. That
// header is 7 octets, exactly 8 septets, so "abc" packs with no fill bit: 61, then 0x62>>1 with
// two bits of c (F1), then 0x63>>2 (18).
TEST(ClientDeliverDecoder, SarTlvsBecomeAHeaderAndTheTextIsRepacked) {
  Pdu pdu = Deliver("abc");
  pdu.tlvs = {Tlv::Integer(tag::kSarMsgRefNum, 300, 2), Tlv::Integer(tag::kSarTotalSegments, 3, 1),
              Tlv::Integer(tag::kSarSegmentSeqnum, 2, 1)};
  ClientDeliver d = Decode(pdu);
  EXPECT_EQ(d.udh, "060804012C0302");
  EXPECT_EQ(d.msg, "61F118");
  EXPECT_TRUE(d.binary);
}

TEST(ClientDeliverDecoder, MessagePayloadWhenShortMessageIsEmpty) {
  // 300 octets cannot fit the one-octet sm_length, so the body can only come from message_payload.
  const std::string payload(300, 'x');
  Pdu pdu = Deliver("");
  pdu.tlvs = {Tlv::Octets(tag::kMessagePayload, payload)};
  ClientDeliver d = Decode(pdu);
  EXPECT_EQ(d.msg, std::string(300, 'x'));

  // data_sm has no protocol_id field, so pid comes out 0.
  Pdu data(cmd::kDataSm, 0, 2);
  data.SetText(Field::kSourceAddr, "4479").SetInt(Field::kDataCoding, 0);
  data.tlvs = {Tlv::Octets(tag::kMessagePayload, "payload")};
  d = Decode(data);
  EXPECT_EQ(d.msg, "payload");
  EXPECT_EQ(d.pid, 0);
}

Pdu TlvReceipt(std::string_view smsc_id, uint8_t state, std::string_view body = "") {
  // esm_class 0x04 marks the PDU as a receipt. Source and destination are swapped relative to the
  // stored message, since the receipt comes back from the recipient.
  Pdu pdu = Deliver(body, 0, 0x04);
  pdu.SetText(Field::kSourceAddr, "4422").SetText(Field::kDestinationAddr, "4411");
  pdu.tlvs = {Tlv::CString(tag::kReceiptedMessageId, smsc_id),
              Tlv::Integer(tag::kMessageState, state, 1)};
  return pdu;
}

TEST(ClientDeliverDecoder, TlvReceiptOfAKnownMessageIsResolved) {
  ClientDeliver d = Decode(TlvReceipt("X1", 2));
  EXPECT_EQ(d.flags, FlagIsReceipt | FlagReceiptDelivered);
  EXPECT_EQ(d.msg_id, "GW0001");
  EXPECT_EQ(d.sender, "+4422");
  // recip gains a "+" that destination ton 0 alone does not give; it matches the stored sender.
  EXPECT_EQ(d.recip, "+4411");
  EXPECT_EQ(d.msg,
            "id:GW0001 sub:001 dlvrd:001 submit date:2612130905 done date:2612131030 stat:DELIVRD "
            "err:000");
  // The gateway id replaces X1 in msg_id and in the rebuilt text. The SMSC's own id is kept in
  // ReceiptMsgIdOrig, and the stored local user becomes the route.
  EXPECT_EQ(d.extra_parms, "RouteToLocalUser=alice; ReceiptMsgIdOrig=X1");
}

TEST(ClientDeliverDecoder, TlvReceiptOfAnUnknownMessageAsksForLaterResolution) {
  const struct {
    uint8_t state;
    const char* stat;
    SMPPMessageFlags flag;
  } cases[] = {{2, "DELIVRD err:000", FlagReceiptDelivered},
               {1, "ENROUTE err:000", FlagReceiptEnroute},
               {5, "REJECTD err:3E7", FlagReceiptFailed}};
  for (const auto& c : cases) {
    ClientDeliver d = Decode(TlvReceipt("Y9", c.state));
    EXPECT_EQ(d.flags, FlagIsReceipt | c.flag);
    EXPECT_EQ(d.msg_id, "Y9");
    EXPECT_EQ(d.sender, "+4422");
    EXPECT_EQ(d.extra_parms, "ResolveReceiptID=Yes");
    // On a store miss the submit date is all zeros and msg_id keeps the SMSC's id. dlvrd is 001
    // only for state 2.
    EXPECT_EQ(d.msg, std::string("id:Y9 sub:001 dlvrd:00") + (c.state == 2 ? "1" : "0") +
                         " submit date:0000000000 done date:2612131030 stat:" + c.stat);
  }
}

TEST(ClientDeliverDecoder, ReceiptTextAloneIsRecognisedAndItsIdRewritten) {
  const char* text =
      "id:X1 sub:001 dlvrd:001 submit date:2612130905 done date:2612131000 "
      "stat:DELIVRD err:000 text:hello";
  ClientDeliver d = Decode(Deliver(text));
  EXPECT_EQ(d.flags, FlagIsReceipt);
  EXPECT_EQ(d.msg_id, "GW0001");
  // Only the first 25 characters are compared: the rewritten id is what matters here.
  EXPECT_EQ(d.msg.substr(0, 25), "id:GW0001 sub:001 dlvrd:0");
  EXPECT_EQ(d.extra_parms, "RouteToLocalUser=alice; ReceiptMsgIdOrig=X1");

  d = Decode(Deliver("id:123 sub:001 dlvrd:000 stat:UNDELIV"));
  EXPECT_EQ(d.msg_id, "123");
  EXPECT_EQ(d.msg, "id:123 sub:001 dlvrd:000 stat:UNDELIV");
  EXPECT_EQ(d.extra_parms, "ResolveReceiptID=Yes");

  // The same text in UCS-2 coding octets is a receipt too; "id:" without
  // "dlvrd:" is an ordinary message.
  d = Decode(Deliver("id:123 dlvrd:001", 8));
  EXPECT_EQ(d.flags, FlagIsReceipt);
  EXPECT_EQ(d.dcs, 0);
  d = Decode(Deliver("id:please call"));
  EXPECT_EQ(d.flags, 0u);
  EXPECT_EQ(d.msg_id, "");
}

TEST(ClientDeliverDecoder, TrackingOffLeavesReceiptsAsTheyCame) {
  ClientDeliverRules rules = Rules();
  rules.track_receipts = false;
  // With tracking off, msg_id stays the SMSC's id, the body is passed on unchanged and no items
  // are added.
  ClientDeliver d = Decode(TlvReceipt("X1", 2, "as sent"), rules);
  EXPECT_EQ(d.msg_id, "X1");
  EXPECT_EQ(d.msg, "as sent");
  EXPECT_EQ(d.extra_parms, "");
}

TEST(ClientDeliverDecoder, PeerTextCannotSmuggleItemsOrLineBreaks) {
  // The id carries CR LF and a "; name=value" item, and the service type carries ';'. The expected
  // prefix shows the ';' turned into a space.
  Pdu pdu = TlvReceipt("Y\r\n9; RouteToLocalUser=eve", 2);
  pdu.SetText(Field::kServiceType, "W;X");
  ClientDeliver d = Decode(pdu);
  EXPECT_EQ(d.extra_parms.find("eve"), std::string::npos) << d.extra_parms;
  EXPECT_EQ(d.msg.find('\n'), std::string::npos);
  EXPECT_EQ(d.extra_parms.substr(0, 14), "ServiceType=W ");
}

TEST(ClientDeliverDecoder, DamagedPduIsReported) {
  std::string pdu = Encoded(Deliver("Hello"));
  // Only the low octet of command_length is rewritten, which is enough because this PDU is shorter
  // than 256 octets.
  pdu.resize(pdu.size() - 3);
  pdu[3] = static_cast<char>(pdu.size());
  ClientDeliver d = DecodeClientDeliver(kSection, pdu, Rules());
  EXPECT_NE(d.status, kel::smpp::DecodeStatus::kOk);
}

}  // namespace
