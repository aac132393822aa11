// Reading PAP push requests, and the SMS bodies that carry a push PDU.
#include <gtest/gtest.h>

#include <string>

#include "service/http/push/pap.h"
#include "service/http/push/pap_request.h"
#include "service/http/push/push_delivery.h"

namespace kel::http {
namespace {

// The boundary is quoted, so the parser must strip the quotes to find "--b-1".
constexpr std::string_view kHeaders =
    "POST /PAP HTTP/1.0\r\nContent-Type: multipart/related; boundary=\"b-1\"; "
    "type=\"application/xml\"\r\n\r\n";

// The preamble before the first delimiter must be skipped. The push-id uses single quotes, and
// content_part follows the second delimiter exactly as given.
std::string Body(const std::string& addresses, const std::string& content_part) {
  return "preamble\r\n--b-1\r\nContent-Type: application/xml\r\n\r\n"
         "<pap><push-message push-id='id-9'>" +
         addresses + "</push-message></pap>\r\n--b-1\r\n" + content_part;
}

// The recipient is the text between a "wappush=" of any case and the first '/', or the whole value
// when there is no prefix. An "@" domain alone or an empty number gives "".
TEST(PushAccess, RecipientsFromAddressValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"wappush=+447700900123/TYPE=PLMN@ppg.operator.com", "+447700900123"},
      {"WAPPUSH=447700/type=user@x", "447700"},
      {"10.1.2.3", "10.1.2.3"},
      {"wappush=10.1.2.3/TYPE=IPv4@ppg", "10.1.2.3"},
      {"@only.domain", ""},
      {"wappush=/TYPE=PLMN", ""},
  };
  for (const auto& [value, recipient] : cases) EXPECT_EQ(PushRecipient(value), recipient) << value;
}

TEST(PushAccess, ParsesControlAndContentParts) {
  // The content type and its parameters come quoted, and the ';' inside the quoted MAC must not
  // split it. Content-Length 5 cuts the content to "<si/>" and ignores the rest.
  std::string content =
      "Content-Type: \"text/vnd.wap.si\"; charset=\"utf-8\"; SEC=USERPIN; MAC=\"ab;c\"\r\n"
      "Content-Length: 5\r\n"
      "X-Wap-Application-ID: x-wap-application:push.sia\r\n"
      "X-Wap-Initiator-URI: http://pi.example/\r\n"
      "Push-Flag: 2\r\n\r\n"
      "<si/>ignored after the length\r\n--b-1--\r\n";
  // The address inside CDATA and the unquoted "@bad" must not count, which leaves two recipients
  // in document order.
  std::string addresses =
      "<address address-value='wappush=+1/TYPE=PLMN@x'/><![CDATA[<address address-value='9'/>]]>"
      "<address address-value=\"10.0.0.7\"></address><address address-value=@bad/>";
  PushAccessParse p = ParsePushAccessRequest(true, kHeaders, Body(addresses, content));
  ASSERT_TRUE(p.request) << p.failure;
  const PushAccessRequest& r = *p.request;
  EXPECT_EQ(r.push_id, "id-9");
  EXPECT_EQ(r.recipients, (std::vector<std::string>{"+1", "10.0.0.7"}));
  EXPECT_EQ(r.content_type, "text/vnd.wap.si");
  EXPECT_EQ(r.charset, "utf-8");
  EXPECT_EQ(r.sec, "USERPIN");
  EXPECT_EQ(r.mac, "ab;c");
  EXPECT_EQ(r.application_id, "x-wap-application:push.sia");
  EXPECT_EQ(r.initiator_uri, "http://pi.example/");
  EXPECT_EQ(r.push_flag, 2u);
  EXPECT_EQ(r.content, "<si/>");

  // Without Content-Length the content runs to the CR LF before the boundary.
  PushAccessParse open = ParsePushAccessRequest(
      true, kHeaders,
      Body("<address address-value='1'/>", "Content-Type: text/plain\r\n\r\nab\r\ncd\r\n--b-1--"));
  ASSERT_TRUE(open.request) << open.failure;
  EXPECT_EQ(open.request->content, "ab\r\ncd");
}

