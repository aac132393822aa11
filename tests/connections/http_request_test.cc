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
  };
  for (const Case& c : cases) EXPECT_EQ(FillTemplate(c.tmpl, f), c.expected) << c.tmpl;
  EXPECT_EQ(PercentPairs("ABC"), "%AB%C0");
  EXPECT_FALSE(UdhDestinationPort("050003A70201"));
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

}  // namespace
}  // namespace kel::connections
