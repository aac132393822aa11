// relaysvc's SMPP server against clients on the npm package "smpp": logins
// checked against the user store, submissions written as queue files and
// answered with their message ids, and the user's queue delivered to
// receiver binds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "charset/septets.h"
#include "platform/files.h"
#include "platform/process.h"
#include "service/queue/message_file.h"
#include "tests/http/http_client.h"
#include "tests/interop/fake_esme.h"
#include "tests/interop/fake_smsc.h"
#include "tests/support/accounts.h"
#include "tests/support/secret_scan.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Secret-1";

// A raw SMPP client: PDUs built by hand, so a test can send what no library
// would (a window it never reads, garbage, a lie about the length).
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { Abort(); }
  bool connected() const { return connected_; }

  void Send(uint32_t command, uint32_t sequence, const std::string& body) {
    std::string pdu = Header(static_cast<uint32_t>(16 + body.size()), command, sequence) + body;
    (void)!::send(fd_, pdu.data(), pdu.size(), MSG_NOSIGNAL);
  }
  void SendRaw(const std::string& octets) {
    (void)!::send(fd_, octets.data(), octets.size(), MSG_NOSIGNAL);
  }
  static std::string Header(uint32_t length, uint32_t command, uint32_t sequence) {
    std::string h;
    for (uint32_t v : {length, command, 0u, sequence})
      for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((v >> shift) & 0xFF);
    return h;
  }
  static std::string Bind(const std::string& user, const std::string& password) {
    return user + '\0' + password + '\0' + '\0' + '\x34' + '\0' + '\0' + '\0';
  }
  static std::string Submit(const std::string& to, const std::string& text) {
    std::string b;
    b += '\0';                                     // service_type
    b += std::string("\x01\x01") + "4477" + '\0';  // source
    b += std::string("\x01\x01") + to + '\0';      // destination
    b += std::string(3, '\0');                     // esm_class, protocol_id, priority
    b += std::string(2, '\0');                     // schedule, validity
    b += std::string(4, '\0');                     // registered, replace, dcs, default id
    b += static_cast<char>(text.size());
    return b + text;
  }
  // Reads PDUs for up to `ms`; the command_ids seen (and their statuses).
  std::vector<uint32_t> ReadCommands(int ms, std::vector<uint32_t>* statuses = nullptr) {
    std::vector<uint32_t> commands;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buffer;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      while (buffer.size() >= 16) {
        auto word = [&](size_t at) {
          return (uint32_t(uint8_t(buffer[at])) << 24) | (uint32_t(uint8_t(buffer[at + 1])) << 16) |
                 (uint32_t(uint8_t(buffer[at + 2])) << 8) | uint32_t(uint8_t(buffer[at + 3]));
        };
        uint32_t length = word(0);
        if (length < 16 || buffer.size() < length) break;
        commands.push_back(word(4));
        if (statuses) statuses->push_back(word(8));
        buffer.erase(0, length);
      }
    }
    return commands;
  }
  bool ClosedByPeer(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) {
    }
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Closes with a reset, as a killed process's socket may.
  void Abort() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class SmppServerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::MakeDirs(home() + "Q").ok());
    smpp_port_ = HeldTcpPort();
    web_port_ = HeldTcpPort();
    std::string ini = "[RELAYCFG]\r\nWebPort=" + std::to_string(web_port_) +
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
  uint16_t web_port_ = 0;
  TempDir tmp_;
  TempDir esme_dir_;
  TempDir smsc_dir_;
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

