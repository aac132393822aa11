// The modem's wire pieces without a modem: the SMS-SUBMIT builder, the
// decoder of received PDUs, the answer collector with its unsolicited
// indications (fed one byte at a time), and the device names.
#include <gtest/gtest.h>

#include "service/connections/modem_device.h"
#include "service/connections/modem_pdu.h"
#include "service/connections/modem_receive.h"
#include "service/connections/modem_response.h"

namespace kel::connections {
namespace {

// Each case pairs a validity text with the one-octet relative validity code RelativeValidity
// returns, or with -1 when it returns nothing. A unit letter (d, h or m) is required, so a bare
// "90", an empty text and a lone "d" give nothing. A space and an upper-case unit are accepted: "2
// D" gives the same 168 as "2d".
TEST(ModemPdu, RelativeValidity) {
  struct Case {
    const char* text;
    int expected;  // -1: none
  } cases[] = {{"2d", 168},  {"6h", 72},     {"12h", 143}, {"30m", 6}, {"24h", 167},
               {"48h", 168}, {"45d", 196},   {"90", -1},   {"", -1},   {"d", -1},
               {"2 D", 168}, {"1000m", 153}, {"5m", 1}};
  for (const Case& c : cases) {
    std::optional<uint8_t> v = RelativeValidity(c.text);
    // Folding the optional into an int lets one comparison cover both outcomes; the text is
    // printed on a mismatch.
    EXPECT_EQ(v ? *v : -1, c.expected) << c.text;
  }
}

// In the recipient form the first octet counts digits (07 for seven, 0C for twelve). It is
// followed by a type octet, 91 when the number had a leading "+" and 81 otherwise. The digits come
// next, swapped in pairs, with F filling an odd count: "1234567" becomes 21 43 65 F7.
TEST(ModemPdu, Addresses) {
  EXPECT_EQ(EncodeAddress("+1234567", false), "0791214365F7");
  EXPECT_EQ(EncodeAddress("447700900001", false), "0C81447700090010");
  // With the second argument true, the leading length counts octets instead: type 91 plus six
  // digit octets make 07. An empty service centre is the lone length octet 00.
  EXPECT_EQ(EncodeAddress("+447700000000", true), "0791447700000000");
  EXPECT_EQ(EncodeAddress("", true), "00");
}

// Each case fixes both the hex and the length BuildSubmitPdu reports, and the length leaves out
// the service-centre field. The first hex is 18 octets including its leading 00, so 17. The 8-bit
// case is 24 octets behind an uncounted 8-octet service-centre field, so 16. With exclude_smsc the
// field is absent altogether, so all 9 octets count.
TEST(ModemPdu, SubmitForms) {
  struct Case {
    const char* name;
    SubmitFields fields;
    const char* hex;
    unsigned length;
  } cases[] = {
      {"7-bit with report and validity",
       {.recipient = "+1234567",
        .message_reference = 5,
        .data = "hello",
        .status_report = true,
        .validity = "2d"},
       "0031050791214365F70000A805E8329BFD06",
       17},
      {"extension characters count two septets",
       {.recipient = "12", .message_reference = 1, .data = "[]"},
       "0001010281210000041BDEC607",
       12},
      {"UCS-2 text",
       {.recipient = "12", .message_reference = 1, .dcs = 8, .data = "\xC3\xA9"},
       "00010102812100080200E9",
       10},
      {"8-bit binary with header",
       {.smsc = "+447700000000",
        .recipient = "12",
        .message_reference = 2,
        .dcs = 4,
        .binary = true,
        .udh = "050003AA0201",
        .data = "FF00"},
       "0791447700000000"
       "41020281210004"
       "08"
       "050003AA0201FF00",
       16},
      // 6 header octets end one bit short of a septet: "hi" starts after a fill bit.
      {"7-bit text behind a header",
       {.recipient = "12", .message_reference = 4, .udh = "050003AA0201", .data = "hi"},
       "004104028121000009"
       "050003AA0201D069",
       16},
      {"excluded service centre, reply path",
       {.smsc = "+447700000000",
        .exclude_smsc = true,
        .recipient = "12",
        .message_reference = 3,
        .data = "A",
        .reply_path = true},
       "810302812100000141",
       9},
  };
  for (const Case& c : cases) {
    SubmitPdu pdu = BuildSubmitPdu(c.fields);
    EXPECT_EQ(pdu.hex, c.hex) << c.name;
    EXPECT_EQ(pdu.length, c.length) << c.name;
  }
}

TEST(ModemPdu, SevenBitBinaryLengthInSeptets) {
  // A packed 7-bit segment behind a concatenation header: 6 header octets
  // and 153 septets packed behind them make 140 octets, read as 160 septets.
  std::string data(134 * 2, 'A');
  // 268 hex digits are 134 octets; with the 6 header octets that is 140 octets, and those 1120
  // bits are read as 160 septets.
  SubmitPdu pdu =
      BuildSubmitPdu({.recipient = "12", .binary = true, .udh = "050003010201", .data = data});
  // Offset 16 is the user-data-length octet. The two hex digits of the 00 service centre come
  // first. The first octet, reference, three-octet recipient, protocol id and data coding add 14
  // more. A0 is 160, counted in septets because the coding is 7-bit.
  EXPECT_EQ(pdu.hex.substr(2 + 14, 2), "A0") << pdu.hex;
  // A header alone is padded to a whole septet.
  pdu = BuildSubmitPdu({.recipient = "12", .binary = true, .udh = "050003010201", .data = ""});
  // Even with no data the length stays in septets: a 00 padding octet follows the 6 header octets,
  // and the length octet reads 08.
  EXPECT_EQ(pdu.hex,
            "0041000281210000"
            "08"
            "05000301020100");
}

// If the reference wraps within an octet, 600 calls cross that wrap at least twice, and each
// crossing must step past 0.
TEST(ModemPdu, MessageReferenceSkipsZero) {
  for (int i = 0; i < 600; ++i) EXPECT_NE(NextMessageReference(), 0);
}

// These cases fix what DecodeReceivedPdu returns as text and what as hex. 7-bit text becomes
// UTF-8, extension characters such as the euro sign included. UCS-2 and 8-bit data stay hex with
// binary set. A user-data header comes back in its own hex field.
TEST(ModemPdu, DecodesDeliverForms) {
  DecodeOptions options;
  struct Case {
    const char* name;
    const char* hex;
    PduType type;
    const char* sender;
    const char* udh;
    const char* data;
    bool binary;
    uint8_t dcs;
  } cases[] = {
      {"7-bit text", "0791447700000000000C914477000900100000622131010000000BC83468C3C36F7CA04D19",
       PduType::kDeliver, "+447700900001", "", "Hi [x] \xE2\x82\xAC", false, 0},
      {"UCS-2 stays hex", "0791447700000000000C91447700090020000862213101000000040041D83D",
       PduType::kDeliver, "+447700900002", "", "0041D83D", true, 8},
      {"alphanumeric sender", "00000BD0C7F7FBCC2E030000622131010000000141", PduType::kDeliver,
       "Google", "", "A", false, 0},
      {"header and data as hex",
       "0791447700000000400C9144770009001000046221310100000008050003240201FF01", PduType::kDeliver,
       "+447700900001", "050003240201", "FF01", true, 4},
      {"cut short", "0791447700000000000C9144770009", PduType::kTruncated, "", "", "", false, 0},
      {"header longer than the data", "00400281210004622131010000000209FF", PduType::kTruncated, "",
       "", "", false, 0},
  };
  for (const Case& c : cases) {
    ReceivedPdu p = DecodeReceivedPdu(c.hex, options);
    EXPECT_EQ(p.type, c.type) << c.name;
    // Truncated input is judged by its type alone, so the other fields are compared only for a
    // deliver.
    if (c.type != PduType::kDeliver) continue;
    EXPECT_EQ(p.sender, c.sender) << c.name;
    EXPECT_EQ(p.udh, c.udh) << c.name;
    EXPECT_EQ(p.data, c.data) << c.name;
    EXPECT_EQ(p.binary, c.binary) << c.name;
    EXPECT_EQ(p.dcs, c.dcs) << c.name;
  }
}

TEST(ModemPdu, DecodesStatusReport) {
  DecodeOptions options;
  // This report opens with a 7-octet service-centre field, returned in smsc. Reference 0x29 and
  // status 0x2A are single octets, checked as read.
  const char* with_smsc = "079144770000000006290C9144770090001062213101000000622131010500002A";
  ReceivedPdu p = DecodeReceivedPdu(with_smsc, options);
  ASSERT_EQ(p.type, PduType::kStatusReport);
  EXPECT_EQ(p.smsc, "+447700000000");
  EXPECT_EQ(p.reference, 0x29);
  EXPECT_EQ(p.recipient, "+447700090001");
  EXPECT_EQ(p.status, 0x2A);
  PduTime t = DecodePduTime(p.reported);
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.minute, 50);
  // Without a service-centre field: the first octet would read as a length
  // and its "digits" are not digits.
  p = DecodeReceivedPdu(
      "06290C914477009000106221310100000062213101050000"
      "00",
      options);
  // Without the service-centre field the decoder still recognises the report and finds the same
  // reference.
  EXPECT_EQ(p.type, PduType::kStatusReport);
  EXPECT_EQ(p.reference, 0x29);
  // StatusOf sorts a status value into a kind and a text: 33 counts as temporary, while 100 and
  // 200 get different error texts.
  EXPECT_EQ(StatusOf(33).kind, ReportKind::kTemporary);
  EXPECT_EQ(std::string(StatusOf(100).text), "(Error: QoS not available)");
  EXPECT_EQ(std::string(StatusOf(200).text), "(Error: Message not Delivered)");
  // ReportKey joins the value as two upper-case hex digits with the last eight characters of the
  // number: 0x2A and "+447700900001" give "2A-00900001".
  EXPECT_EQ(ReportKey(0x2A, "+447700900001"), "2A-00900001");
}

// Text-mode status reports: the fields of "+CDS:" and of a listed report,
// and what is not one.
TEST(ModemText, StatusReportFields) {
  // These are the text-mode fields after "+CDS:": first octet, reference, quoted number, type, two
  // quoted time stamps and the status. A leading space is tolerated.
  std::optional<StatusReport> r = ParseTextStatusReport(
      R"( 6,41,"447700900001",145,"26/12/13,10:00:00+00","26/12/13,10:50:30-08",0)");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reference, 41);
  EXPECT_EQ(r->recipient, "+447700900001");  // type 145 is international
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->submitted.year, 2026);
  EXPECT_EQ(r->submitted.month, 12);
  EXPECT_EQ(r->submitted.day, 13);
  EXPECT_EQ(r->submitted.hour, 10);
  EXPECT_EQ(r->reported.minute, 50);
  EXPECT_EQ(r->reported.second, 30);
  EXPECT_EQ(r->reported.zone_quarters, -8);
  // Empty number and type fields are accepted and give an empty recipient. A two-digit year of 99
  // is read as 1999, while 26 above gave 2026.
  r = ParseTextStatusReport(R"(2,7,,,"99/01/02,03:04:05+00","99/01/02,03:04:06+00",70)");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->recipient, "");
  EXPECT_EQ(r->submitted.year, 1999);
  EXPECT_EQ(r->status, 70);

  // Each string is rejected for one difference: it is empty, a lone number, lacks a status, has a
  // first field of 4, has reference 300, month 13, a time stamp without comma and zone, or a
  // non-numeric status.
  const char* not_reports[] = {
      "",
      "25",  // the PDU-mode header
      R"(6,41,"447700900001",145,"26/12/13,10:00:00+00","26/12/13,10:50:00+00")",    // no status
      R"(4,41,"447700900001",145,"26/12/13,10:00:00+00","26/12/13,10:50:00+00",0)",  // a deliver
      R"(6,300,"447700900001",145,"26/12/13,10:00:00+00","26/12/13,10:50:00+00",0)",
      R"(6,41,"447700900001",145,"26/13/13,10:00:00+00","26/12/13,10:50:00+00",0)",
      R"(6,41,"447700900001",145,"26/12/13 10:00:00","26/12/13,10:50:00+00",0)",
      R"(6,41,"447700900001",145,"26/12/13,10:00:00+00","26/12/13,10:50:00+00",x)",
  };
  for (const char* fields : not_reports) EXPECT_FALSE(ParseTextStatusReport(fields)) << fields;

  // TextListedReport takes a listed line (index, quoted status, then fields) and, for a report,
  // returns the fields from the first octet on, ready for ParseTextStatusReport.
  std::optional<std::string_view> listed = TextListedReport(
      R"( 3,"REC UNREAD",6,41,"+447700900001",145,"26/12/13,10:00:00+00","26/12/13,10:50:00+00",0)");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(ParseTextStatusReport(*listed));
  // A listed deliver with a quoted number in third place is rejected, and so are a quoted "6" and
  // an index alone.
  EXPECT_FALSE(TextListedReport(R"( 4,"REC READ","+447700900001",,"26/12/13,10:00:00+00")"));
  EXPECT_FALSE(TextListedReport(R"( 4,"REC READ","6",,"26/12/13,10:00:00+00")"));
  EXPECT_FALSE(TextListedReport(" 5"));
}

