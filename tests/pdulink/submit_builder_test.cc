// The PDU of an outbound message, built without a link: which form, which
// fields, which TLVs, for the settings a connection may have.
#include "pdulink/submit_builder.h"

#include <gtest/gtest.h>

#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "pdulink/address.h"
#include "pdulink/codec.h"
#include "tests/pdulink/session_fixture.h"

namespace {

using kel::smpp::BuildSubmit;
using kel::smpp::BuiltSubmit;
using kel::smpp::Field;
using kel::smpp::OutboundMessage;
using kel::smpp::PduForm;
using kel::smpp::SubmitExtras;
using kel::smpp::SubmitSettings;
namespace cmd = kel::smpp::cmd;
namespace tag = kel::smpp::tag;
using kel::testing::Received;

// Starts each test from default settings with all four TON and NPI values set to kUnsetTonNpi, so
// tests such as SourceAddressRule see the values the builder picks from the address itself, for
// example TON 5 and NPI 0 for "KelSMS".
SubmitSettings Defaults() {
  SubmitSettings s;
  s.source_ton = s.source_npi = s.dest_ton = s.dest_npi = kel::smpp::kUnsetTonNpi;
  return s;
}

// A message with its own storage for the body.
struct Message {
  // Fills in a fixed sender and recipient; the recipient's leading '+' is expected to disappear,
  // giving destination_addr "4479000002" with TON 1 and NPI 1 in SourceAddressRule.
  explicit Message(std::string body, std::string udh = "", int dcs = 0, bool binary = false)
      : data(std::move(body)), udh_hex(std::move(udh)) {
    m.sender = "+447700900123";
    m.recipient = "+4479000002";
    // With binary set, the body is hex text, so "DEADBEEF" reaches the PDU as four octets in the
    // WAP test, while a text body such as "hi" is taken as UTF-8; the header is hex as well, for
    // example "0500030A0201" for six octets.
    m.content = kel::ContentView(binary, 0, static_cast<uint8_t>(dcs), udh_hex, data);
  }
  std::string data;
  std::string udh_hex;
  OutboundMessage m;
};

// Builds and decodes; the decoded views stay valid with the result.
struct Result {
  // Kept beside the decoded PDU so tests can check the form, notes, local_user and rewritten_data
  // that the builder reports.
  BuiltSubmit built;
  // Decoded from built.bytes, so both members describe the same encoding.
  std::unique_ptr<Received> pdu;
  // Lets a test write r->Int(...) or (*r).Text(...) on the decoded PDU directly, as if Result were
  // the PDU.
  const kel::smpp::Pdu& operator*() const { return pdu->pdu; }
  const kel::smpp::Pdu* operator->() const { return &pdu->pdu; }
};

// Always uses sequence number 7; when BuildSubmit fails, the failure and its error text are
// recorded, and whatever is in built.bytes is still decoded so the test goes on.
Result Build(const OutboundMessage& m, const SubmitSettings& s, const SubmitExtras& extras = {}) {
  Result r;
  std::string error;
  // EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions that
  // return void.
  EXPECT_TRUE(BuildSubmit(m, s, extras, 7, &r.built, &error)) << error;
  r.pdu = std::make_unique<Received>(r.built.bytes);
  return r;
}

std::string TlvValue(const Result& r, uint16_t t) {
  const kel::smpp::Tlv* tlv = r->FindTlv(t);
  return tlv ? std::string(tlv->value) : std::string("<none>");
}

// Produces the hex of the text, converted to the GSM alphabet and packed as septets, with the fill
// phase taken from the length of the header that will precede it; callers pass 6 for a 12-digit
// header and 12 for a 24-digit one.
std::string Packed(std::string_view text, size_t header_octets) {
  std::string packed;
  kel::gsm::PackSeptetsHex(kel::gsm::GsmFromUtf8(text), kel::gsm::FillPhase(header_octets),
                           &packed);
  return packed;
}

// Each int becomes one char; values above 127 wrap to negative chars but keep their octet value,
// so 0xE9 compares equal to "\xE9".
std::string Octets(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// ---------------------------------------------------------------- text --

struct TextCase {
  bool gsm_pack;
  size_t characters;
  size_t short_octets;    // sm_length
  size_t payload_octets;  // 0: no message_payload
};

class TextPlacement : public ::testing::TestWithParam<TextCase> {};

// Each case sends a body of 'a' characters and checks that text fits into short_message up to the
// limit, and otherwise moves whole into message_payload and leaves short_message empty.
TEST_P(TextPlacement, ShortMessageUpToTheLimitThenMessagePayload) {
  const TextCase& c = GetParam();
  SubmitSettings s = Defaults();
  s.gsm_pack = c.gsm_pack;
  Message msg(std::string(c.characters, 'a'));
  Result r = Build(msg.m, s);
  EXPECT_EQ(r.built.form, PduForm::kText);
  EXPECT_EQ(r->command_id, cmd::kSubmitSm);
  EXPECT_EQ(r->Text(Field::kShortMessage).size(), c.short_octets);
  const kel::smpp::Tlv* payload = r->FindTlv(tag::kMessagePayload);
  EXPECT_EQ(payload ? payload->value.size() : 0, c.payload_octets);
  EXPECT_EQ(r->Int(Field::kEsmClass), 0u);
}

// Unpacked, 160 characters are 160 octets, and 161 move to the payload; packed, 160 septets take
// 160*7/8 = 140 octets, and 161 take 1127 bits, rounded up to 141 octets.
INSTANTIATE_TEST_SUITE_P(Limits, TextPlacement,
                         ::testing::Values(TextCase{false, 160, 160, 0},
                                           TextCase{false, 161, 0, 161},
                                           TextCase{true, 160, 140, 0},
                                           TextCase{true, 161, 0, 141}));

TEST(SubmitBuilder, TextCharsetsRemapAndTruncation) {
  SubmitSettings s = Defaults();
  Message euro("a\xE2\x82\xAC@b");  // euro sign: escape pair; "@" is GSM 0x00
  // With the default charset the body goes out in the GSM alphabet, one octet per character,
  // except the euro sign, which takes two.
  EXPECT_EQ(Build(euro.m, s)->Text(Field::kShortMessage), Octets({'a', 0x1B, 0x65, 0x00, 'b'}));
  // null_remap replaces the 0x00 that "@" became with 0x80 and leaves the other octets, including
  // the 0x1B escape, alone.
  s.null_remap = 0x80;
  EXPECT_EQ(Build(euro.m, s)->Text(Field::kShortMessage), Octets({'a', 0x1B, 0x65, 0x80, 'b'}));
  s.null_remap.reset();
  // truncate_text counts octets of the coded body: 'a' plus the two-octet euro pair fill the
  // three, so "@" and "b" are dropped.
  s.truncate_text = 3;
  EXPECT_EQ(Build(euro.m, s)->Text(Field::kShortMessage), Octets({'a', 0x1B, 0x65}));
  // Back to 0 so the charset cases below are not cut.
  s.truncate_text = 0;

  Message accented("caf\xC3\xA9");  // "café"
  // ISO-8859-1 sets data_coding 3 and carries é as the single octet 0xE9.
  s.charset = kel::smpp::SmscCharset::kIso88591;
  Result iso = Build(accented.m, s);
  EXPECT_EQ(iso->Int(Field::kDataCoding), 3u);
  EXPECT_EQ(iso->Text(Field::kShortMessage), "caf\xE9");
  s.charset_default = true;  // keeps data_coding 0, the body is still Windows-1252
  Result kept = Build(accented.m, s);
  EXPECT_EQ(kept->Int(Field::kDataCoding), 0u);
  EXPECT_EQ(kept->Text(Field::kShortMessage), "caf\xE9");
  s.charset_default = false;
  s.charset = kel::smpp::SmscCharset::kIa5;
  // With IA5 data_coding becomes 1, and the body is still written in the GSM alphabet.
  Result ia5 = Build(accented.m, s);
  EXPECT_EQ(ia5->Int(Field::kDataCoding), 1u);
  EXPECT_EQ(ia5->Text(Field::kShortMessage), Octets({'c', 'a', 'f', 0x05}));  // GSM é
}

// ------------------------------------------------------ header forms --

TEST(SubmitBuilder, ConcatenatedSegmentWithUseTlvGoesAsSarTlvs) {
  SubmitSettings s = Defaults();
  // With use_tlv, a concatenation header is not sent in the body but is split into
  // sar_msg_ref_num, sar_total_segments and sar_segment_seqnum.
  s.use_tlv = true;
  // A binary body of packed septets after a six-octet header; the expectations below read its
  // reference as 0x0A, its total as 2 and its sequence as 1.
  Message msg(Packed("hello world", 6), "0500030A0201", 0, true);
  Result r = Build(msg.m, s);
  EXPECT_EQ(r.built.form, PduForm::kTlv);
  EXPECT_EQ(r->command_id, cmd::kSubmitSm);
  EXPECT_EQ(r->Text(Field::kShortMessage), "");
  EXPECT_EQ(r->Int(Field::kEsmClass), 0u);  // no header in the body
  EXPECT_EQ(TlvValue(r, tag::kSarMsgRefNum), Octets({0x00, 0x0A}));
  EXPECT_EQ(TlvValue(r, tag::kSarTotalSegments), Octets({2}));
  EXPECT_EQ(TlvValue(r, tag::kSarSegmentSeqnum), Octets({1}));
  // The packed septets are unpacked, so message_payload holds one GSM octet per character and
  // short_message stays empty.
  EXPECT_EQ(TlvValue(r, tag::kMessagePayload), kel::gsm::GsmFromUtf8("hello world"));
  EXPECT_EQ(TlvValue(r, tag::kSourcePort), "<none>");
}

TEST(SubmitBuilder, TlvFormKeepsOtherElementsInFrontOfTheBody) {
  SubmitSettings s = Defaults();
  s.use_tlv = true;
  s.charset = kel::smpp::SmscCharset::kIso88591;
  // Concatenation (16-bit reference) plus a text-formatting element.
  Message msg(Packed("caf\xC3\xA9", 12), "0B0804010203010A03000410", 0, true);
  Result r = Build(msg.m, s);
  EXPECT_EQ(TlvValue(r, tag::kSarMsgRefNum), Octets({0x01, 0x02}));
  EXPECT_EQ(TlvValue(r, tag::kMessagePayload), Octets({5, 0x0A, 3, 0, 4, 0x10}) + "caf\xE9");
  // esm_class is 0x40 because the body still starts with a header, unlike the SAR-only case above,
  // where it was 0.
  EXPECT_EQ(r->Int(Field::kEsmClass), 0x40u);
}

TEST(SubmitBuilder, WapPushGoesAsDataSmWithPortTlvs) {
  SubmitSettings s = Defaults();
  // A binary body with data coding 4 behind a header whose ports the expectations below read as
  // destination 2948 and source 9200.
  Message msg("DEADBEEF", "0605040B8423F0", 4, true);
  // "ServiceType=wap" in the message's extra parameters selects data_sm, and the expectations show
  // the value written in upper case.
  msg.m.extra_parms = "ServiceType=wap";
  Result r = Build(msg.m, s);
  EXPECT_EQ(r.built.form, PduForm::kWapDatagram);
  EXPECT_EQ(r->command_id, cmd::kDataSm);
  EXPECT_EQ(r->Text(Field::kServiceType), "WAP");
  // esm_class is 0 and the header is gone from the body; the ports travel only in source_port and
  // destination_port.
  EXPECT_EQ(r->Int(Field::kEsmClass), 0u);
  EXPECT_EQ(r->Int(Field::kDataCoding), 4u);
  EXPECT_EQ(TlvValue(r, tag::kSourcePort), Octets({0x23, 0xF0}));       // 9200
  EXPECT_EQ(TlvValue(r, tag::kDestinationPort), Octets({0x0B, 0x84}));  // 2948
  EXPECT_EQ(TlvValue(r, tag::kMessagePayload), Octets({0xDE, 0xAD, 0xBE, 0xEF}));
  // Without WAP in ServiceType and WDPAdaptation off, the header is sent.
  msg.m.extra_parms = "";
  Result plain = Build(msg.m, s);
  // Without the datagram route the header stays in short_message in front of the data, and
  // esm_class is 0x40.
  EXPECT_EQ(plain.built.form, PduForm::kBinary);
  EXPECT_EQ(plain->Int(Field::kEsmClass), 0x40u);
  EXPECT_EQ(plain->Text(Field::kShortMessage),
            Octets({0x06, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0xDE, 0xAD, 0xBE, 0xEF}));
  // wdp_adaptation alone brings back the datagram form while extra_parms is still empty.
  s.wdp_adaptation = true;
  EXPECT_EQ(Build(msg.m, s).built.form, PduForm::kWapDatagram);
}

TEST(SubmitBuilder, HeaderWithAWrongLengthIsSentAsGivenWithoutScanning) {
  SubmitSettings s = Defaults();
  s.use_tlv = true;
  Message msg("4142", "0600030A0201", 4, true);  // UDHL 6, but only 5 octets follow
  // Even with use_tlv the header goes out verbatim in short_message ahead of "AB" (hex 4142), and
  // no SAR TLV is made.
  Result r = Build(msg.m, s);
  EXPECT_EQ(r.built.form, PduForm::kBinary);
  EXPECT_EQ(r->Text(Field::kShortMessage), Octets({6, 0, 3, 0x0A, 2, 1, 'A', 'B'}));
  EXPECT_EQ(TlvValue(r, tag::kSarMsgRefNum), "<none>");
}

TEST(SubmitBuilder, PackedSegmentIsUnpackedWithLongSmsAlt) {
  SubmitSettings s = Defaults();
  Message msg(Packed("hello", 6), "0500030A0201", 0, true);
  // Without long_sms_alt the header and the packed octets pass through unchanged in binary form.
  Result as_given = Build(msg.m, s);
  EXPECT_EQ(as_given.built.form, PduForm::kBinary);
  std::string packed_octets;
  // Decodes the hex body to the raw packed octets that the as-given PDU must carry byte for byte.
  kel::gsm::AppendHexDecoded(msg.data, &packed_octets);
  EXPECT_EQ(as_given->Text(Field::kShortMessage), Octets({5, 0, 3, 0x0A, 2, 1}) + packed_octets);
  s.long_sms_alt = true;
  // With long_sms_alt the septets are unpacked behind the same header, so "hello" appears as five
  // plain octets, and the septets form is reported.
  Result unpacked = Build(msg.m, s);
  EXPECT_EQ(unpacked.built.form, PduForm::kSeptets);
  EXPECT_EQ(unpacked->Text(Field::kShortMessage), Octets({5, 0, 3, 0x0A, 2, 1}) + "hello");
  EXPECT_EQ(unpacked->Int(Field::kEsmClass), 0x40u);
  // Class-carrying coding with GSMPackLongSMSWithMessageClass stays packed.
  msg.m.content.dcs = 16;
  s.gsm_pack_long_sms_with_class = true;
  EXPECT_EQ(Build(msg.m, s).built.form, PduForm::kBinary);
}

TEST(SubmitBuilder, AmbiguousPackedLengthEndsInASpace) {
  SubmitSettings s = Defaults();
  // 26 hex 'A's plus "00" make 14 octets; 14 is a multiple of 7, so the octets hold exactly 16
  // septets, and the final 0x00 leaves a last septet of zero.
  Message msg(std::string(26, 'A') + "00", "", 0, true);  // 14 octets, last 0x00
  Result r = Build(msg.m, s);
  // The builder replaces that final octet with 0x40, whose upper seven bits make the last septet
  // 0x20, a space in the GSM alphabet.
  EXPECT_EQ(r->Text(Field::kShortMessage).back(), '\x40');
  // rewritten_data carries the same change in hex, so the last two of the 28 digits become "40",
  // and one note records it.
  ASSERT_TRUE(r.built.rewritten_data);  // the caller's body changes too
  EXPECT_EQ(r.built.rewritten_data->substr(26), "40");
  ASSERT_EQ(r.built.notes.size(), 1u);
  EXPECT_EQ(r.built.notes[0], "Ambiguous message length, appending space character to message");
  // 13 octets are not a multiple of 7, so the last octet 0x01 is kept.
  Message odd(std::string(24, 'A') + "01", "", 0, true);  // 13 octets: not ambiguous
  EXPECT_EQ(Build(odd.m, s)->Text(Field::kShortMessage).back(), '\x01');
  // Data coding 4 is not treated as packed 7-bit, so the trailing 0x00 is left alone.
  Message binary(std::string(26, 'A') + "00", "", 4, true);  // not 7-bit: untouched
  EXPECT_EQ(Build(binary.m, s)->Text(Field::kShortMessage).back(), '\x00');
}

// ------------------------------------------------------------- fields --

struct AddressCase {
  const char* sender;
  const char* written;
  uint32_t ton;
  uint32_t npi;
};

class SourceAddressRule : public ::testing::TestWithParam<AddressCase> {};

// The destination "+4479000002" is the same in every case; it loses its '+' and gets TON 1 and NPI
// 1 whatever the sender is.
TEST_P(SourceAddressRule, TonAndNpiFollowTheAddress) {
  Message msg("hi");
  msg.m.sender = GetParam().sender;
  Result r = Build(msg.m, Defaults());
  EXPECT_EQ(r->Text(Field::kSourceAddr), GetParam().written);
  EXPECT_EQ(r->Int(Field::kSourceAddrTon), GetParam().ton);
  EXPECT_EQ(r->Int(Field::kSourceAddrNpi), GetParam().npi);
  EXPECT_EQ(r->Text(Field::kDestinationAddr), "4479000002");
  EXPECT_EQ(r->Int(Field::kDestAddrTon), 1u);
  EXPECT_EQ(r->Int(Field::kDestAddrNpi), 1u);
}

// A '+' number is written without the '+' and gets TON 1 and NPI 1; the letters of "KelSMS" give 5
// and 0; five digits give 3 and 0; six digits give 0 and 1.
INSTANTIATE_TEST_SUITE_P(Senders, SourceAddressRule,
                         ::testing::Values(AddressCase{"+447700900123", "447700900123", 1, 1},
                                           AddressCase{"KelSMS", "KelSMS", 5, 0},
                                           AddressCase{"12345", "12345", 3, 0},
                                           AddressCase{"123456", "123456", 0, 1}));

struct ReceiptCase {
  SMPPMessageFlags flags;
  // disable sets disable_delivery_receipt, force sets delivery_receipt_flag to 1, and the last two
  // set default_del_receipt and default_non_del_receipt.
  bool disable, force, default_del, default_non_del;
  uint32_t expected;
};

class RegisteredDeliveryRule : public ::testing::TestWithParam<ReceiptCase> {};

TEST_P(RegisteredDeliveryRule, FollowsFlagsThenSettings) {
  const ReceiptCase& c = GetParam();
  SubmitSettings s = Defaults();
  s.disable_delivery_receipt = c.disable;
  s.delivery_receipt_flag = c.force ? 1 : 0;
  s.default_del_receipt = c.default_del;
  s.default_non_del_receipt = c.default_non_del;
  Message msg("hi");
  msg.m.flags = c.flags;
  EXPECT_EQ(Build(msg.m, s)->Int(Field::kRegisteredDelivery), c.expected);
}

// In order, the cases give these results: no flag gives 0; a requested receipt gives 1; a receipt
// on failure gives 2, or 1 when force is set; with no flag, both defaults give 1 and the
// non-delivery default alone gives 2; disable gives 0 even with a request, force and a default.
INSTANTIATE_TEST_SUITE_P(
    Rules, RegisteredDeliveryRule,
    ::testing::Values(ReceiptCase{0, false, false, false, false, 0},
                      ReceiptCase{FlagReceiptRequested, false, false, false, false, 1},
                      ReceiptCase{FlagReceiptOnFailure, false, false, false, false, 2},
                      ReceiptCase{FlagReceiptOnFailure, false, true, false, false, 1},
                      ReceiptCase{0, false, false, true, true, 1},
                      ReceiptCase{0, false, false, false, true, 2},
                      ReceiptCase{FlagReceiptRequested, true, true, true, false, 0}));

TEST(SubmitBuilder, ValidityFromTheMessageOrTheConnection) {
  // A count with one of the units seen here (d, H, m) becomes a relative time in the 16-character
  // "R" form, with the number placed in the day, hour or minute digits; a leading space is
  // skipped.
  EXPECT_EQ(kel::smpp::RelativeValidity("2d"), "000002000000000R");
  EXPECT_EQ(kel::smpp::RelativeValidity(" 3H"), "000000030000000R");
  EXPECT_EQ(kel::smpp::RelativeValidity("45m"), "000000004500000R");
  // Each of these gives no value: no unit, a zero count, no number, an unknown unit, an empty
  // string and a negative count.
  for (const char* none : {"12", "0d", "d", "5x", "", "-2d"})
    EXPECT_FALSE(kel::smpp::RelativeValidity(none)) << none;
  SubmitSettings s = Defaults();
  s.validity_period = "000001000000000R";
  Message msg("hi");
  // "Validity=12" has no unit, so the connection's validity_period is sent unchanged.
  msg.m.extra_parms = "Validity=12";
  EXPECT_EQ(Build(msg.m, s)->Text(Field::kValidityPeriod), "000001000000000R");
  // Parameters are separated by "; ", and LocalUser comes back in built.local_user.
  msg.m.extra_parms = "LocalUser=bob; Validity=2d";
  Result r = Build(msg.m, s);
  EXPECT_EQ(r->Text(Field::kValidityPeriod), "000002000000000R");
  EXPECT_EQ(r.built.local_user, "bob");
}

TEST(SubmitBuilder, DataCodingSentFollowsTheConnection) {
  SubmitSettings s = Defaults();
  Message cls("hi", "", 16);
  // A text message with coding 16 goes out with data_coding 0xF0.
  EXPECT_EQ(Build(cls.m, s)->Int(Field::kDataCoding), 0xF0u);
  Message ucs2("00480069", "", 24, true);
  // A binary body with coding 24 goes out as 0x08.
  EXPECT_EQ(Build(ucs2.m, s)->Int(Field::kDataCoding), 0x08u);
  Message binary("0102", "", 4, true);
  // binary_dcs replaces the data_coding of a binary message, here with 0xF6.
  s.binary_dcs = 0xF6;
  EXPECT_EQ(Build(binary.m, s)->Int(Field::kDataCoding), 0xF6u);
  Message wap("0102", "0605040B8423F0", 0xF5, true);
  // With wdp_adaptation the port-header message becomes data_sm; binary_dcs is reset so its 0xF6
  // does not decide the result.
  s.wdp_adaptation = true;
  s.binary_dcs.reset();
  EXPECT_EQ(Build(wap.m, s)->Int(Field::kDataCoding), 4u);  // data_sm: 0xF5 as 4
}

TEST(SubmitBuilder, ServiceTypePrecedence) {
  SubmitSettings s = Defaults();
  // Three sources of service_type compete: the EMS setting, the message's ServiceType parameter
  // and the connection's service_type.
  s.ems_service_type = "EMS";
  s.service_type = "CMT";
  Message ems("41", "050A03000410", 4, true);
  ems.m.extra_parms = "ServiceType=ABC";
  // A message with a header takes ems_service_type over both of the others.
  EXPECT_EQ(Build(ems.m, s)->Text(Field::kServiceType), "EMS");
  Message plain("hi");
  plain.m.extra_parms = "ServiceType=ABC";
  // Without a header, the message's own parameter beats the connection's value, which is used only
  // when the message names none.
  EXPECT_EQ(Build(plain.m, s)->Text(Field::kServiceType), "ABC");
  plain.m.extra_parms = "";
  EXPECT_EQ(Build(plain.m, s)->Text(Field::kServiceType), "CMT");
}

TEST(SubmitBuilder, ReceiptCarriesStateAndReceiptedId) {
  SubmitSettings s = Defaults();
  Message msg("id:ABC stat:DELIVRD");
  // A delivered receipt with a reply path gives esm_class 0x84 and message_state 2.
  msg.m.flags = FlagIsReceipt | FlagReceiptDelivered | FlagReplyPath;
  msg.m.receipted_id = "ABC";
  Result r = Build(msg.m, s);
  EXPECT_EQ(r->Int(Field::kEsmClass), 0x84u);
  EXPECT_EQ(TlvValue(r, tag::kMessageState), Octets({2}));
  // receipted_message_id is written as a C string, so its value includes the terminating NUL, four
  // octets for "ABC".
  EXPECT_EQ(TlvValue(r, tag::kReceiptedMessageId), std::string("ABC", 4));
  msg.m.flags = FlagIsReceipt | FlagReceiptFailed;
  // A failed receipt gives message_state 5, and ignore_receipted_message_id leaves
  // receipted_message_id out.
  s.ignore_receipted_message_id = true;
  Result failed = Build(msg.m, s);
  EXPECT_EQ(TlvValue(failed, tag::kMessageState), Octets({5}));
  EXPECT_EQ(TlvValue(failed, tag::kReceiptedMessageId), "<none>");
  msg.m.flags = FlagIsReceipt | FlagReceiptEnroute;
  // An en-route receipt gives message_state 1.
  EXPECT_EQ(TlvValue(Build(msg.m, s), tag::kMessageState), Octets({1}));
}

TEST(SubmitBuilder, TailOfOptionsReferenceAndCallbackNumber) {
  SubmitSettings s = Defaults();
  s.insert_sender_as_callback_num = true;
  SubmitExtras extras;
  // The usable options keep their given order in the PDU, and tag 0x0003 is left out of the TLVs.
  extras.options = {{0x1501, Octets({0x01, 0x2C})}, {0x0003, "x"}, {0x1502, "abc"}};
  extras.user_message_reference = 7;
  Message msg("hi");
  msg.m.flags = FlagIsReceipt;
  Result r = Build(msg.m, s, extras);
  std::vector<uint16_t> order;
  for (const kel::smpp::Tlv& t : r->tlvs) order.push_back(t.tag);
  // In the expected order, the receipt's message_state comes first, then the remaining options,
  // then user_message_reference, and callback_num comes last.
  EXPECT_EQ(order, (std::vector<uint16_t>{tag::kMessageState, 0x1501, 0x1502,
                                          tag::kUserMessageReference, tag::kCallbackNum}));
  // The reference 7 is written in two octets.
  EXPECT_EQ(TlvValue(r, tag::kUserMessageReference), Octets({0, 7}));
  // callback_num holds three leading octets and then the sender without its '+'.
  EXPECT_EQ(TlvValue(r, tag::kCallbackNum), Octets({1, 1, 1}) + "447700900123");
  ASSERT_EQ(r.built.notes.size(), 1u);  // the unusable tag 0003 is reported
}

TEST(SubmitBuilder, BodyTooLongForAnyTlvIsRefused) {
  // 140000 hex digits decode to 70000 octets, more than a 16-bit TLV length can hold (65535), so
  // BuildSubmit returns false with an error.
  Message msg(std::string(2 * 70000, 'A'), "", 4, true);
  BuiltSubmit built;
  std::string error;
  EXPECT_FALSE(BuildSubmit(msg.m, Defaults(), {}, 1, &built, &error));
  EXPECT_NE(error, "");
}

}  // namespace
