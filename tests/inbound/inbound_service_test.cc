// relaysvc end to end: an HTTP SMSC connection to python's http.server, a
// 2-way command run as a shell script, a routing table and accounts that
// take inbound messages. LocalUser and InboundMessage submissions over HTTP
// reach the account's queue or the command, whose reply leaves through the
// connection; an outbound message to a routed number is delivered locally
// by the send cycle instead of being sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/files.h"
#include "tests/http/http_client.h"
#include "tests/outbound/url_peer.h"
#include "tests/support/accounts.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

std::vector<std::string> FilesIn(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ext) out.push_back(it->path());
  return out;
}

std::string ReadText(const std::string& path) {
  std::string text;
  (void)fs::ReadFile(path, &text);
  return text;
}

class InboundServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (svc_) {
      EXPECT_EQ(StopAndTakeSanitizerReport(svc_.get()), "");
    }
  }
  HttpAnswer Submit(const std::string& query) {
    return Get(web_port_.port(), "/?" + query,
               "Authorization: Basic " + Base64("alice:pw") + "\r\n");
  }

  TempDir home_;
  TempDir peer_dir_;
  ReservedTcpPort web_port_;
  std::unique_ptr<UrlPeer> peer_;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(InboundServiceTest, LocalUsersCommandsAndRepliesThroughTheRunningService) {
  std::string error;
  peer_ = UrlPeer::Start(peer_dir_.path(), false, "", &error);
  ASSERT_TRUE(peer_) << error;
  std::string script = home_.path() + "echo.sh";
  ASSERT_TRUE(fs::ReplaceFile(script, "#!/bin/sh\nprintf '[%s]' \"$@\"\n").ok());
  chmod(script.c_str(), 0755);
  std::string conn = "HTTP - 127.0.0.1:" + std::to_string(peer_->http_port());
  std::string ini = "[RELAYCFG]\r\nWebPort=" + web_port_.text() +
                    "\r\nWebAuth=Yes\r\nModem1=" + conn + "\r\nReceiveSMSCommand1=ECHO\t" + script +
                    " @@SMS@@\tYes\r\n[" + conn +
                    "]\r\nTemplateText=/echo?to=@@PhoneNumber@@&text=@@Text@@\r\n"
                    "[Inbound SMS Routing]\r\ncarol=5551*\r\n";
  ASSERT_TRUE(fs::ReplaceFile(home_.path() + "RELAYCFG.INI", ini).ok());
  AddUser(home_.path(), "alice", "pw");
  AccountOptions receives;
  receives.receive_messages = true;
  AddUser(home_.path(), "bob", "pw", "", receives);
  std::string q = home_.path() + "Q/";
  ASSERT_TRUE(fs::MakeDirs(q).ok());
  ASSERT_EQ(fs::PublishNew(q + "LOCAL.req",
                           "[SMS]\r\nPhoneNumber=5551000\r\nSender=web\r\nData=to carol\r\n"),
            fs::PublishResult::kPublished);
  svc_ = std::make_unique<ServiceProcess>(home_.path());
  ASSERT_TRUE(svc_->Start());

  // An outbound message to a routed number goes to carol's queue.
  std::string carol = home_.path() + "USERS/carol/Q/";
  ASSERT_TRUE(WaitUntil([&] { return FilesIn(carol, ".req").size() == 1; }, 20000))
      << svc_->Output();
  EXPECT_NE(ReadText(FilesIn(carol, ".req")[0]).find("Data=to carol\r\n"), std::string::npos);
  // The queued file goes right after the account's copy is written.
  EXPECT_TRUE(WaitUntil([&] { return !fs::Exists(q + "LOCAL.req"); }, 5000));
  EXPECT_TRUE(peer_->RequestsWith("to=5551000").empty());

  // A LocalUser submission reaches bob's queue.
  HttpAnswer a = Submit("PhoneNumber=999&Text=for%20bob&LocalUser=bob&Sender=123");
  EXPECT_EQ(a.status(), 200) << a.text;
  std::string bob = home_.path() + "USERS/bob/Q/";
  ASSERT_TRUE(WaitUntil([&] { return FilesIn(bob, ".req").size() == 1; }, 20000)) << svc_->Output();
  EXPECT_NE(ReadText(FilesIn(bob, ".req")[0]).find("Data=for bob\r\n"), std::string::npos);

  // An inbound message runs the command; the reply is sent to the sender.
  a = Submit("PhoneNumber=1234&Text=echo%20a%20b&InboundMessage=Yes&Sender=447700900009");
  EXPECT_EQ(a.status(), 200) << a.text;
  ASSERT_TRUE(WaitUntil([&] { return !peer_->RequestsWith("to=447700900009").empty(); }, 30000))
      << svc_->Output();
  EXPECT_NE(peer_->RequestsWith("to=447700900009")[0]["line"].str().find("text=[a%20b]"),
            std::string::npos)
      << peer_->RequestsWith("to=447700900009")[0]["line"].str();
}

