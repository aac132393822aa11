// relaysvc with HTTP SMSC connections to python's http.server playing the
// provider (tests/outbound/url_test_server.py): one connection per answer —
// success, a failure text in a 2xx answer, no answer in time, a 500 — and
// what becomes of each message.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"
#include "tests/outbound/url_peer.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

class HttpSmscTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A sanitizer build of the service reports its findings on its output.
    if (svc_) {
      EXPECT_EQ(StopAndTakeSanitizerReport(svc_.get()), "");
    }
  }
  std::string Q() const { return home_.path() + "Q/"; }
  std::string Read(const std::string& path) const {
    std::string text;
    (void)fs::ReadFile(path, &text);
    return text;
  }

  std::string OutLog() const {
    std::vector<std::string> names;
    (void)fs::ListDir(home_.path(), "SMSOUT-*.LOG", fs::EntryKind::kFile, &names);
    std::string text;
    for (const std::string& n : names) text += Read(home_.path() + n);
    return text;
  }
  void QueueFile(const std::string& name, const std::string& body) {
    ASSERT_EQ(fs::PublishNew(Q() + name, body), fs::PublishResult::kPublished) << name;
  }

  TempDir home_;
  TempDir peer_dir_;
  std::unique_ptr<UrlPeer> peer_;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(HttpSmscTest, EachAnswerEndsTheMessageAsItShould) {
  std::string error;
  peer_ = UrlPeer::Start(peer_dir_.path(), false, peer_dir_.path() + "answers.json", &error);
  ASSERT_TRUE(peer_) << error;
  std::string host = "127.0.0.1:" + std::to_string(peer_->http_port());
  struct Case {
    const char* tag;
    const char* tmpl;
    const char* text;
    const char* settings = "";
  } cases[] = {
      {"1", "/echo?to=@@PhoneNumber@@&from=@@Sender@@&text=@@Text@@&acct=@@Account@@",
       "Fish & chips"},
      {"2", "/echo?to=@@PhoneNumber@@&text=@@Text@@", "NOCREDIT please"},
      {"3", "/hang?to=@@PhoneNumber@@", "slow"},
      {"4", "/status/500?to=@@PhoneNumber@@", "broken"},
      // The text in the provider's character set; a name nobody knows keeps UTF-8.
      {"5", "/echo?to=@@PhoneNumber@@&text=@@Text@@", "caf\xC3\xA9", "Charset=iso-8859-1\r\n"},
      {"6", "/echo?to=@@PhoneNumber@@&text=@@Text@@", "caf\xC3\xA9", "Charset=klingon\r\n"},
  };
  std::string ini = "[RELAYCFG]\r\nWebPort=" + std::to_string(HeldTcpPort()) +
                    "\r\nRetryMaxAttempts=3\r\nRetryDelay=3600\r\nRetryDelayAfterAttempts=0\r\n"
                    "ExtraHttpArgList=Account\r\n";
  for (const Case& c : cases)
    ini += std::string("Modem") + c.tag + "=HTTP - " + host + "#" + c.tag + "\r\n";
  for (const Case& c : cases)
    ini += std::string("[HTTP - ") + host + "#" + c.tag + "]\r\nTemplateText=" + c.tmpl +
           "\r\nParseFailure=nocredit\r\nHTTPTimeout=2\r\n" + c.settings;
  ASSERT_TRUE(fs::ReplaceFile(home_.path() + "RELAYCFG.INI", ini).ok());
  ASSERT_TRUE(fs::MakeDirs(Q()).ok());
  for (const Case& c : cases)
    ASSERT_EQ(fs::PublishNew(Q() + "MSG" + c.tag + ".req",
                             std::string("[SMS]\r\nPhoneNumber=+4477009000") + c.tag +
                                 "\r\nSender=Kel\r\nData=" + c.text + "\r\nSMSCRoute=HTTP - " +
                                 host + "#" + c.tag + "\r\nAccount=ACME 1\r\n"),
              fs::PublishResult::kPublished);
  svc_ = std::make_unique<ServiceProcess>(home_.path());
  ASSERT_TRUE(svc_->Start());

  // Success: the file is gone, the provider saw the encoded request.
  ASSERT_TRUE(WaitUntil([&] { return !fs::Exists(Q() + "MSG1.req"); }, 20000)) << svc_->Output();
  std::vector<JsonValue> sent = peer_->RequestsWith("to=%2B44770090001");
  ASSERT_EQ(sent.size(), 1u) << svc_->Output();
  EXPECT_NE(sent[0]["line"].str().find("from=Kel&text=Fish%20%26%20chips&acct=ACME%201"),
            std::string::npos)
      << sent[0]["line"].str();
  EXPECT_FALSE(fs::Exists(Q() + "MSG1.ERR"));
  for (const auto& [tag, text] :
       {std::pair{"5", "text=caf%E9 "}, std::pair{"6", "text=caf%C3%A9 "}}) {
    ASSERT_TRUE(WaitUntil([&] { return !fs::Exists(Q() + "MSG" + tag + ".req"); }, 20000));
    sent = peer_->RequestsWith(std::string("to=%2B4477009000") + tag);
    ASSERT_EQ(sent.size(), 1u) << tag;
    EXPECT_NE(sent[0]["line"].str().find(text), std::string::npos) << sent[0]["line"].str();
  }

  // A failure text in a 2xx answer fails the message for good at once.
  ASSERT_TRUE(WaitUntil([&] { return fs::Exists(Q() + "MSG2.ERR"); }, 20000));
  // The message file goes right after its error copy is written.
  EXPECT_TRUE(WaitUntil([&] { return !fs::Exists(Q() + "MSG2.req"); }, 5000));

  // No answer in time and a 500 are retried: the file stays with its record.
  for (const char* tag : {"3", "4"}) {
    std::string path = Q() + "MSG" + tag + ".req";
    ASSERT_TRUE(
        WaitUntil([&] { return Read(path).find("RetryCount=1") != std::string::npos; }, 20000))
        << tag << "\n"
        << Read(path);
    EXPECT_FALSE(fs::Exists(Q() + "MSG" + tag + ".ERR"));
  }
  EXPECT_NE(Read(Q() + "MSG3.req").find("LastErrorInfo=HTTPSMSC:  Invalid response from server"),
            std::string::npos);
  EXPECT_NE(
      Read(Q() + "MSG4.req")
          .find("LastErrorInfo=HTTPSMSC:  Connection failed, HTTP status code = 500. -- HTTP - "),
      std::string::npos)
      << Read(Q() + "MSG4.req");
}

