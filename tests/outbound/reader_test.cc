// The response reader, the URL parts and the accounting texts: pure
// functions, table-driven; every response is also fed one byte at a time.
#include <gtest/gtest.h>

#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "service/outbound/accounting_request.h"
#include "service/outbound/response_reader.h"
#include "service/outbound/url_parts.h"

namespace kel::outbound {
namespace {

using Result = ResponseReader::Result;

struct ReaderCase {
  const char* name;
  std::string input;
  bool head_only;
  bool close_after;  // the peer closes after the input
  Result result;
  int status;
  std::string body;  // or the error text when result is kError
};

std::vector<ReaderCase> ReaderCases() {
  std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: 1\r\n\r\n";
  return {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, false,
       Result::kComplete, 200, "hello"},
      {"length in LF-only header", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", false, false,
       Result::kComplete, 200, "hi"},
      {"chunked with extension and trailer", chunked, false, false, Result::kComplete, 200,
       "hello, world"},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, false,
       Result::kComplete, 204, ""},
      {"interim answer dropped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false,
       false, Result::kComplete, 201, "ok"},
      {"head only", "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n", true, false,
       Result::kComplete, 200, ""},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it", false, true, Result::kComplete, 200,
       "all of it"},
      {"closed early", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", false, true,
       Result::kError, 200, "connection closed before the response was complete"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZ1\r\n", false,
       false, Result::kError, 200, "Invalid character in chunked length field:  5A 31"},
      {"chunk larger than the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n", false, false,
       Result::kError, 200, "Invalid length in chunked HTTP response"},
      {"length larger than the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", false,
       false, Result::kError, 200, "response larger than 1024 bytes"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, false, Result::kError,
       200, "Invalid Content-Length"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, false, Result::kError, 0,
       "not an HTTP response"},
      {"nothing at all", "", false, true, Result::kError, 0,
       "connection closed without a response"},
  };
}

Result FeedCase(const ReaderCase& c, ResponseReader* reader, bool bytewise) {
  Result r = Result::kNeedMore;
  if (bytewise) {
    for (char ch : c.input) r = reader->Feed(std::string_view(&ch, 1));
  } else {
    r = reader->Feed(c.input);
  }
  if (c.close_after && r == Result::kNeedMore) r = reader->Finish();
  return r;
}

TEST(ResponseReaderTest, EndsEveryKindOfResponseWholeAndByteByByte) {
  for (const ReaderCase& c : ReaderCases()) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
      ResponseReader reader(c.head_only, 1024);
      ASSERT_EQ(FeedCase(c, &reader, bytewise), c.result) << reader.error();
      EXPECT_EQ(reader.status(), c.status);
      if (c.result == Result::kComplete) {
        EXPECT_EQ(reader.message().substr(reader.body_offset()), c.body);
        EXPECT_EQ(reader.body_length(), c.body.size());
      } else {
        EXPECT_EQ(reader.error(), c.body);
      }
    }
  }
}

TEST(ResponseReaderTest, HeaderFieldsAndAnOversizedHeader) {
  ResponseReader reader(false, 1 << 20);
  ASSERT_EQ(reader.Feed("HTTP/1.1 302 Found\r\nlocation:  /next \r\nContent-Length: 0\r\n\r\n"),
            Result::kComplete);
  EXPECT_EQ(reader.Header("Location"), "/next");
  EXPECT_EQ(reader.Header("Content-Type"), "");

  ResponseReader endless(false, 1 << 30);
  std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  Result r = endless.Feed("HTTP/1.1 200 OK\r\n");
  for (int i = 0; i < 100 && r == Result::kNeedMore; ++i) r = endless.Feed(line);
  EXPECT_EQ(r, Result::kError);
  EXPECT_EQ(endless.error(), "response header larger than 64 KiB");
}