TEST_F(SmppServerServiceTest, FailedBindsSlowTheirAddressWhateverGoodBindsComeBetween) {
  StartService();
  // Exit code of a bind_transmitter and the seconds until its answer.
  auto bind = [&](const char* password) {
    FakeEsmeConfig config;
    config.bind = "bind_transmitter";
    config.system_id = kUser;
    config.password = password;
    config.timeout_ms = 60000;
    auto start = std::chrono::steady_clock::now();
    auto esme = Esme(config);
    int exit = esme ? esme->Wait(70000) : -1;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return std::make_pair(exit, took.count());
  };
  // The n-th failure from one address waits 5 + n seconds; good binds of the
  // same account in between do not start the count again.
  for (int n = 1; n <= 3; ++n) {
    auto [exit, seconds] = bind("guess");
    EXPECT_EQ(exit, 3) << svc_->Output();
    EXPECT_GE(seconds, 5 + n - 0.2) << n;
    if (n < 3) {
      EXPECT_EQ(bind(kPassword).first, 0) << svc_->Output();
    }
  }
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
  // The 200-character text became two 7-bit segments behind one reference;
  // the answered id is the first one's.
  std::string first_id = answers[2]["fields"]["message_id"].str();
  ASSERT_NE(first_id.find("SAR-447700900006-"), std::string::npos) << first_id;
  ASSERT_NE(first_id.find("-2-1"), std::string::npos) << first_id;
  std::string second_id = first_id;
  second_id.replace(second_id.find("-2-1"), 4, "-2-2");
  queue::SmsMessage second = Queued(second_id);
  EXPECT_TRUE(files[2].binary);
  EXPECT_EQ(files[2].udh.substr(0, 6), "050003");
  EXPECT_EQ(files[2].udh.substr(8), "0201");
  EXPECT_EQ(second.udh, files[2].udh.substr(0, 8) + "0202");
  std::string septets, rest;
  gsm::UnpackSeptetsHex(files[2].data, gsm::FillPhase(6), &septets, 160);
  gsm::UnpackSeptetsHex(second.data, gsm::FillPhase(6), &rest, 160);
  EXPECT_EQ(septets.size(), 153u);
  EXPECT_EQ(septets + rest, long_text);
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
  // A receipt for a message submitted over HTTP without a Sender: it has no
  // recipient, so it is deleted, logged and counted instead of delivered.
  ASSERT_EQ(fs::PublishNew(queue_dir + "M4.req",
                           "[SMS]\r\nData=id:GWID-8 stat:DELIVRD\r\nReceiptDelivered=Yes\r\n"
                           "ReceiptMessageId=GWID-8\r\n"),
            fs::PublishResult::kPublished);
  std::string ini;
  ASSERT_TRUE(fs::ReadFile(home() + "RELAYCFG.INI", &ini).ok());
  ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI",
                              ini + "AdminUser=admin\r\nAdminPassword=AdminPw1\r\n")
                  .ok());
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
  EXPECT_TRUE(WaitUntil([&] { return !fs::Exists(queue_dir + "M4.req"); }, 5000));
  std::string debug = svc_->Output();  // the debug lines, copied to the console
  EXPECT_NE(debug.find(queue_dir + "M4.req for " + std::string(kUser) +
                       " deleted without deliver_sm: it has no recipient (a receipt for a "
                       "message submitted without Sender has none)"),
            std::string::npos)
      << debug;
  HttpAnswer metrics = Get(web_port_, "/metrics");
  ASSERT_EQ(metrics.status(), 200) << metrics.text;
  EXPECT_NE(
      metrics.text.find("kelsms_smpp_server_messages_dropped_total{reason=\"no_recipient\"} 1\n"),
      std::string::npos)
      << metrics.text;
  HttpAnswer status =
      Get(web_port_, "/ADMIN/status.json", "Authorization: Basic YWRtaW46QWRtaW5QdzE=\r\n");
  EXPECT_NE(status.text.find("\"dropped\":{\"no_recipient\":1,"), std::string::npos) << status.text;
}

TEST_F(SmppServerServiceTest, AClientKilledMidWindowCostsNothingButItsOwnLink) {
  StartService();
  RawClient killed(smpp_port_);
  ASSERT_TRUE(killed.connected());
  killed.Send(0x00000002, 1, RawClient::Bind(kUser, kPassword));
  std::vector<uint32_t> first = killed.ReadCommands(2000);
  ASSERT_EQ(first, std::vector<uint32_t>{0x80000002}) << svc_->Output();
  for (uint32_t seq = 2; seq < 102; ++seq)
    killed.Send(0x00000004, seq,
                RawClient::Submit("447700900009", "window " + std::to_string(seq)));
  killed.Abort();

  // Garbage and a length no PDU may have, on links of their own.
  RawClient garbage(smpp_port_);
  garbage.SendRaw(std::string(64, '\x7F'));
  EXPECT_TRUE(garbage.ClosedByPeer(10000));
  RawClient oversized(smpp_port_);
  oversized.SendRaw(RawClient::Header(0x7FFFFFFF, 0x00000002, 1));
  EXPECT_TRUE(oversized.ClosedByPeer(10000));

  // Another client is served meanwhile, and the killed one's session ends.
  FakeEsmeConfig config;
  config.bind = "bind_transceiver";
  config.system_id = kUser;
  config.password = kPassword;
  config.submits = {{"447700900002", "after the crash", -1, 0}};
  auto esme = Esme(config);
  ASSERT_TRUE(esme);
  ASSERT_EQ(esme->Wait(30000), 0) << svc_->Output();
  EXPECT_EQ(esme->RecordsOf("submit_sm_resp")[0]["command_status"].integer(), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::vector<std::string> flags;
        (void)fs::ListDir(home() + "SMPPData/ActiveUsers/", "*.FLG", fs::EntryKind::kFile, &flags);
        return flags.empty();
      },
      10000))
      << "every session released its flag file";
  // Every submit the server accepted is in the queue, whole.
  std::vector<std::string> names;
  ASSERT_TRUE(fs::ListDir(home() + "Q/" + kUser + "/", "*.req", fs::EntryKind::kFile, &names).ok());
  ASSERT_GE(names.size(), 2u);
  for (const std::string& n : names) {
    std::string text;
    ASSERT_TRUE(fs::ReadFile(home() + "Q/" + kUser + "/" + n, &text).ok());
    queue::SmsMessage m = queue::ParseMessage(text);
    EXPECT_TRUE(m.data.rfind("window ", 0) == 0 || m.data == "after the crash") << m.data;
  }
}