// A server that cannot be reached is a connection failure: the status file
// says so and the message waits untouched for the link to come back.
TEST_F(HttpSmscTest, UnreachableServerIsAConnectionFailure) {
  std::string name = "HTTP - 127.0.0.1:" + std::to_string(HeldTcpPort());
  ASSERT_TRUE(fs::ReplaceFile(home_.path() + "RELAYCFG.INI",
                              "[RELAYCFG]\r\nWebPort=" + std::to_string(HeldTcpPort()) +
                                  "\r\nModem1=" + name + "\r\n")
                  .ok());
  ASSERT_TRUE(fs::MakeDirs(Q()).ok());
  std::string body = "[SMS]\r\nPhoneNumber=447700900001\r\nData=x\r\n";
  ASSERT_EQ(fs::PublishNew(Q() + "MSG.req", body), fs::PublishResult::kPublished);
  svc_ = std::make_unique<ServiceProcess>(home_.path());
  ASSERT_TRUE(svc_->Start());
  std::string status = name;
  for (char& c : status)
    if (c == ':') c = '-';
  std::string expected = "HTTP Failure -- Unable to connect to HTTP server at " + name.substr(7);
  ASSERT_TRUE(WaitUntil([&] { return Read(home_.path() + status + ".ERR") == expected; }, 20000))
      << Read(home_.path() + status + ".ERR") << svc_->Output();
  EXPECT_EQ(Read(Q() + "MSG.req"), body);
}

// A server that does not speak TLS to a connection with "UseSSL": the
// handshake failure is the message's error and the message is kept.
TEST_F(HttpSmscTest, FailedTlsHandshakeNamesTheServer) {
  std::string error;
  peer_ = UrlPeer::Start(peer_dir_.path(), false, peer_dir_.path() + "answers.json", &error);
  ASSERT_TRUE(peer_) << error;
  std::string address = "127.0.0.1:" + std::to_string(peer_->http_port());
  ASSERT_TRUE(fs::ReplaceFile(home_.path() + "RELAYCFG.INI",
                              "[RELAYCFG]\r\nWebPort=" + std::to_string(HeldTcpPort()) +
                                  "\r\nModem1=HTTP - " + address + "\r\n[HTTP - " + address +
                                  "]\r\nUseSSL=Yes\r\n")
                  .ok());
  ASSERT_TRUE(fs::MakeDirs(Q()).ok());
  ASSERT_EQ(fs::PublishNew(Q() + "MSG.req", "[SMS]\r\nPhoneNumber=447700900001\r\nData=x\r\n"),
            fs::PublishResult::kPublished);
  svc_ = std::make_unique<ServiceProcess>(home_.path());
  ASSERT_TRUE(svc_->Start());
  std::string expected =
      "LastErrorInfo=HTTPSMSC:  Unable to negotiate SSL/TLS connection to " + address + " -- ";
  ASSERT_TRUE(
      WaitUntil([&] { return Read(Q() + "MSG.req").find(expected) != std::string::npos; }, 20000))
      << Read(Q() + "MSG.req") << svc_->Output();
  EXPECT_FALSE(fs::Exists(Q() + "MSG.ERR"));
}