TEST(UrlPartsTest, SplitsSchemeCredentialsHostPortAndPath) {
  struct Case {
    const char* url;
    bool ok, https;
    const char *user, *password, *host;
    uint16_t port;
    const char *path, *host_field;
  } cases[] = {
      {"127.0.0.1:8080/a/b?c=d", true, false, "", "", "127.0.0.1", 8080, "a/b?c=d",
       "127.0.0.1:8080"},
      {"HTTPS://example.com", true, true, "", "", "example.com", 443, "", "example.com"},
      {"http://u:p:w@host:80/x", true, false, "u", "p:w", "host", 80, "x", "host"},
      {"https://host:8443/", true, true, "", "", "host", 8443, "", "host:8443"},
      {"ftp://host/", false, false, "", "", "", 0, "", ""},
      {"http://host:0/", false, false, "", "", "", 0, "", ""},
      {"http://host:99999/", false, false, "", "", "", 0, "", ""},
      {"http:///path", false, false, "", "", "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<UrlParts> p = ParseUrl(c.url);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->https, c.https);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->path, c.path);
    EXPECT_EQ(p->HostField(), c.host_field);
  }
  EXPECT_FALSE(ParseProxy(std::string(50, 'p') + ".example:8080"));  // over 57 characters
  std::optional<ProxyAddress> proxy = ParseProxy("proxy.example");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->port, 80);
  const std::pair<std::string_view, std::string_view> for_log[] = {
      {"http://user:secret@host/p?q", "http://user:****@host/p?q"},
      {"http://host/p?a=b@c", "http://host/p?a=b@c"},
      {"http://host?a=b:c@d", "http://host?a=b:c@d"},
      {"https://u:p@host:8080", "https://u:****@host:8080"},
      {"http://host/p?Password=s1&to=1&smspwd=s2&passwd=s3#f",
       "http://host/p?Password=****&to=1&smspwd=****&passwd=****#f"},
      {"http://u:p@host/p?user=x&pass=y", "http://u:****@host/p?user=x&pass=****"},
      {"http://host/pass?x=password", "http://host/pass?x=password"},
  };
  for (const auto& [url, shown] : for_log) EXPECT_EQ(UrlForLog(url), shown) << url;
  EXPECT_EQ(EncodeBase64("user:secret"), "dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
}

TEST(AccountingTextTest, EscapesValuesAndBuildsBothUrls) {
  EXPECT_EQ(EscapeAccountingValue("a b&c"), "a%20b%26c");
  EXPECT_EQ(EscapeAccountingValue("!\"#%*+,;<>?\\\x7f\xc3\xa9\t"),
            "%21%22%23%25%2A%2B%2C%3B%3C%3E%3F%5C%7F%C3%A9%09");
  EXPECT_EQ(EscapeAccountingValue("-_.~/:=@$'()[]"), "-_.~/:=@$'()[]");

  core::AccountingPreAuth q;
  q.type = core::kAccountingSmsSend;
  q.account = "acme";
  q.recipients = {"+4477", "4478"};
  q.message_count = 2;
  q.submit_ip = "10.0.0.1";
  q.sender = "Kel";
  q.content.data = "a b&c";
  q.receipt_requested = true;
  EXPECT_EQ(PreAuthUrl("http://acct/cb?key=1", q),
            "http://acct/cb?key=1&PreAuth=Yes&Type=SMSSend&From=acme&To=%2B4477%2C4478"
            "&MsgCount=2&SubmitIP=10.0.0.1&Sender=Kel&Text=a%20b%26c&ReceiptRequested=Yes");

  core::AccountingEvent e;
  e.type = core::kAccountingSmsOut;
  e.recipient = "4477";
  e.message_id = "0001";
  e.content.binary = true;
  e.content.dcs = 0xF5;
  e.content.pid = 0x41;
  e.content.udh = "050003A70201";
  e.content.data = "0102";
  e.smsc_message_id = "abc";
  e.smsc_name = "SMPP - 127.0.0.1:2775";
  e.status = "OK";
  EXPECT_EQ(NotifyUrl("http://acct/cb", e),
            "http://acct/cb?Type=SMSOut&To=4477&MessageID=0001&Binary=1&PID=41&DCS=F5"
            "&UDH=050003A70201&Data=0102&SMSCMsgId=abc&SMSCName=SMPP%20-%20127.0.0.1:2775"
            "&Status=OK");
}

TEST(AccountingTextTest, ReportsSevenBitAndUcs2BinaryAsText) {
  core::AccountingEvent e;
  e.type = core::kAccountingSmsIn;
  e.content.binary = true;
  e.content.dcs = 0x08;
  e.content.data = "041F0440";  // "Пр"
  EXPECT_EQ(NotifyUrl("u", e), "u?Type=SMSIN&DCS=08&Text=%D0%9F%D1%80");
  // "hi" packed after a six-octet header (septets start after one fill bit).
  std::string packed;
  gsm::PackSeptetsHex(gsm::GsmFromUtf8("hi"), gsm::FillPhase(6), &packed);
  e.content.dcs = 0;
  e.content.udh = "050003A70201";
  e.content.data = packed;
  EXPECT_EQ(NotifyUrl("u", e), "u?Type=SMSIN&UDH=050003A70201&Text=hi");
  e.content.binary = false;
  e.content.udh = "";
  std::string text(20000, 'D');
  e.content.data = text;
  EXPECT_EQ(NotifyUrl("u", e), "u?Type=SMSIN&Text=" + std::string(16383, 'D'));
}

TEST(AccountingTextTest, PreAuthorisationAnswers) {
  struct Case {
    const char* name;
    bool answered;
    const char* body;
    int code;
    const char* rejection;
  } cases[] = {
      {"plain OK", true, "OK", 0, ""},
      {"no answer", false, "", 88, "Quota exceeded for account"},
      {"deny", true, "PreAuth=Deny", 88, "Quota exceeded for account"},
      {"code zero and deny", true, "SMPPErrorCode=0\r\nPreAuth=Deny", 88,
       "Quota exceeded for account"},
      {"hex code", true, "SMPPErrorCode=0x58&RejectMessage=Blocked today<br>", 88, "Blocked today"},
      {"decimal code", true, "SMPPErrorCode=69\nRejectMessage=No credit\nmore", 69, "No credit"},
      {"code zero", true, "SMPPErrorCode=0", 0, ""},
      {"unreadable code", true, "SMPPErrorCode=soon", 88, "Quota exceeded for account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rejection;
    EXPECT_EQ(PreAuthAnswer(c.answered, c.body, &rejection), c.code);
    EXPECT_EQ(rejection, c.rejection);
  }
  EXPECT_EQ(RouteFromAnswer("OK\r\nSMSCRoute=Premium   \r\n"), "Premium");
  EXPECT_EQ(RouteFromAnswer("OK"), "");
  EXPECT_EQ(RouteFromAnswer("SMSCRoute=" + std::string(150, 'r')).size(), 100u);
}

}  // namespace
}  // namespace kel::outbound
