/*
 * Tests the SMPP codec and the stream framer. Each sample PDU is encoded, decoded and re-encoded
 * to identical bytes. Byte-exact encodings are checked against hand-written hex. Damaged input
 * must give the matching DecodeStatus without reading outside the buffer, and partly decoded
 * fields must survive. PduFramer is fed byte by byte and in larger pieces; it must split PDUs at
 * their length, refuse bad lengths, and pass over PDUs longer than kMaxPduLength by handing over
 * only their header. Further tests cover the encoder's refusals and the text dump.
 */
#include "pdulink/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "pdulink/builders.h"
#include "pdulink/framer.h"
#include "pdulink/pdu_dump.h"
#include "platform/text.h"
#include "tests/pdulink/pdu_samples.h"

namespace kel::smpp {
namespace {

std::string Hex(std::string_view bytes) { return kel::HexEncode(bytes); }

// Spaces only group the hex for reading and are dropped. value() assumes the hex decodes.
std::string Bytes(std::string_view hex) {
  std::string compact;
  for (char c : hex)
    if (c != ' ') compact.push_back(c);
  return kel::HexDecode(compact).value();
}

std::string LengthOctets(uint32_t length) {
  std::string out(4, '\0');
  // The most significant octet comes first. For example, 0x00000123 gives 00 00 01 23.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (24 - 8 * i));
  return out;
}

std::string MustEncode(const Pdu& pdu) {
  std::string out;
  // A failed encode is recorded as a test failure but still returns whatever out holds, so the
  // caller keeps going.
  EXPECT_EQ(Encode(pdu, &out), EncodeError::kNone) << DescribePdu(pdu);
  return out;
}

// Compares only the fields the PDU's spec lists, then the TLVs. Each TLV is re-encoded and
// compared as bytes, so the tag, length and value are all checked together.
void ExpectSameFields(const Pdu& a, const Pdu& b, const std::string& label) {
  EXPECT_EQ(a.command_id, b.command_id) << label;
  EXPECT_EQ(a.command_status, b.command_status) << label;
  EXPECT_EQ(a.sequence_number, b.sequence_number) << label;
  const PduSpec* spec = FindPduSpec(a.command_id);
  ASSERT_NE(spec, nullptr) << label;
  for (Field f : spec->fields) {
    EXPECT_EQ(a.Int(f), b.Int(f)) << label << " " << SpecOf(f).name;
    EXPECT_EQ(a.Text(f), b.Text(f)) << label << " " << SpecOf(f).name;
  }
  if (!spec->has_tlvs) return;
  ASSERT_EQ(a.tlvs.size(), b.tlvs.size()) << label;
  std::string one, two;
  for (size_t i = 0; i < a.tlvs.size(); ++i) {
    one.clear();
    two.clear();
    ASSERT_TRUE(AppendTlv(a.tlvs[i], &one));
    ASSERT_TRUE(AppendTlv(b.tlvs[i], &two));
    EXPECT_EQ(Hex(one), Hex(two)) << label << " TLV " << i;
  }
}

// First checks that every entry of kPduTable has at least one sample. Then each sample must decode
// and re-encode to the exact bytes it came from.
TEST(CodecTest, EveryPduKindRoundTrips) {
  std::vector<testing::Sample> samples = testing::AllSamples();
  for (const PduSpec& spec : kPduTable) {
    bool covered = false;
    for (const auto& s : samples) covered |= s.pdu.command_id == spec.command_id;
    EXPECT_TRUE(covered) << spec.name << " has no sample";
  }
  for (const auto& s : samples) {
    std::string bytes = MustEncode(s.pdu);
    Pdu decoded;
    ASSERT_EQ(Decode(bytes, &decoded), DecodeStatus::kOk) << s.label;
    ExpectSameFields(s.pdu, decoded, s.label);
    EXPECT_EQ(Hex(MustEncode(decoded)), Hex(bytes)) << s.label;
  }
}

// Every single-octet feed must be consumed whole. A completed PDU is copied out at once, before
// the next feed can replace framer.pdu().
TEST(CodecTest, FramerDeliversEachPduFedOneByteAtATime) {
  std::string stream;
  std::vector<std::string> expected;
  for (const auto& s : testing::AllSamples()) {
    expected.push_back(MustEncode(s.pdu));
    stream += expected.back();
  }
  PduFramer framer;
  std::vector<std::string> got;
  for (char c : stream) {
    size_t consumed = 0;
    FrameOutcome outcome = framer.Feed(std::string_view(&c, 1), &consumed);
    ASSERT_EQ(consumed, 1u);
    ASSERT_NE(outcome, FrameOutcome::kError);
    if (outcome == FrameOutcome::kComplete) got.emplace_back(framer.pdu());
  }
  EXPECT_EQ(got, expected);
}

// After the first PDU the framer stops even though more bytes follow, and it then needs 4 octets
// for the next length. Feeding 6 octets of b gives its 4-octet length plus 2 more, so b.size() - 6
// remain.
TEST(CodecTest, FramerStopsAtTheEndOfEachPdu) {
  std::string a = MustEncode(HeaderOnly(cmd::kEnquireLink, 0, 1));
  std::string b = MustEncode(MessageIdResponse(cmd::kSubmitSm, 0, 2, "X1"));
  std::string stream = a + b;
  PduFramer framer;
  size_t consumed = 0;
  ASSERT_EQ(framer.Feed(stream, &consumed), FrameOutcome::kComplete);
  EXPECT_EQ(consumed, a.size());
  EXPECT_EQ(framer.pdu(), a);
  EXPECT_EQ(framer.needed(), 4u);
  ASSERT_EQ(framer.Feed(std::string_view(stream).substr(consumed, 6), &consumed),
            FrameOutcome::kNeedMore);
  EXPECT_EQ(framer.needed(), b.size() - 6);
  ASSERT_EQ(framer.Feed(std::string_view(stream).substr(a.size() + 6), &consumed),
            FrameOutcome::kComplete);
  EXPECT_EQ(framer.pdu(), b);
}

// The bytes below are written out from the SMPP 3.4 layouts, not produced by
// the encoder.
// clang-format off
TEST(CodecTest, ExactBytesOfABind) {
  BindArgs args;
  args.command_id = cmd::kBindTransceiver;
  args.system_id = "kel";
  args.password = "secret";
  args.interface_version = 0x34;
  EXPECT_EQ(Hex(MustEncode(BindRequest(args))),
            "00000020" "00000009" "00000000" "00000001"
            "6B656C00" "73656372657400" "00" "34" "00" "00" "00");
}
// clang-format on

// clang-format off
TEST(CodecTest, ExactBytesOfASubmitWithTlvs) {
  Pdu pdu(cmd::kSubmitSm, 0, 2);
  pdu.SetInt(Field::kSourceAddrTon, 1)
      .SetInt(Field::kSourceAddrNpi, 1)
      .SetText(Field::kSourceAddr, "4477")
      .SetInt(Field::kDestAddrTon, 0)
      .SetInt(Field::kDestAddrNpi, 1)
      .SetText(Field::kDestinationAddr, "123")
      .SetInt(Field::kRegisteredDelivery, 1)
      .SetText(Field::kShortMessage, "Hi")
      .AddTlv(Tlv::Integer(tag::kSarMsgRefNum, 42, 2))
      .AddTlv(Tlv::Integer(tag::kSarTotalSegments, 2, 1))
      .AddTlv(Tlv::Integer(tag::kSarSegmentSeqnum, 1, 1));
  EXPECT_EQ(Hex(MustEncode(pdu)),
            "0000003A" "00000004" "00000000" "00000002"
            "00"                  // service_type
            "01" "01" "3434373700"  // source
            "00" "01" "31323300"  // destination
            "00" "00" "00"        // esm_class, protocol_id, priority_flag
            "00" "00"             // schedule_delivery_time, validity_period
            "01" "00" "00" "00"   // registered_delivery, replace, data_coding, default_msg_id
            "02" "4869"           // sm_length, short_message
            "020C" "0002" "002A"  // sar_msg_ref_num
            "020E" "0001" "02"    // sar_total_segments
            "020F" "0001" "01");  // sar_segment_seqnum
}
// clang-format on

// clang-format off
TEST(CodecTest, ExactBytesOfAReceiptDeliverSm) {
  Pdu pdu(cmd::kDeliverSm, 0, 9);
  pdu.SetText(Field::kSourceAddr, "1")
      .SetText(Field::kDestinationAddr, "2")
      .SetInt(Field::kEsmClass, 0x04)
      .AddTlv(Tlv::Integer(tag::kMessageState, 2, 1))
      .AddTlv(Tlv::CString(tag::kReceiptedMessageId, "AB"));
  EXPECT_EQ(Hex(MustEncode(pdu)),
            "0000002F" "00000005" "00000000" "00000009"
            "00" "00" "00" "3100" "00" "00" "3200"
            "04" "00" "00" "00" "00" "00" "00" "00" "00"
            "00"                       // sm_length 0, no short_message
            "0427" "0001" "02"         // message_state DELIVERED
            "001E" "0003" "414200");  // receipted_message_id "AB"
}
// clang-format on

// clang-format off
TEST(CodecTest, ExactBytesOfHeaderOnlyAndServerAnswers) {
  EXPECT_EQ(Hex(MustEncode(HeaderOnly(cmd::kGenericNack, 3, 7))),
            "00000010" "80000000" "00000003" "00000007");
  std::string accept34 = MustEncode(BindAccept(cmd::kBindTransceiver, 5, true));
  EXPECT_EQ(Hex(accept34),
            "0000001C" "80000009" "00000000" "00000005" "4B656C534D5300" "0210" "0001" "34");
  // The accept built with true carries one 5-octet TLV (2 tag, 2 length and 1 value octets),
  // giving 28 octets. Without that TLV it is 23.
  EXPECT_EQ(MustEncode(BindAccept(cmd::kBindReceiver, 5, false)).size(), 23u);
  EXPECT_EQ(Hex(MustEncode(BindReject(cmd::kBindTransmitter, 5))),
            "00000010" "80000002" "0000000D" "00000005");
  EXPECT_EQ(Hex(MustEncode(MessageIdResponse(cmd::kDataSm, 0, 4, ""))),
            "00000011" "80000103" "00000000" "00000004" "00");
}
// clang-format on

TEST(CodecTest, ResponseWithoutBodyDecodesAsEmptyFields) {
  Pdu pdu;
  // A command length of 0x10 (16) is the header alone, so the response has no message_id at all
  // and decodes as no_body.
  const std::string bytes = Bytes("00000010 80000004 00000058 00000003");
  ASSERT_EQ(Decode(bytes, &pdu), DecodeStatus::kOk);
  EXPECT_EQ(pdu.command_status, 0x58u);
  EXPECT_TRUE(pdu.no_body);
  EXPECT_EQ(pdu.Text(Field::kMessageId), "");
}

// clang-format off
TEST(CodecTest, StrayOctetBeforeTlvsIsSkipped) {
  // deliver_sm whose peer counted a NUL after short_message outside sm_length.
  std::string body =
      "00" "00" "00" "3100" "00" "00" "3200" "00" "00" "00" "00" "00" "00" "00" "00" "00"
      "02" "4869" "00" "0427" "0001" "02";
  // The command length is left as zero here and patched below.
  std::string hex = "00000000" "00000005" "00000000" "00000001" + body;
  std::string bytes = Bytes(hex);
  // Only the lowest octet of the length is written, which is enough because this PDU is shorter
  // than 256 octets.
  bytes[3] = static_cast<char>(bytes.size());
  Pdu pdu;
  ASSERT_EQ(Decode(bytes, &pdu), DecodeStatus::kOk);
  ASSERT_EQ(pdu.tlvs.size(), 1u);
  EXPECT_EQ(pdu.tlvs[0].tag, tag::kMessageState);
  EXPECT_EQ(TlvInteger(pdu.tlvs[0]), 2u);
}
// clang-format on

struct BadInput {
  const char* label;
  const char* hex;
  DecodeStatus status;
};

// clang-format off
TEST(CodecTest, DamagedPdusAreReportedAndNeverReadPastTheEnd) {
  // Each case damages one layer: the header length, the command id, a C-string, a fixed field,
  // sm_length, or a TLV length.
  const BadInput cases[] = {
      {"length below 16", "0000000F 00000015 00000000 00000001", DecodeStatus::kBadLength},
      {"length above the largest", "00010801 00000015 00000000 00000001", DecodeStatus::kBadLength},
      {"length larger than given", "00000014 00000015 00000000 00000001", DecodeStatus::kBadLength},
      {"header cut", "00000010 000000", DecodeStatus::kBadLength},
      {"unknown command", "00000014 00000099 00000000 00000001 01020304",
       DecodeStatus::kUnknownCommand},
      {"C-string without NUL", "00000013 80000004 00000000 00000001 414243",
       DecodeStatus::kMissingNul},
      {"bind cut after password", "00000017 00000002 00000000 00000001 41420043440000",
       DecodeStatus::kTruncated},
      {"sm_length past the end",
       "00000025 00000004 00000000 00000001 00 0000 3100 0000 3200 000000 00 00 "
       "00000000 FF 4142",
       DecodeStatus::kTruncated},
      {"TLV length past the end",
       "00000023 00000103 00000000 00000001 00 0000 3100 0000 3200 00 00 00 0424 0010 414243",
       DecodeStatus::kTlvOverrun},
  };
  for (const BadInput& c : cases) {
    std::string bytes = Bytes(c.hex);
    // Copy into an exactly sized heap block so the address sanitizer sees
    // any read past the end.
    std::unique_ptr<char[]> exact(new char[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    Pdu pdu;
    // The status alone is checked here. The next test checks what was decoded before the damage.
    EXPECT_EQ(Decode(std::string_view(exact.get(), bytes.size()), &pdu), c.status) << c.label;
  }
}
// clang-format on

TEST(CodecTest, DamagedFieldsKeepWhatCameBefore) {
  // The decoded fields are views into these buffers.
  const std::string overrun =
      Bytes("00000023 00000103 00000000 00000001 00 0000 3100 0000 3200 00 00 00 0424 0010 414243");
  const std::string cut_bind = Bytes("00000017 00000002 00000000 00000001 41420043440000");
  Pdu pdu;
  // Decoding stops at the overrunning TLV but keeps its value cut at the PDU end, along with the
  // fields already read.
  ASSERT_EQ(Decode(overrun, &pdu), DecodeStatus::kTlvOverrun);
  EXPECT_EQ(pdu.Text(Field::kSourceAddr), "1");
  ASSERT_EQ(pdu.tlvs.size(), 1u);
  EXPECT_EQ(pdu.tlvs[0].value, "ABC");  // cut at the PDU end

  // The same pdu is reused. Fields the cut bind never reached read as empty or zero rather than
  // keeping the previous decode's values.
  ASSERT_EQ(Decode(cut_bind, &pdu), DecodeStatus::kTruncated);
  EXPECT_EQ(pdu.Text(Field::kSystemId), "AB");
  EXPECT_EQ(pdu.Text(Field::kPassword), "CD");
  EXPECT_EQ(pdu.Text(Field::kSystemType), "");
  EXPECT_EQ(pdu.Int(Field::kInterfaceVersion), 0u);
}

TEST(CodecTest, FramerRefusesBadLengthsBeforeTakingABody) {
  // A length below 16, one above the accepted limit, all ones and zero are each refused as soon as
  // the 4 length octets are read.
  for (const char* hex : {"0000000F", "00100001", "FFFFFFFF", "00000000"}) {
    PduFramer framer;
    std::string bytes = Bytes(std::string(hex) + "00000015 00000000 00000001");
    size_t consumed = 0;
    EXPECT_EQ(framer.Feed(bytes, &consumed), FrameOutcome::kError) << hex;
    EXPECT_EQ(consumed, 4u) << hex;
    // Once failed, the framer refuses every later feed and consumes nothing.
    EXPECT_EQ(framer.Feed(bytes, &consumed), FrameOutcome::kError) << "stays failed";
    EXPECT_EQ(consumed, 0u);
  }
  PduFramer framer;
  size_t consumed = 0;
  // 0x00100000 is 1048576 octets. It is accepted, and only the rest of its 16-octet header is
  // asked for.
  EXPECT_EQ(framer.Feed(Bytes("00100000"), &consumed), FrameOutcome::kNeedMore)
      << "1 MiB is the longest length passed over";
  EXPECT_EQ(framer.needed(), 12u) << "only the header of an oversized PDU is taken";
}

// The largest PDU is taken whole; a longer one is read past, its header
// handed over, and the PDU after it framed as usual; both in any pieces.
TEST(CodecTest, FramerTakesTheLargestPduAndPassesOverALongerOne) {
  // largest is exactly kMaxPduLength octets and is delivered whole. longer is one octet more and
  // must come out as kOversized with only its 16-octet header.
  std::string largest = LengthOctets(kMaxPduLength) + Bytes("00000005 00000000 00000007") +
                        std::string(kMaxPduLength - kHeaderLength, 'L');
  std::string longer = LengthOctets(kMaxPduLength + 1) + Bytes("00000005 00000000 00000008") +
                       std::string(kMaxPduLength + 1 - kHeaderLength, 'X');
  std::string after = MustEncode(HeaderOnly(cmd::kEnquireLink, 0, 9));
  std::string stream = largest + longer + after;
  // The stream is cut into pieces of 1, 7 and 4096 octets and also fed whole, so PDU boundaries
  // fall at the start, middle and end of pieces.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
    PduFramer framer;
    std::vector<std::pair<FrameOutcome, std::string>> got;
    for (size_t pos = 0; pos < stream.size();) {
      std::string_view chunk = std::string_view(stream).substr(pos, piece);
      // A single Feed may stop at a PDU end in the middle of a chunk, so the rest of the chunk is
      // fed again until it is used up.
      while (!chunk.empty()) {
        size_t consumed = 0;
        FrameOutcome outcome = framer.Feed(chunk, &consumed);
        ASSERT_NE(outcome, FrameOutcome::kError) << piece;
        if (outcome != FrameOutcome::kNeedMore) got.emplace_back(outcome, framer.pdu());
        chunk.remove_prefix(consumed);
      }
      pos += piece;
    }
    ASSERT_EQ(got.size(), 3u) << piece;
    EXPECT_EQ(got[0].first, FrameOutcome::kComplete);
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print the whole maximum-size PDU.
    EXPECT_TRUE(got[0].second == largest) << piece;
    EXPECT_EQ(got[1].first, FrameOutcome::kOversized);
    EXPECT_EQ(Hex(got[1].second), Hex(longer.substr(0, kHeaderLength)));
    EXPECT_EQ(got[2].first, FrameOutcome::kComplete);
    EXPECT_EQ(Hex(got[2].second), Hex(after));
  }
}

TEST(CodecTest, EncoderRefusesWhatWouldCorruptThePdu) {
  std::string out = "old";
  Pdu nul(cmd::kSubmitSm, 0, 1);
  nul.SetText(Field::kSourceAddr, std::string_view("12\0"
                                                   "34",
                                                   5));
  // Encode clears out on refusal: the "old" content is gone.
  EXPECT_EQ(Encode(nul, &out), EncodeError::kEmbeddedNul);
  EXPECT_TRUE(out.empty());

  std::string long_text(255, 'x');
  Pdu too_long(cmd::kDeliverSm, 0, 1);
  too_long.SetText(Field::kShortMessage, long_text);
  // A short_message of 255 octets is refused and 254 is accepted, so the longest accepted text is
  // 254.
  EXPECT_EQ(Encode(too_long, &out), EncodeError::kShortMessageTooLong);
  too_long.SetText(Field::kShortMessage, std::string_view(long_text).substr(0, 254));
  EXPECT_EQ(Encode(too_long, &out), EncodeError::kNone);

  std::string huge(70000, 'x');
  Pdu big_tlv(cmd::kSubmitSm, 0, 1);
  big_tlv.AddTlv(Tlv::Octets(tag::kMessagePayload, huge));
  // 70000 octets does not fit the TLV's two-octet length field, whose largest value is 65535.
  EXPECT_EQ(Encode(big_tlv, &out), EncodeError::kTlvTooLong);

  // A tag below 5 at the head of the TLV area would be read as a stray octet.
  Pdu low_tag(cmd::kDataSm, 0, 1);
  low_tag.AddTlv(Tlv::Octets(0x0004, "x"));
  EXPECT_EQ(Encode(low_tag, &out), EncodeError::kInvalidTlvTag);

  // 0x00000099 has no entry in the PDU table.
  EXPECT_EQ(Encode(Pdu(0x00000099, 0, 1), &out), EncodeError::kUnknownCommand);
}

TEST(CodecTest, DumpNamesTheFields) {
  // DescribePduBytes decodes the bytes and names each field and known TLV. Unknown TLVs appear as
  // tlv(tag)=hex.
  std::string line = DescribePduBytes(MustEncode(testing::SubmitWithTwoTlvs()));
  EXPECT_NE(line.find("submit_sm(00000004) status=0x00000000 seq=2"), std::string::npos) << line;
  EXPECT_NE(line.find("source_addr=\"447700900001\""), std::string::npos) << line;
  EXPECT_NE(line.find("user_message_reference(0204)=7"), std::string::npos) << line;
  EXPECT_NE(line.find("tlv(1501)=012C"), std::string::npos) << line;
  // Bytes that fail to decode still produce a description, with a marker for the damaged field.
  EXPECT_NE(DescribePduBytes(Bytes("00000013 80000004 00000000 00000001 414243"))
                .find("[text field without its terminating NUL]"),
            std::string::npos);
}

}  // namespace
}  // namespace kel::smpp