// Long messages: with "SendLongMessage" the three segments of a text go as
// one request with the joined text (and fail together when the provider
// refuses it); with "CDMATemplateWap" the segments of a WAP push are joined
// and the 300 octets go as three slices.
TEST_F(HttpSmscTest, LongMessagesGoWholeAndWapPushesInCdmaSlices) {
  std::string error;
  peer_ = UrlPeer::Start(peer_dir_.path(), false, peer_dir_.path() + "answers.json", &error);
  ASSERT_TRUE(peer_) << error;
  std::string host = "127.0.0.1:" + std::to_string(peer_->http_port());
  std::string text_link = "HTTP - " + host + "#1";
  std::string wap_link = "HTTP - " + host + "#2";
  std::string refusing_link = "HTTP - " + host + "#3";
  ASSERT_TRUE(
      fs::ReplaceFile(home_.path() + "RELAYCFG.INI",
                      "[RELAYCFG]\r\nWebPort=" + std::to_string(HeldTcpPort()) +
                          "\r\nModem1=" + text_link + "\r\nModem2=" + wap_link +
                          "\r\nModem3=" + refusing_link + "\r\n[" + text_link +
                          "]\r\nSendLongMessage=Yes\r\nTemplateText=/echo?to=@@PhoneNumber@@&"
                          "text=@@Text@@\r\n[" +
                          wap_link +
                          "]\r\nCDMASizeLimit=112\r\nCDMATemplateWap=/echo?to=@@PhoneNumber@@&"
                          "pdu=@@CDMAWAPPDU@@&mmts=@@CDMAWAPMMTS@@\r\n[" +
                          refusing_link +
                          "]\r\nSendLongMessage=Yes\r\nParseFailure=tonight\r\nTemplateText=/echo?"
                          "text=@@Text@@\r\n")
          .ok());
  ASSERT_TRUE(fs::MakeDirs(Q()).ok());
  // "Fish & chips ", "for three ", "tonight" as GSM 7-bit after a 6-octet header.
  const char* packed[] = {"8CE9391A64028DD169F81C04", "CC6F39888E9697CB20", "E86F77FA8CA603"};
  std::string wap_data;
  for (int i = 0; i < 300; ++i) wap_data += HexEncode(std::string(1, static_cast<char>(i)));
  size_t wap_from[] = {0, 140, 280, 300};
  for (int n = 1; n <= 3; ++n) {
    std::string number = std::to_string(n);
    QueueFile("SAR-+447700900001-1f-3-" + number + ".req",
              "[SMS]\r\nPhoneNumber=+447700900001\r\nBinary=1\r\nDCS=0\r\nUDH=050003A7030" +
                  number + "\r\nData=" + packed[n - 1] + "\r\nSMSCRoute=" + text_link + "\r\n");
    QueueFile("SAR-+447700900005-3d-3-" + number + ".req",
              "[SMS]\r\nPhoneNumber=+447700900005\r\nBinary=1\r\nDCS=0\r\nUDH=050003A8030" +
                  number + "\r\nData=" + packed[n - 1] + "\r\nSMSCRoute=" + refusing_link + "\r\n");
    QueueFile("SAR-+447700900002-2e-3-" + number + ".req",
              "[SMS]\r\nPhoneNumber=+447700900002\r\nBinary=1\r\nDCS=F5\r\nUDH="
              "0B05040B8423F00003B8030" +
                  number + "\r\nData=" +
                  wap_data.substr(wap_from[n - 1] * 2, (wap_from[n] - wap_from[n - 1]) * 2) +
                  "\r\nSMSCRoute=" + wap_link + "\r\n");
  }
  svc_ = std::make_unique<ServiceProcess>(home_.path());
  ASSERT_TRUE(svc_->Start());

  // Nothing is left but the failure copies of the message the provider refused.
  std::vector<std::string> left;
  auto only_failures_left = [&] {
    left.clear();
    (void)fs::ListDir(Q(), "*", fs::EntryKind::kFile, &left);
    std::sort(left.begin(), left.end());
    return left == std::vector<std::string>{"SAR-+447700900005-3d-3-1.ERR",
                                            "SAR-+447700900005-3d-3-2.ERR",
                                            "SAR-+447700900005-3d-3-3.ERR"};
  };
  ASSERT_TRUE(WaitUntil(only_failures_left, 20000))
      << ::testing::PrintToString(left) << svc_->Output();
  std::vector<JsonValue> sent = peer_->RequestsWith("to=%2B447700900001");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0]["line"].str().find("text=Fish%20%26%20chips%20for%20three%20tonight "),
            std::string::npos)
      << sent[0]["line"].str();

  sent = peer_->RequestsWith("to=%2B447700900002");
  ASSERT_EQ(sent.size(), 3u);
  struct Slice {
    const char* head;
    size_t from;
    size_t octets;
    const char* mmts;
  } slices[] = {
      {"00030023F00B84", 0, 105, "1"}, {"000301", 105, 109, "1"}, {"000302", 214, 86, "0"}};
  for (size_t i = 0; i < 3; ++i) {
    std::string expected = "pdu=" + std::string(slices[i].head) +
                           wap_data.substr(slices[i].from * 2, slices[i].octets * 2) +
                           "&mmts=" + slices[i].mmts + " ";
    EXPECT_NE(sent[i]["line"].str().find(expected), std::string::npos)
        << i << ": " << sent[i]["line"].str();
  }
  // Every segment counts as sent.
  std::string log = OutLog();
  for (std::string recipient : {"+447700900001", "+447700900002"}) {
    std::string ok = "," + recipient + ",OK -- ";
    size_t lines = 0;
    for (size_t at = log.find(ok); at != std::string::npos; at = log.find(ok, at + 1)) ++lines;
    EXPECT_EQ(lines, 3u) << recipient << "\n" << log;
  }
}

