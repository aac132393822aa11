// relaysvc with "SMSAccountingURL" pointing at python's http.server
// (url_test_server.py) and two SMPP connections to fake SMSCs of the npm
// package "smpp": web submissions are pre-authorised, a refusal writes
// nothing, a route chosen by the accounting application is the one used,
// and "SMSOut" is reported once the SMSC has taken the message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/http/http_client.h"
#include "tests/interop/fake_esme.h"
#include "tests/interop/fake_smsc.h"
#include "tests/outbound/url_peer.h"
#include "tests/support/accounts.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace kel::testing {
namespace {

std::string Conn(int port) { return "SMPP - 127.0.0.1:" + std::to_string(port); }

size_t QueueFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().extension() == ".req") ++n;
  return n;
}

class AccountingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeAvailable())
      GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
    std::string error;
    peer_ = UrlPeer::Start(peer_dir_.path(), false, peer_dir_.path() + "answers.json", &error);
    ASSERT_TRUE(peer_) << error;
    for (auto* smsc : {&cheap_, &premium_}) {
      *smsc = FakeSmsc::Start(smsc_dir_.path(), {}, &error);
      ASSERT_TRUE(*smsc) << error;
    }
    AddUser(home(), "carol", "pw");
    AccountOptions smpp;
    smpp.smpp_login = true;
    AddUser(home(), "dave", "pw", "", smpp);
  }
  void TearDown() override {
    if (!svc_) return;
    if (svc_->Running()) {
      svc_->Signal(SIGTERM);
      EXPECT_EQ(svc_->WaitExit(30000), 0);
    }
    // A sanitizer build of the service reports its findings on its output.
    std::string output = svc_->Output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
  }

  const std::string& home() const { return home_.path(); }
  void Answers(const std::string& json) {
    ASSERT_TRUE(fs::ReplaceFile(peer_dir_.path() + "answers.json", json).ok());
  }
  void StartService(const std::string& accounting_url, const std::string& more = "") {
    std::string ini = "[RELAYCFG]\r\n" + more + "WebPort=" + std::to_string(web_port_) +
                      "\r\nWebAuth=Yes\r\nSeparateUserQueues=No\r\n"
                      "SMSAccountingURL=" +
                      accounting_url + "\r\n" + "Modem1=" + Conn(cheap_->port()) +
                      "\r\nModem2=" + Conn(premium_->port()) + "\r\n[" + Conn(cheap_->port()) +
                      "]\r\nRouteName=Cheap\r\n[" + Conn(premium_->port()) +
                      "]\r\nRouteName=Premium\r\n";
    ASSERT_TRUE(fs::MakeDirs(home() + "Q").ok());
    ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI", ini).ok());
    svc_ = std::make_unique<ServiceProcess>(home());
    ASSERT_TRUE(svc_->Start());
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::string out = svc_->Output();
          size_t n = 0;
          for (size_t at = out.find("SMPP connection OK"); at != std::string::npos;
               at = out.find("SMPP connection OK", at + 1))
            ++n;
          return n >= 2;
        },
        20000))
        << svc_->Output();
  }
  HttpAnswer Submit(const std::string& user, const std::string& query) {
    return Get(web_port_, "/?" + query, "Authorization: Basic " + Base64(user + ":pw") + "\r\n");
  }

  TempDir home_;
  TempDir peer_dir_;
  TempDir smsc_dir_;
  TempDir esme_dir_;
  ReservedTcpPort reserved_web_port_;
  uint16_t web_port_ = reserved_web_port_.port();
  std::unique_ptr<UrlPeer> peer_;
  std::unique_ptr<FakeSmsc> cheap_;
  std::unique_ptr<FakeSmsc> premium_;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(AccountingServiceTest, ARefusedSubmissionGetsTheQuotaPageAndNoFile) {
  Answers(R"({"dave": {"preauth": "PreAuth=Deny&RejectMessage=Account suspended"}})");
  StartService(peer_->Http("/accounting"));
  HttpAnswer refused = Submit("dave", "PhoneNumber=447700900001&Text=hello");
  EXPECT_EQ(refused.status(), 403) << refused.text;
  EXPECT_NE(refused.text.find("Message Quota Exceeded"), std::string::npos) << refused.text;
  EXPECT_NE(refused.text.find("Account suspended"), std::string::npos) << refused.text;
  EXPECT_EQ(QueueFiles(home() + "Q"), 0u);
  std::vector<JsonValue> asked = peer_->RequestsWith("PreAuth=Yes&Type=SMSSend&From=dave");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0]["line"].str().find("&To=447700900001&MsgCount=1&SubmitIP=127.0.0.1"),
            std::string::npos);
  EXPECT_TRUE(peer_->RequestsWith("?Type=SMSSend&From=dave").empty());  // no report
}

