// The request path of an HTTP SMSC connection and the verdict on answers.
#include "service/connections/http_request.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace kel::connections {
namespace {

TEST(HttpRequestTest, FillsPlaceholdersOnceAndEncodes) {
  HttpFields f;
  f.user_name = "kel";
  f.password = "p&ss";
  f.phone_number = "447700900001";
  f.sender = "Kel";
  f.data = "Fish & chips @@Password@@";
  f.udh = "0605040B8423F0";
  f.pid = 0x40;
  f.dcs = 0xF5;
  f.dest_port = UdhPortAddress(f.udh)->destination;
  f.message_id = "ABC00001";
  f.extra = {{"Account", "a b"}};
  f.submit_user = "alice";
  struct Case {
    const char* tmpl;
    const char* expected;
  } cases[] = {
      {"/?u=@@UserName@@&p=@@password@@", "/?u=kel&p=p%26ss"},
      // A placeholder inside a value is not replaced again.
      {"/?t=@@Text@@", "/?t=Fish%20%26%20chips%20@@Password@@"},
      {"/?pid=@@PID@@&dcs=@@DCS@@&d=@@PIDdecimal@@/@@DCSdecimal@@", "/?pid=40&dcs=F5&d=64/245"},
      {"/?l=@@UDHLen@@&ld=@@UDHLendecimal@@&b=@@UDHBin@@", "/?l=07&ld=7&b=%06%05%04%0B%84%23%F0"},
      {"/?port=@@UDHDestPort@@&dec=@@UDHDestPortDecimal@@", "/?port=0B84&dec=2948"},
      {"/?id=@@MessageID@@&r=@@ReceiptRequested@@&x=@@Unknown@@",
       "/?id=ABC00001&r=No&x=@@Unknown@@"},
      {"/a@@b", "/a@@b"},
      {"/?acct=@@account@@", "/?acct=a%20b"},
      {"/?u=@@SubmitUser@@&p=@@SubmitPassword@@", "/?u=alice&p="},
  };
  for (const Case& c : cases) EXPECT_EQ(FillTemplate(c.tmpl, f), c.expected) << c.tmpl;
  EXPECT_EQ(PercentPairs("ABC"), "%AB%C0");
  EXPECT_FALSE(UdhPortAddress("050003A70201"));
}

TEST(HttpRequestTest, ReadsExtraKeysOfTheMessageSection) {
  std::string text = "[SMS]\r\nAccount=one\r\n ACCOUNT=two\r\n[ErrorDetail]\r\nAccount=three\r\n";
  EXPECT_EQ(MessageKeyValue(text, "account"), "two");
  EXPECT_FALSE(MessageKeyValue(text, "Other"));
  EXPECT_FALSE(MessageKeyValue("Account=x\r\n", "Account"));  // outside [SMS]
}

TEST(HttpRequestTest, JudgesAnswers) {
  ResponseTexts texts{{"ERR:"}, {}};
  ResponseTexts with_success{{}, {"accepted"}};
  struct Case {
    int status;
    const char* body;
    const ResponseTexts* texts;
    bool sent;
    bool permanent;
    const char* error;
  } cases[] = {
      {200, "OK MessageID= X-17;\r\n", &texts, true, false, ""},
      {200, "err: no credit", &texts, false, true, "HTTPSMSC:  Failure Response from SMSC"},
      {200, "queued", &with_success, false, true, "HTTPSMSC:  SMSC Response indicates Failure"},
      {202, "ACCEPTED", &with_success, true, false, ""},
      {401, "", &texts, false, false, "HTTPSMSC:  Invalid user name or password"},
      {500, "ERR:", &texts, false, false, "HTTPSMSC:  Connection failed, HTTP status code = 500."},
  };
  for (const Case& c : cases) {
    HttpVerdict v = JudgeHttpAnswer(c.status, c.body, *c.texts, "MessageID=");
    EXPECT_EQ(v.sent, c.sent) << c.body;
    EXPECT_EQ(v.permanent, c.permanent) << c.body;
    EXPECT_EQ(v.error, c.error) << c.body;
  }
  EXPECT_EQ(JudgeHttpAnswer(200, "OK MessageID= X-17;\r\n", texts, "MessageID=").smsc_id, "X-17");
  EXPECT_EQ(JudgeHttpAnswer(200, "<id>MessageID=42</id>", texts, "MessageID=").smsc_id, "42");
}

TEST(HttpRequestTest, ContentAsTextAndTeleservice) {
  // "Hi" packed after a 6-octet concatenation UDH (one fill bit).
  HttpContent c = HttpContentOf(true, 0x00, "050003A70201", "9069", true, false, "");
  EXPECT_FALSE(c.binary);
  EXPECT_EQ(c.data, "Hi");
  EXPECT_EQ(c.teleservice, "WMT");
  // "Hello" without UDH: 5 septets in 5 octets (the spare bits are not a character).
  EXPECT_EQ(HttpContentOf(true, 0x00, "", "C8329BFD06", true, false, "").data, "Hello");
  // Seven septets fill seven octets; the zero bits left over are no '@'.
  EXPECT_EQ(HttpContentOf(true, 0x00, "", "31D98C56B3DD00", true, false, "").data, "1234567");
  // UCS-2 only without UDH unless LongTextAsText is on; 8-bit data stays binary.
  EXPECT_EQ(HttpContentOf(true, 0x08, "", "041F0440", false, true, "").data, "\xD0\x9F\xD1\x80");
  EXPECT_TRUE(HttpContentOf(true, 0x08, "050003A70201", "041F", false, true, "").binary);
  EXPECT_TRUE(HttpContentOf(true, 0x04, "", "0102", true, true, "").binary);
  EXPECT_EQ(
      HttpContentOf(false, 0, "050003A70201", "x", false, false, "@@Teleservice@@").teleservice,
      "WEMT");
  EXPECT_EQ(HttpContentOf(false, 0, "0401020304", "x", false, false, "").teleservice, "WEMT");
  EXPECT_EQ(HttpContentOf(true, 0xF5, "0605040B8423F0", "00", false, false, "").teleservice, "WMT");
}

// A port-addressed message with a CDMA template goes as slices: the first
// request carries the ports and limit - 7 octets, later ones limit - 3.
TEST(HttpRequestTest, SlicesCdmaWapMessages) {
  struct Count {
    size_t octets;
    uint32_t limit;
    uint32_t requests;
  } counts[] = {
      {300, 112, 3}, {0, 112, 1},   {105, 112, 1}, {106, 112, 2},
      {214, 112, 2}, {215, 112, 3}, {10, 3, 3},  // a limit below 8 counts as 8
      {10, 0, 3},
  };
  for (const Count& c : counts)
    EXPECT_EQ(CdmaRequestCount(c.octets, c.limit), c.requests) << c.octets << "/" << c.limit;

  std::string data;
  for (int i = 0; i < 300; ++i) data += HexEncode(std::string(1, static_cast<char>(i)));
  UdhPorts ports = *UdhPortAddress("0605040B8423F0");
  EXPECT_EQ(ports.destination, 0x0B84);
  EXPECT_EQ(ports.source, 0x23F0);
  struct Slice {
    uint32_t index;
    const char* head;
    size_t from;  // octets
    size_t octets;
  } slices[] = {{0, "00030023F00B84", 0, 105}, {1, "000301", 105, 109}, {2, "000302", 214, 86}};
  for (const Slice& s : slices) {
    std::string pdu = CdmaWapPdu(data, ports, 112, 3, s.index);
    EXPECT_EQ(pdu, s.head + data.substr(s.from * 2, s.octets * 2)) << s.index;
  }
  // Limits with no room for data still move forward one octet at a time.
  std::string joined;
  for (uint32_t i = 0; i < 3; ++i) joined += CdmaWapPdu("0102030405060708090A", ports, 3, 3, i);
  EXPECT_EQ(joined,
            "00030023F00B8401"
            "0003010203040506"
            "0003020708090A");

  HttpFields f;
  f.cdma_pdu = "000301AB";
  f.cdma_mmts = "1";
  EXPECT_EQ(FillTemplate("/?pdu=@@CDMAWAPPDU@@&mmts=@@cdmawapmmts@@", f), "/?pdu=000301AB&mmts=1");
}

}  // namespace
}  // namespace kel::connections