// The built-in hand-off link sends each message to the address registered
// for its recipient, and takes nothing while hand-off is switched off.
TEST_F(HttpSmscTest, HandOffLinkSendsToTheRecipientsTarget) {
  std::string error;
  peer_ = UrlPeer::Start(peer_dir_.path(), false, peer_dir_.path() + "answers.json", &error);
  ASSERT_TRUE(peer_) << error;
  auto ini = [&](const char* enabled) {
    return "[RELAYCFG]\r\nWebPort=" + std::to_string(HeldTcpPort()) +
           "\r\nDebug=Yes\r\nSDKLinkEnabled=" + enabled +
           "\r\n[Inbound SMS Routing]\r\n+449999=nobody\r\n[SDKLink]\r\n+447700900003=127.0.0.1:" +
           std::to_string(peer_->http_port()) +
           "\r\n[Modem - SDKLINK - "
           "VirtualSMSC]\r\nTemplateText=/echo?to=@@PhoneNumber@@&text=@@Text@@"
           "\r\n";
  };
  ASSERT_TRUE(fs::ReplaceFile(home_.path() + "RELAYCFG.INI", ini("No")).ok());
  ASSERT_TRUE(fs::MakeDirs(Q()).ok());
  std::string body = "[SMS]\r\nPhoneNumber=+447700900003\r\nData=handed on\r\n";
  QueueFile("MSG.req", body);
  // Routed to the link by name, but nobody registered the recipient.
  QueueFile("LOST.req",
            "[SMS]\r\nPhoneNumber=+447700900004\r\nData=x\r\nSMSCRoute=SDKLINK - VirtualSMSC\r\n");
  svc_ = std::make_unique<ServiceProcess>(home_.path());
  ASSERT_TRUE(svc_->Start());

  // Switched off: the link is up but leaves the message alone.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Read(home_.path() + "SMSDEBUG.LOG")
                   .find("SDKLINK - VirtualSMSC takes no messages while SDKLinkEnabled is off") !=
               std::string::npos;
      },
      20000))
      << Read(home_.path() + "SMSDEBUG.LOG");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Read(Q() + "MSG.req"), body);
  EXPECT_TRUE(peer_->RequestsWith("to=%2B447700900003").empty());

  ASSERT_TRUE(fs::ReplaceFile(home_.path() + "RELAYCFG.INI", ini("Yes")).ok());
  ASSERT_TRUE(WaitUntil([&] { return !fs::Exists(Q() + "MSG.req"); }, 20000)) << svc_->Output();
  std::vector<JsonValue> sent = peer_->RequestsWith("to=%2B447700900003");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0]["line"].str().find("text=handed%20on "), std::string::npos)
      << sent[0]["line"].str();
  // The file goes before its log line is written.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return OutLog().find(",+447700900003,OK -- SDKLINK - VirtualSMSC") != std::string::npos;
      },
      5000))
      << OutLog();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Read(Q() + "LOST.req")
                   .find("LastErrorInfo=HTTPSMSC:  No hand-off target for +447700900004") !=
               std::string::npos;
      },
      20000))
      << Read(Q() + "LOST.req");
}

}  // namespace
}  // namespace kel::testing