// The same refusal reaches a client of the SMPP server as a submit_sm_resp
// error, and nothing is queued.
TEST_F(AccountingServiceTest, ARefusedSmppSubmissionGetsAnErrorAndNoFile) {
  Answers(R"({"dave": {"preauth": "PreAuth=Deny&RejectMessage=Account suspended"}})");
  uint16_t smpp_port = HeldTcpPort();
  StartService(peer_->Http("/accounting"), "SMPPPort=" + std::to_string(smpp_port) + "\r\n");
  ASSERT_TRUE(svc_->WaitForOutput("SMPP server started", 20000)) << svc_->Output();
  FakeEsmeConfig config;
  config.port = smpp_port;
  config.bind = "bind_transmitter";
  config.system_id = "dave";
  config.password = "pw";
  config.submits = {{"447700900001", "hello", -1, 0}};
  std::string error;
  auto esme = FakeEsme::Start(esme_dir_.path(), config, &error);
  ASSERT_TRUE(esme) << error;
  ASSERT_EQ(esme->Wait(30000), 0) << svc_->Output() << esme->Output();
  std::vector<JsonValue> answers = esme->RecordsOf("submit_sm_resp");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0]["command_status"].integer(), 0);
  EXPECT_EQ(QueueFiles(home() + "Q"), 0u);
  EXPECT_EQ(peer_->RequestsWith("PreAuth=Yes&Type=SMSSend&From=dave").size(), 1u);
}

TEST_F(AccountingServiceTest, ADownAccountingApplicationRefusesEverySubmission) {
  StartService("http://127.0.0.1:1/accounting");
  HttpAnswer refused = Submit("carol", "PhoneNumber=447700900001&Text=hello");
  EXPECT_EQ(refused.status(), 403) << refused.text;
  EXPECT_NE(refused.text.find("Quota exceeded for account"), std::string::npos) << refused.text;
  EXPECT_EQ(QueueFiles(home() + "Q"), 0u);
}

TEST_F(AccountingServiceTest, TheChosenRouteIsUsedAndSmsOutFollowsDelivery) {
  Answers(R"({"carol": {"report": "OK\r\nSMSCRoute=Premium\r\n"}})");
  StartService(peer_->Http("/accounting"));
  // The request asks for the cheap route; the accounting answer overrides it.
  HttpAnswer accepted = Submit("carol", "PhoneNumber=447700900002&Text=a%20b%26c&SMSCRoute=Cheap");
  ASSERT_EQ(accepted.status(), 200) << accepted.text;
  ASSERT_TRUE(premium_->WaitFor("submit_sm", 1, 20000)) << svc_->Output();
  EXPECT_EQ(premium_->RecordsOf("submit_sm")[0]["fields"]["destination_addr"].str(),
            "447700900002");
  EXPECT_TRUE(cheap_->RecordsOf("submit_sm").empty());

  std::vector<JsonValue> out;
  ASSERT_TRUE(WaitUntil(
      [&] {
        out = peer_->RequestsWith("Type=SMSOut&From=carol");
        return !out.empty();
      },
      10000))
      << svc_->Output();
  const std::string line = out[0]["line"].str();
  EXPECT_NE(line.find("&To=447700900002&MessageID="), std::string::npos) << line;
  EXPECT_NE(line.find("&Text=a%20b%26c"), std::string::npos) << line;
  EXPECT_NE(line.find("&SMSCMsgId="), std::string::npos) << line;  // known only after delivery
  EXPECT_NE(line.find("&SMSCName=" + std::string("SMPP%20-%20127.0.0.1:") +
                      std::to_string(premium_->port()) + "&Status=OK"),
            std::string::npos)
      << line;
  // The order of the calls: pre-authorisation, the submission report, SMSOut.
  std::vector<JsonValue> all = peer_->RequestsWith("From=carol");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[0]["line"].str().find("PreAuth=Yes&Type=SMSSend"), std::string::npos);
  EXPECT_NE(all[1]["line"].str().find("?Type=SMSSend"), std::string::npos);
}