// Every PDU the server sends, captured on the loopback interface and
// dissected by tshark: none may be malformed or draw an expert warning.
// A bound client that sends ten thousand enquire_links and a thousand binds
// without reading gets every one answered (the binds refused, its session
// still bound), and another client is served meanwhile.
TEST_F(SmppServerServiceTest, EnquireLinkAndBindFloodsAreAnsweredWithoutHurtingOthers) {
  StartService();
  RawClient flood(smpp_port_);
  ASSERT_TRUE(flood.connected());
  flood.Send(0x00000009, 1, RawClient::Bind(kUser, kPassword));
  ASSERT_EQ(flood.ReadCommands(2000), std::vector<uint32_t>{0x80000009}) << svc_->Output();
  constexpr uint32_t kEnquireLinks = 10000, kBinds = 1000;
  std::string burst;
  uint32_t seq = 2;
  for (uint32_t i = 0; i < kEnquireLinks; ++i) burst += RawClient::Header(16, 0x00000015, seq++);
  std::string bind = RawClient::Bind(kUser, kPassword);
  for (uint32_t i = 0; i < kBinds; ++i)
    burst += RawClient::Header(static_cast<uint32_t>(16 + bind.size()), 0x00000002, seq++) + bind;
  std::thread sender([&] { flood.SendRaw(burst); });

  FakeEsmeConfig config;
  config.bind = "bind_transmitter";
  config.system_id = kUser;
  config.password = kPassword;
  config.submits = {{"447700900002", "during the flood", -1, 0}};
  auto esme = Esme(config);
  ASSERT_TRUE(esme);
  EXPECT_EQ(esme->Wait(30000), 0) << svc_->Output();
  std::vector<JsonValue> answers = esme->RecordsOf("submit_sm_resp");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["command_status"].integer(), 0);

  sender.join();
  flood.Send(0x00000015, seq, "");  // still bound and answering
  std::vector<uint32_t> statuses;
  std::vector<uint32_t> got = flood.ReadCommands(5000, &statuses);
  size_t enquire_answers = 0, bind_refusals = 0, other = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == 0x80000015 && statuses[i] == 0)
      ++enquire_answers;
    else if ((got[i] == 0x80000002 || got[i] == 0x80000000) && statuses[i] != 0)
      ++bind_refusals;
    else
      ++other;
  }
  EXPECT_EQ(enquire_answers, kEnquireLinks + 1);
  EXPECT_EQ(bind_refusals, kBinds);
  EXPECT_EQ(other, 0u);
}