// Handing Append one byte per call splits every line and indication across calls, so partial
// headers and bodies must carry over between calls. It returns the text left once indications are
// lifted out.
std::string FeedByteByByte(ResponseBuffer* b, std::string_view input,
                           std::vector<Indication>* found) {
  for (char c : input) b->Append(std::string_view(&c, 1), found);
  return b->text();
}

TEST(ModemResponse, IndicationInTheMiddleOfAnAnswer) {
  ResponseBuffer b(8192, false);
  std::vector<Indication> found;
  // "+CMT: ,20" announces a PDU on the next line, while "+CMTI:" is one line. Both land in found
  // in arrival order, and the remaining text still has "+CMGS: 41" followed by OK.
  std::string text = FeedByteByByte(
      &b, "\r\n+CMGS: 41\r\n\r\n+CMT: ,20\r\n0791ABCD\r\n\r\n+CMTI: \"SM\",3\r\nOK\r\n", &found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].kind, IndicationKind::kMessage);
  EXPECT_EQ(found[0].body, "0791ABCD");
  EXPECT_EQ(found[1].kind, IndicationKind::kMessageStored);
  EXPECT_EQ(text.find("+CMT"), std::string::npos) << text;
  EXPECT_TRUE(b.HasOkAfter("+CMGS:")) << text;
}

