// The CIMD2 library without a link: frame encoding and parsing (exact bytes,
// damaged input, split input), the text spelling, the submit parameters of
// each kind of message and the callback arguments of each delivery.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridges/cdwire/client.h"
#include "bridges/cdwire/frame.h"
#include "bridges/cdwire/inbound.h"
#include "bridges/cdwire/text.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"

namespace kel::cimd {
namespace {

// Drops the first and last octet (STX and ETX) of an encoded frame, which leaves the form
// ParseBody takes, checksum included.
std::string Body(const std::string& frame) { return frame.substr(1, frame.size() - 2); }

// Prints each parameter as "code=value " in frame order, with the code unpadded: code 010 prints
// as "10", and every entry ends with a space.
std::string Params(const Frame& f) {
  std::string out;
  for (const Parameter& p : f.params) out += std::to_string(p.code) + "=" + p.value + " ";
  return out;
}

TEST(CimdFrame, EncodesWithChecksumAndParsesBack) {
  Frame login;
  login.op = kLogin;
  login.packet = 1;
  login.Add(kUserIdentity, "kel").Add(kPassword, "secret");
  // The expected octets show the layout: STX, a two-digit operation, ':', a three-digit packet
  // number, a TAB, then each parameter as a three-digit code, ':', the value and a TAB, and
  // finally the checksum and ETX.
  std::string octets = Encode(login);
  // The checksum is the low octet of the sum from STX to the last TAB.
  unsigned sum = 0;
  std::string head =
      "\x02"
      "01:001\t010:kel\t011:secret\t";
  // The sum covers every octet from STX up to the last TAB. Only its low eight bits are kept,
  // printed as two uppercase hex digits.
  for (char c : head) sum += static_cast<uint8_t>(c);
  char cc[3];
  std::snprintf(cc, sizeof cc, "%02X", sum & 0xFF);
  EXPECT_EQ(octets, head + cc + "\x03");
  Frame back;
  ASSERT_EQ(ParseBody(Body(octets), &back), ParseError::kNone);
  EXPECT_EQ(back.op, kLogin);
  EXPECT_EQ(back.packet, 1);
  EXPECT_EQ(Params(back), "10=kel 11=secret ");
  // A frame without a checksum is accepted too.
  ASSERT_EQ(ParseBody("53:003\t021:4477\t", &back), ParseError::kNone);
  EXPECT_EQ(Params(back), "21=4477 ");
}

TEST(CimdFrame, DamagedBodiesAreClearErrors) {
  struct Case {
    std::string body;
    ParseError error;
  };
  // The header needs a two-digit operation, ':', a three-digit packet number and a TAB. A
  // parameter needs a three-digit code and ':'. A 21-digit destination and a control octet in user
  // data are bad values. Anything after the last TAB must be exactly two hex digits that match the
  // sum. A body of kMaxFrame octets is already too long.
  const Case cases[] = {
      {"", ParseError::kHeader},
      {"5x:001\t", ParseError::kHeader},
      {"53-001\t", ParseError::kHeader},
      {"53:01\t", ParseError::kHeader},
      {"53:001 ", ParseError::kHeader},
      {"53:001\t21:4477\t", ParseError::kParameter},
      {"53:001\t021-4477\t", ParseError::kParameter},
      {"53:001\t021:" + std::string(21, '4') + "\t", ParseError::kValue},
      {"53:001\t033:a\x01"
       "b\t",
       ParseError::kValue},
      {"53:001\t021:4477\tZZ", ParseError::kChecksum},
      {"53:001\t021:4477\t00", ParseError::kChecksum},
      {"53:001\t021:4477\tABC", ParseError::kChecksum},
      {std::string(kMaxFrame, '1'), ParseError::kTooLong},
  };
  for (const Case& c : cases) {
    Frame f;
    EXPECT_EQ(ParseBody(c.body, &f), c.error) << c.body;
  }
  // A bad checksum still gives the packet number to refuse.
  Frame f;
  // The packet number comes from the header, which is read before the checksum is checked, so a
  // refusal can still name packet 042 as 42.
  ASSERT_EQ(ParseBody("20:042\t021:1\t00", &f), ParseError::kChecksum);
  EXPECT_EQ(f.packet, 42);
}

TEST(CimdFrame, ReaderSplitsAStreamFedOneOctetAtATime) {
  Frame a, b;
  a.op = kAlive;
  a.packet = 2;
  b.op = kDeliverMessage;
  b.packet = 4;
  b.Add(kUserData, "hello");
  // The five octets of "noise" before the first STX and the CR LF between the frames are dropped,
  // which makes the 7 discarded octets checked below.
  std::string stream = "noise" + Encode(a) + "\r\n" + Encode(b);
  Reader reader;
  std::vector<std::string> bodies;
  std::string body;
  for (char c : stream) {
    // Feeding one octet at a time makes the reader keep partial frames across Feed calls, and Next
    // is drained after each octet.
    reader.Feed(std::string_view(&c, 1));
    while (reader.Next(&body) == Reader::Status::kFrame) bodies.push_back(body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], Body(Encode(a)));
  EXPECT_EQ(bodies[1], Body(Encode(b)));
  EXPECT_EQ(reader.discarded(), 7u);
  // A frame that never ends is refused once it passes the limit.
  Reader endless;
  // STX followed by kMaxFrame + 1 octets with no ETX.
  endless.Feed("\x02" + std::string(kMaxFrame + 1, 'x'));
  EXPECT_EQ(endless.Next(&body), Reader::Status::kTooLong);
}

TEST(CimdText, SpellsTheDefaultAlphabet) {
  struct Case {
    const char* utf8;
    const char* cimd;
  };
  // Each case is checked in both directions. Characters outside plain ASCII are spelled as
  // underscore sequences, and a literal underscore is spelled "_--".
  const Case cases[] = {
      {"Hello", "Hello"},
      {"@$", "@$"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x84\xC3\x96\xC3\x9C", "_a\"_o\"_n\"_A\"_O\"_U\""},
      {"\xE2\x82\xAC{}", "_XXe_XX(_XX)"},
      {"_\xC2\xA7\xC2\xBF\xC2\xA1", "_--_so_??_!!"},
      {"\xCE\x94\xCE\xA9", "_gd_go"},
      {"a\r\nb", "a\r\nb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToCimd(c.utf8), c.cimd) << c.utf8;
    EXPECT_EQ(CimdToUtf8(c.cimd), c.utf8) << c.cimd;
  }
  // Every septet survives the round trip.
  std::string all;
  // All 128 septet values, 0 to 127, one per character.
  for (int s = 0; s < 128; ++s) all += static_cast<char>(s);
  EXPECT_EQ(CimdToSeptets(SeptetsToCimd(all)), all);
  // What peers send besides: plain Latin-1, other spellings, a lone '_'.
  EXPECT_EQ(CimdToUtf8("\xE4[_Oa_u\"_"), "\xC3\xA4[@\xC3\xBC_");
}

TEST(CimdSubmit, ParametersForEachKindOfMessage) {
  std::string packed;
  // The text is packed at fill phase 6 because the long-text case carries a six-octet header,
  // "050003A70201". The expected 033 shows that SubmitFrame sends it unpacked as text.
  gsm::PackSeptetsHex(gsm::GsmFromUtf8("part one!"), gsm::FillPhase(6), &packed);
  struct Case {
    const char* name;
    Submission s;
    const char* params;
  };
  // The expectations give the mapping. A numeric sender goes in 23 and an alphanumeric one in 27,
  // cut to 11 characters. With DCS 8 the 34 value is uppercase hex, whether given as UTF-8 text or
  // as hex. A nonzero protocol id goes in 52, a nonzero DCS in 30 and the header in 32. Receipt
  // flags 0x02 and 0x40 become 56 values 62 and 54.
  const Case cases[] = {
      {"text", {"4411", "+4477", {false, 0, 0, "", "Hi @"}, 0}, "21=+4477 23=4411 33=Hi @ "},
      {"alphanumeric sender cut to 11",
       {"Kel Gateway Ltd", "4477", {false, 0, 0, "", "x"}, 0},
       "21=4477 27=Kel Gateway 33=x "},
      {"UCS-2 text", {"", "4477", {false, 0, 8, "", "\xD0\x9F"}, 0}, "21=4477 30=8 34=041F "},
      {"UCS-2 hex", {"", "4477", {true, 0, 8, "", "041f"}, 0}, "21=4477 30=8 34=041F "},
      {"long text segment",
       {"", "4477", {true, 0, 0, "050003A70201", packed}, 0},
       "21=4477 32=050003A70201 33=part one! "},
      {"8-bit binary with a header",
       {"", "4477", {true, 0x7F, 0xF5, "0605040B8423F0", "CAFE"}, 0},
       "21=4477 52=127 30=245 32=0605040B8423F0 34=CAFE "},
      {"receipt", {"", "4477", {false, 0, 0, "", "r"}, 0x02}, "21=4477 33=r 56=62 "},
      {"receipt on failure", {"", "4477", {false, 0, 0, "", "r"}, 0x40}, "21=4477 33=r 56=54 "},
      {"control characters dropped",
       {"44\t11",
        "44\x03"
        "77",
        {false, 0, 0, "", "x"},
        0},
       "21=4477 23=4411 33=x "},
  };
  for (const Case& c : cases) {
    Frame f = SubmitFrame(c.s);
    EXPECT_EQ(f.op, kSubmit);
    EXPECT_EQ(Params(f), c.params) << c.name;
  }
}

TEST(CimdSubmit, ExtraItems) {
  // Key matching is case-insensitive ("localuser" finds LocalUser) and covers the whole key, so
  // "OurMsgIdX" does not match. A missing key gives "".
  EXPECT_EQ(ExtraItem("BillingInfo=1; LocalUser=bob; OurMsgId=ABC", "OurMsgId"), "ABC");
  EXPECT_EQ(ExtraItem("BillingInfo=1; LocalUser=bob", "localuser"), "bob");
  EXPECT_EQ(ExtraItem("OurMsgIdX=1", "OurMsgId"), "");
  EXPECT_EQ(ExtraItem("", "OurMsgId"), "");
}

TEST(CimdDelivery, CallbackArgumentsOfEachDelivery) {
  Frame text;
  text.op = kDeliverMessage;
  text.Add(kDestinationAddress, "12345")
      .Add(kOriginatingAddress, "+4477")
      .Add(kUserData, "Hi _a\"");
  // Originating address becomes sender and destination becomes recip; CIMD-spelled user data is
  // decoded to UTF-8.
  Delivered d = FromDeliverMessage(text);
  EXPECT_EQ(d.sender, "+4477");
  EXPECT_EQ(d.recip, "12345");
  EXPECT_FALSE(d.binary);
  EXPECT_EQ(d.msg, "Hi \xC3\xA4");

  // Text behind a header travels on packed at the header's fill phase.
  Frame segment;
  segment.op = kDeliverMessage;
  // Control characters are dropped from the alphanumeric sender. Because a header is present, the
  // delivery is binary, and the text comes back as packed hex that follows the header's fill.
  segment.Add(kAlphaOriginatingAddress, "Shop\r\nX").Add(kUserDataHeader, "050003070301");
  segment.Add(kUserData, "aaa");
  d = FromDeliverMessage(segment);
  EXPECT_EQ(d.sender, "ShopX");
  EXPECT_TRUE(d.binary);
  EXPECT_EQ(d.udh, "050003070301");
  EXPECT_EQ(d.msg, "C2E130");

  Frame binary;
  binary.op = kDeliverMessage;
  // With DCS 8, binary user data is passed through as uppercase hex, and the DCS and protocol id
  // become numbers.
  binary.Add(kDataCodingScheme, "8")
      .Add(kUserDataBinary, "041f0440")
      .Add(kProtocolIdentifier, "65");
  d = FromDeliverMessage(binary);
  EXPECT_TRUE(d.binary);
  EXPECT_EQ(d.dcs, 8);
  EXPECT_EQ(d.pid, 65);
  EXPECT_EQ(d.msg, "041F0440");

  struct Report {
    const char* status;
    uint32_t flags;
    const char* stat;
  };
  // Each status code maps to its flags and its stat word, and only code 4 counts as delivered
  // ("dlvrd:001").
  for (const Report& r : {Report{"4", 0x04, "DELIVRD"}, Report{"1", 0x14, "ENROUTE"},
                          Report{"3", 0x24, "UNDELIV"}, Report{"2", 0x24, "EXPIRED"}}) {
    Frame report;
    report.op = kDeliverStatusReport;
    report.Add(kDestinationAddress, "4477").Add(kServiceCentreTimeStamp, "261213093015");
    report.Add(kStatusCode, r.status)
        .Add(kStatusErrorCode, "7")
        .Add(kDischargeTime, "261213093520");
    d = FromDeliverMessage(report);
    // The id joins the service-centre time stamp and the destination with '-'. The receipt text
    // takes the first ten digits of each time stamp, and the error code is padded to three digits
    // ("7" becomes "007").
    d = FromStatusReport(report);
    EXPECT_EQ(d.flags, r.flags) << r.status;
    EXPECT_EQ(d.msg_id, "261213093015-4477");
    EXPECT_EQ(d.extra_parms, "ResolveReceiptID=Yes");
    EXPECT_EQ(d.msg, std::string("id:261213093015-4477 sub:001 dlvrd:") +
                         (r.flags == 0x04 ? "001" : "000") +
                         " submit date:2612130930 done date:2612130935 stat:" + r.stat +
                         " err:007");
  }
}

}  // namespace
}  // namespace kel::cimd