// The whole loop: a client's message leaves through the gateway's SMPP
// connection to an SMSC, and the SMSC's delivery receipt comes back to the
// same client carrying the id the client was given; a message from a phone
// routed to the client's account reaches it too.
TEST_F(SmppServerServiceTest, ReceiptFromTheSmscReachesTheSubmittingClient) {
  FakeSmscConfig smsc_config;
  smsc_config.port = HeldTcpPort();
  smsc_config.extra_json =
      "\"receipts\": {\"form\": \"esm\"}, \"deliveries\": [{\"source_addr\": \"447700900077\","
      " \"destination_addr\": \"12345\", \"short_message\": \"MO for alice\"}]";
  std::string error;
  auto smsc = FakeSmsc::Start(smsc_dir_.path(), smsc_config, &error);
  ASSERT_TRUE(smsc) << error;
  std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc->port());
  std::string ini;
  ASSERT_TRUE(fs::ReadFile(home() + "RELAYCFG.INI", &ini).ok());
  ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI",
                              ini + "Modem1=" + name + "\r\nInitRetryDelay=1\r\n[" + name +
                                  "]\r\nReceive=Yes\r\nReceiveSingleConnection=Yes\r\n"
                                  "RouteLocal=" +
                                  kUser + "\r\n")
                  .ok());
  StartService();
  FakeEsmeConfig config;
  config.system_id = kUser;
  config.password = kPassword;
  config.submits = {{"447700900002", "around the loop", -1, 1}};
  config.deliveries = 2;
  config.timeout_ms = 60000;
  auto esme = Esme(config);
  ASSERT_TRUE(esme);
  ASSERT_EQ(esme->Wait(70000), 0) << svc_->Output();
  std::vector<JsonValue> answers = esme->RecordsOf("submit_sm_resp");
  ASSERT_EQ(answers.size(), 1u);
  std::string given = answers[0]["fields"]["message_id"].str();
  ASSERT_FALSE(given.empty());
  ASSERT_TRUE(smsc->WaitFor("submit_sm", 1));
  EXPECT_EQ(smsc->RecordsOf("submit_sm")[0]["fields"]["destination_addr"].str(), "447700900002");

  bool receipt = false, mo = false;
  for (const JsonValue& d : esme->RecordsOf("deliver_sm")) {
    std::string text = d["fields"]["short_message"]["message"].str();
    if (d["fields"]["esm_class"].integer() & 0x04) {
      receipt = true;
      EXPECT_EQ(d["fields"]["receipted_message_id"].str(), given);
      EXPECT_EQ(text.rfind("id:" + given + " ", 0), 0u) << text;
      EXPECT_NE(text.find("stat:DELIVRD"), std::string::npos) << text;
    } else {
      mo = true;
      EXPECT_EQ(text, "MO for alice");
      EXPECT_EQ(d["fields"]["source_addr"].str(), "447700900077");
    }
  }
  EXPECT_TRUE(receipt);
  EXPECT_TRUE(mo);
}

TEST_F(SmppServerServiceTest, NoBindPasswordReachesAnyLogInClearOrHex) {
  constexpr const char* kGood = "Good-Pw4x";
  constexpr const char* kGuess = "Gs7-Vqk2x";
  constexpr const char* kGatewayOwn = "Gw-Smsc7q";
  AccountOptions options;
  options.smpp_login = true;
  AddUser(home(), "bob", kGood, "", options);
  FakeSmscConfig smsc_config;
  smsc_config.port = HeldTcpPort();
  std::string error;
  auto smsc = FakeSmsc::Start(smsc_dir_.path(), smsc_config, &error);
  ASSERT_TRUE(smsc) << error;
  std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc->port());
  std::string ini;
  ASSERT_TRUE(fs::ReadFile(home() + "RELAYCFG.INI", &ini).ok());
  ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI",
                              ini + "Debug=Yes\r\nModem1=" + name + "\r\nInitRetryDelay=1\r\n[" +
                                  name + "]\r\nUserName=gateway\r\nPassword=" + kGatewayOwn +
                                  "\r\n")
                  .ok());
  StartService();
  ASSERT_TRUE(svc_->WaitForOutput("SMPP connection OK", 20000)) << svc_->Output();
  for (const char* password : {kGood, kGuess}) {
    FakeEsmeConfig config;
    config.bind = "bind_transmitter";
    config.system_id = "bob";
    config.password = password;
    config.timeout_ms = 30000;
    auto esme = Esme(config);
    ASSERT_TRUE(esme);
    ASSERT_EQ(esme->Wait(40000), password == kGood ? 0 : 3) << svc_->Output();
  }
  svc_->Signal(SIGTERM);
  ASSERT_EQ(svc_->WaitExit(30000), 0);
  // The log shows the binds happened, with their passwords masked.
  std::string log;
  ASSERT_TRUE(fs::ReadFile(home() + "SMPPDEBUG.LOG", &log).ok());
  EXPECT_NE(log.find("system_id=\"bob\" password=\"****\""), std::string::npos) << log;
  EXPECT_NE(log.find("system_id=\"gateway\" password=\"****\""), std::string::npos) << log;
  for (const char* secret : {kGood, kGuess, kGatewayOwn}) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(RevealsSecret(svc_->Output(), secret));
    EXPECT_EQ(FilesRevealing(home(), secret, {"RELAYCFG.INI"}), std::vector<std::string>{});
  }
}