// In text mode "+CDS:" is one line: it is taken out whole.
TEST(ModemResponse, TextModeStatusReportIsOneLine) {
  ResponseBuffer b(8192, true);
  std::vector<Indication> found;
  std::string text =
      FeedByteByByte(&b,
                     "\r\n+CMGS: 41\r\n\r\n+CDS: 6,41,\"+4477\",145,\"26/12/13,10:00:00+00\","
                     "\"26/12/13,10:50:00+00\",0\r\nOK\r\n",
                     &found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, IndicationKind::kStatusReport);
  EXPECT_TRUE(found[0].body.empty());
  // substr(5) drops "+CDS:" and leaves the fields with their leading space, which the parser
  // accepts.
  EXPECT_TRUE(ParseTextStatusReport(found[0].header.substr(5)));
  EXPECT_TRUE(b.HasOkAfter("+CMGS:")) << text;
}

TEST(ModemResponse, CompletionRules) {
  std::vector<Indication> found;
  ResponseBuffer b(8192, false);
  // A final result counts only once its line end has arrived, as the next Append shows.
  b.Append("\r\n+CMS ERROR: 500", &found);
  EXPECT_FALSE(b.HasError()) << "ERROR without a line end does not complete";
  b.Append("\r\n", &found);
  EXPECT_TRUE(b.HasError());
  ResponseBuffer pending(8192, false);
  // In PDU mode "+CDS: 25" is followed by a PDU line. While that line has no end, the indication
  // stays pending and nothing is reported.
  pending.Append("\r\n+CDS: 25\r\n07914477", &found);
  EXPECT_TRUE(pending.IndicationPending());
  EXPECT_TRUE(found.empty());
  ResponseBuffer garbled(8192, false);
  // The line after "+CMT: ,12" is OK rather than a PDU, so no indication is produced and OK stays
  // in the text.
  garbled.Append("\r\n+CMT: ,12\r\nOK\r\n", &found);
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(garbled.HasOkAfter("")) << "a garbled header must not eat the OK";
  ResponseBuffer nul(8192, false);
  // A NUL byte is stored as a space, so text() stays a plain string and the ">" prompt after it is
  // still found.
  nul.Append(std::string_view("A\0B>", 4), &found);
  EXPECT_EQ(nul.text(), "A B>");
  EXPECT_TRUE(nul.HasPrompt());
  ResponseBuffer text_mode(8192, true);
  // In text mode the line after the "+CMT:" header is the message text itself, returned as the
  // body.
  text_mode.Append("\r\n+CMT: \"+4477\",,\"26/12/13,10:00:00+00\"\r\nHello there\r\nOK\r\n",
                   &found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].body, "Hello there");
}