// An HTTP SMSC that sends its header and then one byte every half second
// (30 s for the whole answer) is given up at its 2-second "HTTPTimeout":
// the limit holds for the whole answer, not for each byte.
TEST_F(InboundServiceTest, AnHttpSmscThatTricklesIsGivenUpAtItsTimeLimit) {
  std::string error;
  peer_ = UrlPeer::Start(peer_dir_.path(), false, "", &error);
  ASSERT_TRUE(peer_) << error;
  std::string conn = "HTTP - 127.0.0.1:" + std::to_string(peer_->http_port());
  std::string ini = "[RELAYCFG]\r\nWebPort=" + web_port_.text() + "\r\nModem1=" + conn + "\r\n[" +
                    conn +
                    "]\r\nHTTPTimeout=2\r\nTemplateText=/trickle?n=60&every=0.5&to=@@PhoneNumber@@"
                    "\r\n";
  ASSERT_TRUE(fs::ReplaceFile(home_.path() + "RELAYCFG.INI", ini).ok());
  std::string q = home_.path() + "Q/";
  ASSERT_TRUE(fs::MakeDirs(q).ok());
  ASSERT_EQ(fs::PublishNew(q + "SLOW.req", "[SMS]\r\nPhoneNumber=447700900077\r\nData=hi\r\n"),
            fs::PublishResult::kPublished);
  svc_ = std::make_unique<ServiceProcess>(home_.path());
  ASSERT_TRUE(svc_->Start());
  auto logs = [&] { return svc_->Output() + ReadText(home_.path() + "SMSDEBUG.LOG"); };
  ASSERT_TRUE(WaitUntil(
      [&] { return logs().find("timeout waiting for response") != std::string::npos; }, 25000))
      << logs();
  EXPECT_FALSE(peer_->RequestsWith("to=447700900077").empty());
  EXPECT_TRUE(fs::Exists(q + "SLOW.req"));  // not sent: kept for a retry
}

// A program that hangs, a URL whose server never answers and a program
// that floods its output take command threads of their own: the next
// message's command is answered while they still run, the flood ends at the
// output limit, and its reply is capped.
TEST_F(InboundServiceTest, AHangingCommandDoesNotHoldTheNextMessage) {
  std::string error;
  peer_ = UrlPeer::Start(peer_dir_.path(), false, "", &error);
  ASSERT_TRUE(peer_) << error;
  std::string slow_url = peer_->Http("/hang?s=100");
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = home_.path() + name;
    EXPECT_TRUE(fs::ReplaceFile(path, "#!/bin/sh\n" + body + "\n").ok());
    chmod(path.c_str(), 0755);
    return path;
  };
  std::string hang = script("hang.sh", "echo started; sleep 100; echo never");
  std::string flood = script("flood.sh", "while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done");
  std::string echo = script("echo.sh", "printf '[%s]' \"$@\"");
  std::string ini = "[RELAYCFG]\r\nWebPort=" + web_port_.text() +
                    "\r\n2WayCommandTimeLimit=150\r\n2WayReplyMaxSegments=4\r\n"
                    "ReceiveSMSCommand1=HANG\t" +
                    hang + "\tYes\r\nReceiveSMSCommand2=FLOOD\t" + flood +
                    "\tYes\r\nReceiveSMSCommand3=ECHO\t" + echo +
                    " @@SMS@@\tYes\r\nReceiveSMSCommand4=SLOW\t" + slow_url + "\tYes\r\n";
  ASSERT_TRUE(fs::ReplaceFile(home_.path() + "RELAYCFG.INI", ini).ok());
  std::string in = home_.path() + "SMS-IN/";
  ASSERT_TRUE(fs::MakeDirs(in).ok());
  auto inbound = [&](const std::string& name, const std::string& sender, const std::string& text) {
    ASSERT_EQ(fs::PublishNew(in + name, "[SMS-IN]\r\nSender=" + sender +
                                            "\r\nPhoneNumber=1234\r\nData=" + text + "\r\n"),
              fs::PublishResult::kPublished);
  };
  inbound("00000001.in", "447700900001", "hang");
  inbound("00000002.in", "447700900002", "slow");
  inbound("00000003.in", "447700900003", "flood");
  svc_ = std::make_unique<ServiceProcess>(home_.path());
  ASSERT_TRUE(svc_->Start());
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string out = svc_->Output();
        return out.find("Executing " + hang) != std::string::npos &&
               !peer_->RequestsWith("/hang").empty();
      },
      30000))
      << svc_->Output();
  inbound("00000004.in", "447700900004", "echo quick");

  auto replies_to = [&](const std::string& sender) {
    std::vector<std::string> out;
    for (const std::string& p : FilesIn(home_.path() + "Q/", ".req"))
      if (ReadText(p).find("PhoneNumber=" + sender + "\r\n") != std::string::npos)
        out.push_back(ReadText(p));
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return !replies_to("447700900004").empty(); }, 30000))
      << svc_->Output();
  EXPECT_NE(replies_to("447700900004")[0].find("Data=[quick]\r\n"), std::string::npos);
  // The hanging commands are still running, their files still claimed.
  EXPECT_TRUE(fs::Exists(in + "00000001.in"));
  EXPECT_TRUE(fs::Exists(in + "00000002.in"));
  EXPECT_TRUE(replies_to("447700900001").empty());
  // The flood was ended at the limit and its reply cut to four messages.
  ASSERT_TRUE(WaitUntil([&] { return replies_to("447700900003").size() >= 4; }, 30000))
      << svc_->Output();
  EXPECT_EQ(replies_to("447700900003").size(), 4u);
  EXPECT_NE(svc_->Output().find("Command output reached 10240 bytes, the program was stopped"),
            std::string::npos);
  EXPECT_FALSE(fs::Exists(in + "00000003.in"));
}

}  // namespace
}  // namespace kel::testing
