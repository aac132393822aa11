// relaysvc's SMPP server against clients on the npm package "smpp": logins
// checked against the user store, submissions written as queue files and
// answered with their message ids, and the user's queue delivered to
// receiver binds.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include "platform/files.h"
#include "service/queue/message_file.h"
#include "tests/interop/fake_esme.h"
#include "tests/support/accounts.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Secret-1";

class SmppServerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::MakeDirs(home() + "Q").ok());
    smpp_port_ = FreeTcpPort();
    std::string ini = "[RELAYCFG]\r\nWebPort=" + std::to_string(FreeTcpPort()) +
                      "\r\nSMPPPort=" + std::to_string(smpp_port_) +
                      "\r\nDefaultMsgLimitPerDay=1000\r\nDefaultMsgLimitPerMonth=10000\r\n";
    ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI", ini).ok());
    AccountOptions options;
    options.smpp_login = true;
    AddUser(home(), kUser, kPassword, "", options);
    AddUser(home(), "nosmpp", kPassword);
    AccountOptions limited = options;
    limited.limit_per_day = 1;
    AddUser(home(), "limited", kPassword, "", limited);
  }
  void TearDown() override {
    if (!svc_ || !svc_->Running()) return;
    svc_->Signal(SIGTERM);
    EXPECT_EQ(svc_->WaitExit(30000), 0);
    std::string output = svc_->Output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
  }

  const std::string& home() const { return tmp_.path(); }

  void StartService() {
    svc_ = std::make_unique<ServiceProcess>(home());
    ASSERT_TRUE(svc_->Start());
    ASSERT_TRUE(svc_->WaitForOutput("SMPP server started", 20000)) << svc_->Output();
  }

  std::unique_ptr<FakeEsme> Esme(FakeEsmeConfig config) {
    config.port = smpp_port_;
    std::string error;
    std::string dir = esme_dir_.path() + std::to_string(esme_count_++) + "/";
    EXPECT_TRUE(fs::MakeDirs(dir).ok());
    std::unique_ptr<FakeEsme> esme = FakeEsme::Start(dir, config, &error);
    EXPECT_TRUE(esme) << error;
    return esme;
  }

  // The message file of a message id in the user's outbound sub-queue, parsed.
  queue::SmsMessage Queued(const std::string& id) {
    std::string dir = home() + "Q/" + kUser + "/";
    std::vector<std::string> names;
    EXPECT_TRUE(fs::ListDir(dir, id + ".req", fs::EntryKind::kFile, &names).ok());
    std::string text;
    if (names.size() != 1)
      ADD_FAILURE() << "no queue file for " << id;
    else
      EXPECT_TRUE(fs::ReadFile(dir + names[0], &text).ok());
    return queue::ParseMessage(text);
  }

  uint16_t smpp_port_ = 0;
  TempDir tmp_;
  TempDir esme_dir_;
  int esme_count_ = 0;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(SmppServerServiceTest, EveryBindTypeLogsInAndAWrongLoginIsRefused) {
  StartService();
  struct Case {
    std::string bind, user, password;
    int exit;
  } cases[] = {
      {"bind_transmitter", kUser, kPassword, 0},    {"bind_receiver", kUser, kPassword, 0},
      {"bind_transceiver", "ALICE", kPassword, 0},  {"bind_transceiver", kUser, "wrong", 3},
      {"bind_transmitter", "nosmpp", kPassword, 3}, {"bind_transmitter", "nobody", kPassword, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind + " " + c.user + "/" + c.password);
    FakeEsmeConfig config;
    config.bind = c.bind;
    config.system_id = c.user;
    config.password = c.password;
    config.timeout_ms = 30000;
    auto esme = Esme(config);
    ASSERT_TRUE(esme);
    ASSERT_EQ(esme->Wait(40000), c.exit) << svc_->Output();
    std::vector<JsonValue> resp = esme->RecordsOf(c.bind + "_resp");
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0]["command_status"].integer(), c.exit == 0 ? 0 : 0x0D);
  }
  EXPECT_NE(svc_->Output().find("Releasing SMPP connection from 127.0.0.1"), std::string::npos);
}