TEST(ModemResponse, NeverGrowsBeyondCapacity) {
  ResponseBuffer b(16, false);
  std::vector<Indication> found;
  // Appending 100 bytes to a 16-byte buffer keeps exactly 16 and sets full(), so endless modem
  // output cannot grow it.
  b.Append(std::string(100, 'x'), &found);
  EXPECT_EQ(b.text().size(), 16u);
  EXPECT_TRUE(b.full());
}

// Whatever a modem sends, decoding and collecting end without reading past
// the input (the sanitizer build checks) and the buffer stays bounded.
TEST(ModemGarbage, NeverReadsPastTheInput) {
  // A fixed seed with a linear congruential step makes every run produce the same 3000 inputs, so
  // a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int round = 0; round < 3000; ++round) {
    std::string hex;
    size_t length = next() % 300;
    for (size_t i = 0; i < length; ++i) hex.push_back(kHex[(next() >> 8) % 16]);
    if (round % 3 == 0 && hex.size() > 4) hex[2] = '4';  // a header indicator now and then
    ReceivedPdu p = DecodeReceivedPdu(hex, DecodeOptions{});
    if (p.type == PduType::kDeliver) {
      EXPECT_LE(p.udh.size(), hex.size());
    }
    // Odd rounds use text mode and even rounds PDU mode. Each round opens a "+CMT:" indication,
    // feeds half the hex, adds random bytes and then ends a line, so the collector meets both cut
    // bodies and binary noise.
    ResponseBuffer b(512, round % 2 == 1);
    std::vector<Indication> found;
    std::string bytes;
    for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(next() >> 16));
    b.Append("\r\n+CMT: ,9\r\n" + hex.substr(0, hex.size() / 2), &found);
    b.Append(bytes, &found);
    b.Append("\r\n", &found);
    EXPECT_LE(b.text().size(), 512u);
    // Text-mode report fields: quotes and commas anywhere.
    std::string fields =
        "6,41,\"" + bytes.substr(0, bytes.size() / 2) + "\"," + bytes.substr(bytes.size() / 2);
    // Half the random bytes fall inside the quoted number and half after it. Any report still
    // accepted must keep its recipient within 21 characters.
    if (std::optional<StatusReport> r = ParseTextStatusReport(fields)) {
      EXPECT_LE(r->recipient.size(), 21u);
    }
    (void)TextListedReport(fields);
  }
}

// A COMn: name becomes /dev/ttyS with n minus one, case ignored: COM1: gives ttyS0 and com12:
// gives ttyS11. A path passes through unchanged.
TEST(ModemDevice, SerialNames) {
  EXPECT_EQ(SerialDevicePath("COM1:"), "/dev/ttyS0");
  EXPECT_EQ(SerialDevicePath("com12:"), "/dev/ttyS11");
  EXPECT_EQ(SerialDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
  // These get an empty string: a missing colon, text after it, port 0, no digits, a non-COM name
  // and a non-numeric port.
  for (const char* name : {"COM12", "COM12:x", "COM0:", "COM:", "Nokia 30 GSM", "COMx:"})
    EXPECT_EQ(SerialDevicePath(name), "") << name;
}

}  // namespace
}  // namespace kel::connections