TEST_F(SmppServerServiceTest, TsharkDecodesEveryPduTheServerSends) {
  if (!RunProcess({"tshark", "--version"}, 20000).started)
    GTEST_FAIL() << "tshark is not installed (scripts/install-deps.sh installs it)";
  std::string queue_dir = home() + "USERS/" + kUser + "/Q/";
  ASSERT_TRUE(fs::MakeDirs(queue_dir).ok());
  ASSERT_EQ(fs::PublishNew(queue_dir + "R1.req",
                           "[SMS]\r\nSender=12345\r\nPhoneNumber=447700900001\r\nData=mo\r\n"
                           "ReceiptDelivered=Yes\r\nReceiptMessageId=GW-1\r\n"),
            fs::PublishResult::kPublished);
  StartService();
  std::string pcap = home() + "server.pcap";
  std::string port = std::to_string(smpp_port_);
  pid_t capture = fork();
  if (capture == 0) {
    execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", ("tcp port " + port).c_str(), "-w",
           pcap.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(WaitUntil([&] { return fs::Exists(pcap); }, 10000)) << "dumpcap did not start";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  FakeEsmeConfig config;
  config.system_id = kUser;
  config.password = kPassword;
  config.submits = {{"447700900002", "Hello", -1, 1},
                    {"447700900003", "\xD0\x9F\xD1\x80\xD0\xB8", -1, 0}};
  config.deliveries = 1;
  auto esme = Esme(config);
  ASSERT_TRUE(esme);
  ASSERT_EQ(esme->Wait(30000), 0) << svc_->Output();
  FakeEsmeConfig wrong = config;
  wrong.password = "wrong";
  wrong.submits.clear();
  wrong.deliveries = 0;
  auto refused = Esme(wrong);
  ASSERT_EQ(refused->Wait(30000), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(capture, SIGINT);
  waitpid(capture, nullptr, 0);

  ProcessResult sent =
      RunProcess({"tshark", "-n", "-r", pcap, "-d", "tcp.port==" + port + ",smpp", "-Y",
                  "smpp && tcp.srcport==" + port, "-T", "fields", "-e", "smpp.command_id"},
                 60000);
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  for (const char* command : {"0x80000009", "0x80000004", "0x00000005", "0x80000015", "0x80000006"})
    EXPECT_NE(sent.output.find(command), std::string::npos) << command << "\n" << sent.output;
  ProcessResult bad = RunProcess(
      {"tshark", "-n", "-r", pcap, "-d", "tcp.port==" + port + ",smpp", "-Y",
       "_ws.malformed || _ws.expert.severity >= 0x600000", "-T", "fields", "-e", "frame.number"},
      60000);
  ASSERT_EQ(bad.exit_code, 0) << bad.output;
  EXPECT_EQ(bad.output, "") << "frames with malformed or suspicious fields";
}

#ifdef KEL_HAVE_TLSBRIDGE
TEST_F(SmppServerServiceTest, AClientOverTlsSubmits) {
  std::string key = home() + "SSLSERVER.KEY", cert = home() + "SSLSERVER.CRT";
  ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" +
                    cert + "' -subj /CN=127.0.0.1 -days 2 >/dev/null 2>&1")
                       .c_str()),
            0);
  uint16_t tls_port = HeldTcpPort();
  std::string ini;
  ASSERT_TRUE(fs::ReadFile(home() + "RELAYCFG.INI", &ini).ok());
  ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI",
                              ini + "SMPPPortSSL=" + std::to_string(tls_port) + "\r\n")
                  .ok());
  StartService();
  ASSERT_TRUE(svc_->WaitForOutput(
      "SMPP SSL server started on port number " + std::to_string(tls_port), 5000))
      << svc_->Output();
  FakeEsmeConfig config;
  config.tls_ca = cert;
  config.system_id = kUser;
  config.password = kPassword;
  config.submits = {{"447700900002", "over TLS", -1, 0}};
  config.port = tls_port;
  std::string error;
  auto esme = FakeEsme::Start(esme_dir_.path(), config, &error);
  ASSERT_TRUE(esme) << error;
  ASSERT_EQ(esme->Wait(30000), 0) << svc_->Output();
  std::vector<JsonValue> answers = esme->RecordsOf("submit_sm_resp");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Queued(answers[0]["fields"]["message_id"].str()).data, "over TLS");
}
#endif

}  // namespace
}  // namespace kel::testing