TEST_F(SmppServerServiceTest, SubmissionsBecomeQueueFilesNamedByTheAnsweredIds) {
  StartService();
  std::string long_text(200, 'x');
  FakeEsmeConfig config;
  config.bind = "bind_transmitter";
  config.system_id = kUser;
  config.password = kPassword;
  config.submits = {{"447700900002", "Hello from npm", -1, 1},
                    {"447700900003", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", -1, 0},
                    {"447700900006", long_text, 0, 0}};
  config.raw_submits = {{"447700900004", "0B0504158A0000", 4, 0},
                        {"447700900005", "0500034A0201CAFE", 4, 0x40}};
  auto esme = Esme(config);
  ASSERT_TRUE(esme);
  ASSERT_EQ(esme->Wait(30000), 0) << svc_->Output();
  std::vector<JsonValue> answers = esme->RecordsOf("submit_sm_resp");
  ASSERT_EQ(answers.size(), 5u);
  std::vector<queue::SmsMessage> files;
  for (const JsonValue& a : answers) {
    EXPECT_EQ(a["command_status"].integer(), 0);
    files.push_back(Queued(a["fields"]["message_id"].str()));
  }
  EXPECT_EQ(files[0].phone_number, "447700900002");
  EXPECT_EQ(files[0].data, "Hello from npm");
  EXPECT_EQ(files[0].submit_user, kUser);
  EXPECT_EQ(files[0].submitted_by, "127.0.0.1");
  EXPECT_EQ(files[0].option_flags & queue::kFlagReceiptRequested, queue::kFlagReceiptRequested);
  EXPECT_EQ(files[1].dcs, 8);
  EXPECT_TRUE(files[1].binary);
  EXPECT_EQ(files[1].data, "041F04400438043204350442");
  EXPECT_EQ(files[2].data, long_text);
  EXPECT_TRUE(files[3].binary);
  EXPECT_EQ(files[3].dcs, 4);
  EXPECT_EQ(files[3].data, "0B0504158A0000");
  EXPECT_EQ(files[4].udh, "0500034A0201");
  EXPECT_EQ(files[4].data, "CAFE");
  std::string segment_id = answers[4]["fields"]["message_id"].str();
  EXPECT_NE(segment_id.find("SAR-447700900005-4a-2-1"), std::string::npos) << segment_id;
}

TEST_F(SmppServerServiceTest, AUserOverQuotaIsRefused) {
  StartService();
  FakeEsmeConfig config;
  config.bind = "bind_transmitter";
  config.system_id = "limited";
  config.password = kPassword;
  config.submits = {{"447700900002", "first", -1, 0}, {"447700900003", "second", -1, 0}};
  auto esme = Esme(config);
  ASSERT_TRUE(esme);
  ASSERT_EQ(esme->Wait(30000), 0) << svc_->Output();
  std::vector<JsonValue> answers = esme->RecordsOf("submit_sm_resp");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["command_status"].integer(), 0);
  EXPECT_EQ(answers[1]["command_status"].integer(), 88);
}

TEST_F(SmppServerServiceTest, TheUsersQueueWaitsForTheNextReceiverBindInOrder) {
  std::string queue_dir = home() + "USERS/" + kUser + "/Q/";
  ASSERT_TRUE(fs::MakeDirs(queue_dir).ok());
  for (int i = 1; i <= 3; ++i) {
    std::string body = "[SMS]\r\nSender=12345\r\nPhoneNumber=447700900001\r\nData=reply " +
                       std::to_string(i) + "\r\n";
    if (i == 3) body += "ReceiptDelivered=Yes\r\nReceiptMessageId=GWID-7\r\n";
    ASSERT_EQ(fs::PublishNew(queue_dir + "M" + std::to_string(i) + ".req", body),
              fs::PublishResult::kPublished);
  }
  StartService();
  FakeEsmeConfig transmitter;
  transmitter.bind = "bind_transmitter";
  transmitter.system_id = kUser;
  transmitter.password = kPassword;
  auto t = Esme(transmitter);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Wait(30000), 0);
  EXPECT_TRUE(t->RecordsOf("deliver_sm").empty()) << "a transmitter takes nothing";

  FakeEsmeConfig receiver = transmitter;
  receiver.bind = "bind_receiver";
  receiver.deliveries = 3;
  auto r = Esme(receiver);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Wait(30000), 0) << svc_->Output();
  std::vector<JsonValue> got = r->RecordsOf("deliver_sm");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["fields"]["short_message"]["message"].str(), "reply 1");
  EXPECT_EQ(got[1]["fields"]["short_message"]["message"].str(), "reply 2");
  EXPECT_EQ(got[2]["fields"]["esm_class"].integer() & 0x04, 0x04) << "a delivery receipt";
  EXPECT_EQ(got[2]["fields"]["receipted_message_id"].str(), "GWID-7");
  EXPECT_TRUE(WaitUntil([&] { return !fs::Exists(queue_dir + "M3.req"); }, 5000));
}

}  // namespace
}  // namespace kel::testing
