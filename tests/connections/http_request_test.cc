// The request path of an HTTP SMSC connection and the verdict on answers.
#include "service/connections/http_request.h"

#include <gtest/gtest.h>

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
  f.dest_port = UdhDestinationPort(f.udh);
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
  EXPECT_FALSE(UdhDestinationPort("050003A70201"));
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

}  // namespace
}  // namespace kel::connections