TEST(PushAccess, StructuralFailures) {
  const std::string ok_content = "Content-Type: text/plain\r\n\r\nx\r\n--b-1--\r\n";
  const std::string one = "<address address-value='1'/>";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    const char* failure;
  };
  // A body with only the first delimiter has no closing boundary. A "--b-1--" straight after the
  // control part means no content part. A content part with no closing line, one with no
  // Content-Type, and Content-Length 0 each get their own failure.
  const Case cases[] = {
      {"no content type", "POST /PAP HTTP/1.0\r\n\r\n", Body(one, ok_content),
       "Unsupported or invalid Push Access Protocol (PAP) request - missing content type"},
      {"empty boundary",
       "POST / HTTP/1.0\r\nContent-Type: multipart/related; boundary=\"\"\r\n\r\n",
       Body(one, ok_content), "Multipart MIME boundary invalid or missing"},
      {"no second boundary", std::string(kHeaders), "--b-1\r\n\r\n<pap/>",
       "Closing MIME boundary not found"},
      {"closing delimiter instead of a content part", std::string(kHeaders),
       "--b-1\r\n\r\n<pap/>\r\n--b-1--\r\n", "Push MIME content part not found"},
      {"content part not closed", std::string(kHeaders),
       Body(one, "Content-Type: text/plain\r\n\r\nx"),
       "Closing MIME boundary for push content part not found"},
      {"no content type in the part", std::string(kHeaders), Body(one, "\r\nx\r\n--b-1--"),
       "Invalid push content"},
      {"content length 0", std::string(kHeaders),
       Body(one, "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\nx\r\n--b-1--"),
       "Invalid push content"},
  };
  for (const Case& c : cases) {
    PushAccessParse p = ParsePushAccessRequest(true, c.headers, c.body);
    EXPECT_FALSE(p.request) << c.name;
    EXPECT_EQ(p.failure, c.failure) << c.name;
  }
  // With false as the first argument, the same well-formed request fails as if Content-Type were
  // missing.
  EXPECT_EQ(ParsePushAccessRequest(false, kHeaders, Body(one, ok_content)).failure,
            "Unsupported or invalid Push Access Protocol (PAP) request - missing content type");
}

TEST(PushAccess, AtMostTenThousandRecipients) {
  std::string addresses;
  // 10005 addresses: the request is still accepted, and the addresses past the limit are dropped,
  // not refused.
  for (int i = 0; i < 10005; ++i)
    addresses += "<address address-value='" + std::to_string(i) + "'/>";
  PushAccessParse p = ParsePushAccessRequest(
      true, kHeaders, Body(addresses, "Content-Type: text/plain\r\n\r\nx\r\n--b-1--"));
  ASSERT_TRUE(p.request);
  EXPECT_EQ(p.request->recipients.size(), kMaxPushRecipients);
}

TEST(PushAccess, OneMessageOrSegmentsOf128Octets) {
  // About 100 octets of PDU fit one message behind the port header.
  queue::MessagePlan one = PushMessagePlan(std::string(200, 'A'), 7, 0xF5);
  ASSERT_EQ(one.bodies.size(), 1u);
  EXPECT_EQ(one.bodies[0].udh, "0605040B8423F0");
  EXPECT_EQ(one.bodies[0].dcs, 0xF5);
  EXPECT_TRUE(one.bodies[0].binary);
  EXPECT_EQ(PushMessagePlan(std::string(266, 'A'), 7, 0xF5).bodies.size(), 1u);
  // 300 octets become three segments.
  queue::MessagePlan three = PushMessagePlan(std::string(600, 'B'), 0xA7, 0xF5);
  ASSERT_EQ(three.bodies.size(), 3u);
  EXPECT_EQ(three.count, 3u);
  EXPECT_EQ(three.bodies[0].udh, "0B05040B8423F00003A70301");
  EXPECT_EQ(three.bodies[2].udh, "0B05040B8423F00003A70303");
  EXPECT_EQ(three.bodies[0].data.size(), 256u);
  EXPECT_EQ(three.bodies[2].data.size(), 88u);
}

TEST(PushAccess, ResponseDocuments) {
  // The push-id is escaped, and a bad-message document has no XML prolog or DOCTYPE.
  EXPECT_EQ(PushResponseDocument("p<1>"),
            "<?xml version=\"1.0\"?>\r\n"
            "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
            "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\r\n"
            "<pap>\r\n<push-response push-id=\"p&lt;1&gt;\">\r\n"
            "<response-result code=\"1001\"/>\r\n</push-response>\r\n</pap>\r\n");
  EXPECT_EQ(BadMessageDocument("Invalid MIME boundary"),
            "<pap>\r\n<badmessage-response code=\"2000\" desc=\"Invalid MIME boundary\"/>\r\n"
            "</pap>\r\n");
}

}  // namespace
}  // namespace kel::http