// Handling a submission waits for the accounting application; the web port
// must go on serving other callers meanwhile, however many submissions wait.
TEST_F(AccountingServiceTest, SubmissionsWaitingForAccountingDoNotStopThePort) {
  StartService(peer_->Http("/hang?s=5"));
  constexpr int kWaiting = 6;
  std::atomic<int> finished{0};
  std::vector<int> statuses(kWaiting);
  std::vector<std::thread> submitters;
  for (int i = 0; i < kWaiting; ++i) {
    submitters.emplace_back([&, i] {
      statuses[i] = Submit("carol", "PhoneNumber=447700900001&Text=hello").status();
      ++finished;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return peer_->RequestsWith("/hang").size() == kWaiting; }, 4000))
      << peer_->Requests().size();
  // Every submission is now waiting for its answer; a page is still served.
  HttpAnswer menu = Get(web_port_, "/", "Authorization: Basic " + Base64("dave:pw") + "\r\n");
  EXPECT_EQ(menu.status(), 200) << menu.text;
  EXPECT_EQ(finished.load(), 0);
  for (std::thread& t : submitters) t.join();
  for (int status : statuses) EXPECT_EQ(status, 403);  // no answer from accounting: refused
  EXPECT_EQ(QueueFiles(home() + "Q"), 0u);
}

// A billing application that accepts connections and never answers: reports
// wait in their own worker, so queued messages go out at the SMSC's pace; a
// pre-authorisation is refused after "AccountingTimeout", and the next one at
// once without asking the silent application again.
TEST_F(AccountingServiceTest, ASilentApplicationStopsNeitherSendingNorTheWebPort) {
  constexpr int kMessages = 20;
  ASSERT_TRUE(fs::MakeDirs(home() + "Q").ok());
  for (int i = 0; i < kMessages; ++i) {
    std::string n = std::to_string(10 + i);
    ASSERT_TRUE(fs::ReplaceFile(home() + "Q/000000" + n + ".req",
                                "[SMS]\r\nPhoneNumber=4477009000" + n + "\r\nText=queued " + n +
                                    "\r\nSubmitUser=carol\r\n")
                    .ok());
  }
  StartService(peer_->Http("/hang?s=600"), "AccountingTimeout=2\r\n");
  auto submitted = [&] {
    return cheap_->RecordsOf("submit_sm").size() + premium_->RecordsOf("submit_sm").size();
  };
  ASSERT_TRUE(WaitUntil([&] { return submitted() >= size_t{kMessages}; }, 60000))
      << submitted() << "\n"
      << svc_->Output();
  // The reports were attempted, by the worker, while sending went on.
  EXPECT_TRUE(WaitUntil([&] { return !peer_->RequestsWith("&Type=SMSOut").empty(); }, 10000));

  HttpAnswer first = Submit("carol", "PhoneNumber=447700900001&Text=hello");
  EXPECT_EQ(first.status(), 403) << first.text;
  EXPECT_NE(first.text.find("Quota exceeded for account"), std::string::npos) << first.text;
  ASSERT_EQ(peer_->RequestsWith("PreAuth=Yes").size(), 1u);
  HttpAnswer next = Submit("dave", "PhoneNumber=447700900001&Text=hello");
  EXPECT_EQ(next.status(), 403) << next.text;
  // Refused by the gate: the silent application was not asked again.
  EXPECT_EQ(peer_->RequestsWith("PreAuth=Yes").size(), 1u);
  EXPECT_TRUE(peer_->RequestsWith("PreAuth=Yes&Type=SMSSend&From=dave").empty());
  std::string out = svc_->Output();
  EXPECT_NE(out.find("pre-authorisations are refused with 88"), std::string::npos) << out;
  EXPECT_NE(out.find("Pre-authorisation refused for dave with 88 at once"), std::string::npos)
      << out;
  EXPECT_EQ(QueueFiles(home() + "Q"), 0u);
}

}  // namespace
}  // namespace kel::testing
