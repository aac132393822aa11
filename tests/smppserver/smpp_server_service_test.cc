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

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "charset/septets.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/queue/message_file.h"
#include "tests/http/http_client.h"
#include "tests/interop/child_process.h"
#include "tests/interop/fake_esme.h"
#include "tests/interop/fake_smsc.h"
#include "tests/support/accounts.h"
#include "tests/support/loopback_clients.h"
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
  static std::string Header(uint32_t length, uint32_t command, uint32_t sequence,
                            uint32_t status = 0) {
    std::string h;
    for (uint32_t v : {length, command, status, sequence})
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
  std::vector<uint32_t> ReadCommands(int ms, std::vector<uint32_t>* statuses = nullptr,
                                     std::vector<uint32_t>* sequences = nullptr) {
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
        if (sequences) sequences->push_back(word(12));
        buffer.erase(0, length);
      }
    }
    return commands;
  }
  // The command_status of the next PDU, or -1 when none came within `ms`.
  int64_t NextStatus(int ms) {
    uint32_t status = 0;
    return NextPdu(ms, nullptr, &status, nullptr) ? int64_t{status} : -1;
  }
  // Reads the next whole PDU, waiting up to `ms` for each part of it; false
  // when it did not come.
  bool NextPdu(int ms, uint32_t* command, uint32_t* status, uint32_t* sequence) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buffer;
    char chunk[256];
    while (buffer.size() < 16) {
      ssize_t n = ::recv(fd_, chunk, 16 - buffer.size(), 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    auto word = [&](size_t at) {
      return (uint32_t(uint8_t(buffer[at])) << 24) | (uint32_t(uint8_t(buffer[at + 1])) << 16) |
             (uint32_t(uint8_t(buffer[at + 2])) << 8) | uint32_t(uint8_t(buffer[at + 3]));
    };
    size_t rest = word(0) > 16 ? word(0) - 16 : 0;
    while (rest > 0) {
      ssize_t n = ::recv(fd_, chunk, std::min(rest, sizeof chunk), 0);
      if (n <= 0) return false;
      rest -= static_cast<size_t>(n);
    }
    if (command) *command = word(4);
    if (status) *status = word(8);
    if (sequence) *sequence = word(12);
    return true;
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
    AccountOptions three = options;
    three.limit_per_day = 3;
    AddUser(home(), "three", kPassword, "", three);
    AddUser(home(), "bob", kPassword, "", options);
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

  // `receipts` is the fake SMSC's "receipts" setting (fake_smsc.js).
  // `main`: lines added to the gateway's main section.
  void ExpectReceiptFindsItsClient(int window, const std::string& receipts = "{\"form\": \"esm\"}",
                                   const std::string& main = "");
  // A fake SMSC on a port of its own (the other fields of `config` as
  // given), added to the INI as the gateway's connection with ConnectSmsc's
  // `section` and `main`; null with *error set when it cannot start.
  std::unique_ptr<FakeSmsc> StartConnectedSmsc(FakeSmscConfig config, std::string* error,
                                               const std::string& section = "",
                                               const std::string& main = "");

  // Every message file in the outbound queue tree (the delay tree
  // included) that belongs to message `id`: named by it, or carrying it as
  // "MessageId"; path -> parsed content.
  std::map<std::string, queue::SmsMessage> QueuedFilesOf(const std::string& id) {
    std::map<std::string, queue::SmsMessage> found;
    std::vector<std::string> dirs = {home() + "Q/"};
    while (!dirs.empty()) {
      std::string dir = dirs.back();
      dirs.pop_back();
      std::vector<std::string> files, subdirs;
      (void)fs::ListFilesAndDirs(dir, "*.req", &files, &subdirs);
      for (const std::string& d : subdirs)
        if (d != "." && d != "..") dirs.push_back(dir + d + "/");
      for (const std::string& f : files) {
        std::string text;
        if (!fs::ReadFile(dir + f, &text).ok()) continue;
        queue::SmsMessage m = queue::ParseMessage(text);
        if (f.rfind(id + ".", 0) == 0 || m.message_id == id) found[dir + f] = m;
      }
    }
    return found;
  }

  // A session of `user` going through `steps` (fake_esme.js): a transceiver
  // when it waits for deliveries, else a transmitter.
  std::unique_ptr<FakeEsme> StartSteps(const std::string& user, const std::string& steps,
                                       int deliveries = 0) {
    FakeEsmeConfig config;
    config.bind = deliveries ? "bind_transceiver" : "bind_transmitter";
    config.system_id = user;
    config.password = kPassword;
    config.steps_json = steps;
    config.deliveries = deliveries;
    config.timeout_ms = 60000;
    return Esme(config);
  }
  // The same run to its end; the answers to the steps, in order.
  std::vector<JsonValue> RunSteps(const std::string& user, const std::string& steps,
                                  int deliveries = 0) {
    last_esme_ = StartSteps(user, steps, deliveries);
    if (!last_esme_) return {};
    EXPECT_EQ(last_esme_->Wait(70000), 0) << last_esme_->Output() << svc_->Output();
    return last_esme_->RecordsOf("step");
  }
  // Waits until `esme` has `count` answers to its steps; those answers.
  std::vector<JsonValue> StepAnswers(const FakeEsme& esme, size_t count) {
    std::vector<JsonValue> answers;
    EXPECT_TRUE(WaitUntil(
        [&] {
          answers = esme.RecordsOf("step");
          return answers.size() >= count;
        },
        60000))
        << esme.Output() << svc_->Output();
    return answers;
  }
  std::unique_ptr<FakeEsme> last_esme_;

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
  // The client's own segment is named by a number of the gateway's, not by
  // the client's 8-bit reference, which the next message may reuse.
  std::string segment_id = answers[4]["fields"]["message_id"].str();
  EXPECT_EQ(segment_id.rfind("SAR-447700900005-", 0), 0u) << segment_id;
  EXPECT_NE(segment_id.substr(0, 20), "SAR-447700900005-4a-") << segment_id;
  EXPECT_EQ(segment_id.substr(segment_id.size() - 4), "-2-1") << segment_id;
}

// A 209-character text splits into two segments; the marker at either end
// tells which message a segment belongs to.
std::string MarkedLongText(int i) {
  char marker[8];
  snprintf(marker, sizeof marker, "<%03d>", i);
  std::string text = marker;
  while (text.size() < 209 - 5) text += static_cast<char>('a' + text.size() % 26);
  return text + marker;
}

// The text of a submit_sm (hex octets) whose short_message is a 6-octet
// concatenation header and packed 7-bit text.
std::string SegmentText(const std::string& raw_hex) {
  std::string pdu;
  for (size_t i = 0; i + 1 < raw_hex.size(); i += 2)
    pdu += static_cast<char>(std::stoi(raw_hex.substr(i, 2), nullptr, 16));
  size_t at = 16;
  auto skip_text = [&] { at = pdu.find('\0', at) + 1; };
  skip_text();  // service_type
  at += 2;
  skip_text();  // source_addr
  at += 2;
  skip_text();  // destination_addr
  at += 3;
  skip_text();  // schedule_delivery_time
  skip_text();  // validity_period
  at += 4;
  if (at >= pdu.size()) return "";
  size_t length = static_cast<uint8_t>(pdu[at]);
  std::string octets = pdu.substr(at + 1, length);
  if (octets.size() < 6) return "";
  std::string hex;
  for (unsigned char c : octets.substr(6)) {
    char two[3];
    snprintf(two, sizeof two, "%02X", c);
    hex += two;
  }
  std::string septets;
  gsm::UnpackSeptetsHex(hex, gsm::FillPhase(6), &septets, 160);
  return septets;
}

// Adds the connection to the SMSC on `port` to the INI: `main` more lines of
// [RELAYCFG], `section` the lines of the connection's own section. Its name.
std::string ConnectSmsc(const std::string& home, int port, const std::string& section = "",
                        const std::string& main = "") {
  std::string name = "SMPP - 127.0.0.1:" + std::to_string(port);
  std::string ini;
  EXPECT_TRUE(fs::ReadFile(home + "RELAYCFG.INI", &ini).ok());
  ini += main + "Modem1=" + name + "\r\nInitRetryDelay=1\r\n";
  if (!section.empty()) ini += "[" + name + "]\r\n" + section;
  EXPECT_TRUE(fs::ReplaceFile(home + "RELAYCFG.INI", ini).ok());
  return name;
}

std::unique_ptr<FakeSmsc> SmppServerServiceTest::StartConnectedSmsc(FakeSmscConfig config,
                                                                    std::string* error,
                                                                    const std::string& section,
                                                                    const std::string& main) {
  config.port = HeldTcpPort();
  std::unique_ptr<FakeSmsc> smsc = FakeSmsc::Start(smsc_dir_.path(), config, error);
  if (smsc) ConnectSmsc(home(), smsc->port(), section, main);
  return smsc;
}

TEST_F(SmppServerServiceTest, LongSubmissionsToOneNumberAllReachTheSmscUnderTheirOwnIds) {
  constexpr int kMessages = 300;
  FakeSmscConfig smsc_config;
  std::string error;
  auto smsc = StartConnectedSmsc(smsc_config, &error);
  ASSERT_TRUE(smsc) << error;
  StartService();  // the day's limit of 1000 leaves room for the 600 segments
  FakeEsmeConfig config;
  config.bind = "bind_transmitter";
  config.system_id = kUser;
  config.password = kPassword;
  config.timeout_ms = 170000;
  for (int i = 0; i < kMessages; ++i)
    config.submits.push_back({"447700900009", MarkedLongText(i), 0, 0, true});
  auto esme = Esme(config);
  ASSERT_TRUE(esme);
  ASSERT_EQ(esme->Wait(180000), 0) << svc_->Output();

  std::vector<JsonValue> answers = esme->RecordsOf("submit_sm_resp");
  ASSERT_EQ(answers.size(), size_t{kMessages});
  std::set<std::string> ids;
  for (const JsonValue& a : answers) {
    EXPECT_EQ(a["command_status"].integer(), 0);
    ids.insert(a["fields"]["message_id"].str());
  }
  EXPECT_EQ(ids.size(), size_t{kMessages}) << "a message id was handed out twice";

  ASSERT_TRUE(smsc->WaitFor("submit_sm", 2 * kMessages, 180000)) << svc_->Output();
  std::vector<JsonValue> submits = smsc->RecordsOf("submit_sm");
  EXPECT_EQ(submits.size(), size_t{2 * kMessages});
  std::set<std::string> firsts, seconds;
  for (const JsonValue& r : submits) {
    std::string text = SegmentText(r["raw"].str());
    ASSERT_NE(text.rfind('<'), std::string::npos) << r["raw"].str();
    if (text[0] == '<') {
      firsts.insert(text.substr(0, 5));
    } else {
      // A packed segment may end in a padding septet after the marker.
      seconds.insert(text.substr(text.rfind('<'), 5));
    }
  }
  for (int i = 0; i < kMessages; ++i) {
    std::string marker = MarkedLongText(i).substr(0, 5);
    EXPECT_TRUE(firsts.count(marker)) << "first segment of " << marker << " never sent";
    EXPECT_TRUE(seconds.count(marker)) << "second segment of " << marker << " never sent";
  }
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

// Submissions that could never be delivered are answered with the status
// naming the fault, and leave no file and no charge behind.
TEST_F(SmppServerServiceTest, UndeliverableSubmissionsAreRefusedWithTheirFaultAndCostNothing) {
  const std::string kTo = "447700900123";
  // Mandatory fields of submit_sm after destination_addr, with sm_length.
  auto tail = [](uint8_t esm_class, uint8_t sm_length) {
    std::string t;
    t += static_cast<char>(esm_class);
    t += std::string(2, '\0');  // protocol_id, priority_flag
    t += std::string(2, '\0');  // schedule_delivery_time, validity_period
    t += std::string(4, '\0');  // registered_delivery, replace, data_coding, default id
    t += static_cast<char>(sm_length);
    return t;
  };
  const std::string head = std::string(1, '\0') + "\x01\x01" + "4477" + '\0' + "\x01\x01";
  std::string payload_tlv = std::string("\x04\x24\xEA\x60", 4) + "abc";  // 60,000 claimed, 3 held
  std::string sar = std::string("\x02\x0C\x00\x02\x00\x07", 6) +         // sar_msg_ref_num 7
                    std::string("\x02\x0E\x00\x01\x03", 5) +             // sar_total_segments 3
                    std::string("\x02\x0F\x00\x01\x09", 5);              // sar_segment_seqnum 9
  std::string data_sm_head = head + kTo + '\0' + std::string(3, '\0');   // esm, registered, dcs
  struct Case {
    const char* what;
    uint32_t command;
    std::string body;
    uint32_t status;
  } cases[] = {
      {"empty destination_addr", 0x04, head + '\0' + tail(0, 2) + "hi", 0x0B},
      {"destination_addr without its NUL at the end", 0x04, head + kTo, 0x0B},
      {"destination_addr running into the next fields", 0x04,
       head + kTo + "\x40\x01\x01" + "x" + std::string("\x01\x01\x01\x01\x05hello"), 0x0B},
      {"sm_length 200 with 2 octets of text", 0x04, head + kTo + '\0' + tail(0, 200) + "hi", 0x01},
      {"message_payload claiming 60,000 octets", 0x04, head + kTo + '\0' + tail(0, 0) + payload_tlv,
       0xC2},
      {"UDH part 9 of 3", 0x04,
       head + kTo + '\0' + tail(0x40, 8) + std::string("\x05\x00\x03\x2A\x03\x09", 6) + "hi", 0x43},
      {"UDH longer than the message", 0x04,
       head + kTo + '\0' + tail(0x40, 3) + std::string("\x09") + "ab", 0x43},
      {"data_sm numbering part 9 of 3", 0x0103,
       data_sm_head + sar + payload_tlv.substr(0, 2) + std::string("\x00\x02", 2) + "hi", 0xC4},
      {"body ending inside the mandatory fields", 0x04, head + kTo + '\0' + "\x00\x00", 0x02},
  };
  StartService();
  RawClient client(smpp_port_);
  ASSERT_TRUE(client.connected());
  client.Send(0x00000002, 1, RawClient::Bind(kUser, kPassword));
  ASSERT_EQ(client.NextStatus(10000), 0) << "bind_transmitter";
  uint32_t sequence = 2;
  for (const Case& c : cases) {
    client.Send(c.command, sequence++, c.body);
    EXPECT_EQ(client.NextStatus(10000), int64_t{c.status}) << c.what;
  }
  auto queued = [&] {
    size_t count = 0;
    for (const std::string& dir : {home() + "Q/", home() + "Q/" + kUser + "/"}) {
      std::vector<std::string> names;
      (void)fs::ListDir(dir, "*.req", fs::EntryKind::kFile, &names);
      count += names.size();
    }
    return count;
  };
  auto charged = [&] {
    std::vector<std::string> names;
    (void)fs::ListDir(home() + "USERS/" + kUser + "/", "*.QTA", fs::EntryKind::kFile, &names);
    return !names.empty();
  };
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(charged());
  // The same client's sound submission is taken, written and charged.
  client.Send(0x04, sequence++, RawClient::Submit(kTo, "fine"));
  EXPECT_EQ(client.NextStatus(10000), 0);
  EXPECT_EQ(queued(), 1u);
  EXPECT_TRUE(charged());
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

// Files in the batch levels of the queue go with those at its top, in the
// order they were written; a folder that is no batch level is left alone.
// Batch levels once drained are removed, so later rounds no longer list them.
TEST_F(SmppServerServiceTest, TheUsersQueueBatchLevelsAreDeliveredInOrder) {
  std::string queue_dir = home() + "USERS/" + kUser + "/Q/";
  const std::vector<std::string> files = {"M1.req", "6571A000/M2.req", "M3.req", "6571A001/M4.req",
                                          "kept/M5.req"};
  for (size_t i = 0; i < files.size(); ++i) {
    std::string path = queue_dir + files[i];
    ASSERT_TRUE(fs::MakeDirs(std::string(fs::DirName(path))).ok());
    ASSERT_EQ(fs::PublishNew(path,
                             "[SMS]\r\nSender=12345\r\nPhoneNumber=447700900001\r\n"
                             "Data=reply " +
                                 std::to_string(i + 1) + "\r\n"),
              fs::PublishResult::kPublished);
  }
  StartService();
  FakeEsmeConfig receiver;
  receiver.bind = "bind_receiver";
  receiver.system_id = kUser;
  receiver.password = kPassword;
  receiver.deliveries = 4;
  auto r = Esme(receiver);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Wait(30000), 0) << svc_->Output();
  std::vector<JsonValue> got = r->RecordsOf("deliver_sm");
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i]["fields"]["short_message"]["message"].str(), "reply " + std::to_string(i + 1));
  for (size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(WaitUntil([&] { return !fs::Exists(queue_dir + files[i]); }, 5000)) << files[i];
  EXPECT_TRUE(fs::Exists(queue_dir + files[4]));
  // The next receiver's rounds find the levels drained and remove them.
  RawClient client(smpp_port_);
  ASSERT_TRUE(client.connected());
  client.Send(0x00000001, 1, RawClient::Bind(kUser, kPassword));  // bind_receiver
  ASSERT_EQ(client.NextStatus(10000), 0) << svc_->Output();
  for (const char* level : {"6571A000", "6571A001"})
    EXPECT_TRUE(WaitUntil([&] { return !fs::Exists(queue_dir + level); }, 20000)) << level;
  EXPECT_TRUE(fs::Exists(queue_dir + files[4]));
}

// A file written into the queue while the receiver's session is bound and
// idle, after the scan that delivered the one before, still reaches it: the
// session looks at its queue again without being told.
TEST_F(SmppServerServiceTest, AFileQueuedWhileTheReceiverIdlesIsDelivered) {
  std::string queue_dir = home() + "USERS/" + kUser + "/Q/";
  auto body = [](int i) {
    return "[SMS]\r\nSender=12345\r\nPhoneNumber=447700900001\r\nData=late " + std::to_string(i) +
           "\r\n";
  };
  StartService();
  FakeEsmeConfig receiver;
  receiver.bind = "bind_receiver";
  receiver.system_id = kUser;
  receiver.password = kPassword;
  receiver.deliveries = 2;
  receiver.timeout_ms = 60000;
  auto r = Esme(receiver);
  ASSERT_TRUE(r);
  ASSERT_TRUE(fs::MakeDirs(queue_dir).ok());
  ASSERT_EQ(fs::PublishNew(queue_dir + "L1.req", body(1)), fs::PublishResult::kPublished);
  // The scan that delivered the first file is over when its answer is in.
  ASSERT_TRUE(WaitUntil([&] { return r->RecordsOf("deliver_sm").size() >= 1; }, 20000))
      << svc_->Output();
  ASSERT_EQ(fs::PublishNew(queue_dir + "L2.req", body(2)), fs::PublishResult::kPublished);
  ASSERT_EQ(r->Wait(70000), 0) << svc_->Output();
  std::vector<JsonValue> got = r->RecordsOf("deliver_sm");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["fields"]["short_message"]["message"].str(), "late 2");
}

// What a client sends right behind its answer to a deliver_sm is read with
// that answer while the delivery waits for it; it is still handled at once,
// not when the client happens to send something more.
TEST_F(SmppServerServiceTest, WhatComesWithADeliveryAnswerIsHandledAtOnce) {
  std::string queue_dir = home() + "USERS/" + kUser + "/Q/";
  StartService();
  ASSERT_TRUE(fs::MakeDirs(queue_dir).ok());
  ASSERT_EQ(fs::PublishNew(queue_dir + "E1.req",
                           "[SMS]\r\nSender=12345\r\nPhoneNumber=447700900001\r\nData=ping\r\n"),
            fs::PublishResult::kPublished);
  RawClient client(smpp_port_);
  ASSERT_TRUE(client.connected());
  client.Send(0x00000001, 1, RawClient::Bind(kUser, kPassword));  // bind_receiver
  std::vector<uint32_t> sequences;
  ASSERT_EQ(client.ReadCommands(3000, nullptr, &sequences),
            (std::vector<uint32_t>{0x80000001, 0x00000005}))
      << svc_->Output();
  // The deliver_sm_resp (empty message_id) and an enquire_link in one write.
  client.SendRaw(RawClient::Header(17, 0x80000005, sequences[1]) + std::string(1, '\0') +
                 RawClient::Header(16, 0x00000015, 2));
  EXPECT_EQ(client.ReadCommands(5000), std::vector<uint32_t>{0x80000015}) << svc_->Output();
}

// A deliver_sm the client refuses as throttled (0x58) or with its queue full
// (0x14) keeps its file with a retry record; any other refusal drops it. The
// debug log says which with the file, the account and the status.
TEST_F(SmppServerServiceTest, ADeliveryTheClientRefusesIsKeptOrDroppedAndLogged) {
  std::string queue_dir = home() + "USERS/" + kUser + "/Q/";
  struct Case {
    const char* file;
    uint32_t status;
    bool kept;
  } cases[] = {{"T1.req", 0x58, true}, {"T2.req", 0x14, true}, {"T3.req", 0x45, false}};
  ASSERT_TRUE(fs::MakeDirs(queue_dir).ok());
  for (const Case& c : cases)
    ASSERT_EQ(fs::PublishNew(queue_dir + c.file,
                             "[SMS]\r\nSender=12345\r\nPhoneNumber=447700900001\r\nData=" +
                                 std::string(c.file) + "\r\n"),
              fs::PublishResult::kPublished);
  StartService();
  RawClient client(smpp_port_);
  ASSERT_TRUE(client.connected());
  client.Send(0x00000001, 1, RawClient::Bind(kUser, kPassword));  // bind_receiver
  ASSERT_EQ(client.NextStatus(10000), 0) << svc_->Output();
  // The files go oldest first, each once the answer to the one before is in.
  for (const Case& c : cases) {
    uint32_t command = 0, sequence = 0;
    ASSERT_TRUE(client.NextPdu(20000, &command, nullptr, &sequence)) << c.file << svc_->Output();
    ASSERT_EQ(command, 0x00000005u) << c.file;
    client.SendRaw(RawClient::Header(17, 0x80000005, sequence, c.status) + std::string(1, '\0'));
  }
  for (const Case& c : cases) {
    std::string path = queue_dir + c.file;
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::string text;
          if (!c.kept) return !fs::Exists(path);
          return fs::ReadFile(path, &text).ok() &&
                 text.find("[ErrorDetail]\r\nRetryCount=1\r\n") != std::string::npos;
        },
        20000))
        << c.file;
    char line[256];
    snprintf(line, sizeof line, "deliver_sm of %s for %s refused with status 0x%X; %s",
             path.c_str(), kUser, c.status, c.kept ? "kept with RetryCount=1" : "message dropped");
    EXPECT_TRUE(WaitUntil([&] { return svc_->Output().find(line) != std::string::npos; }, 20000))
        << line << "\n"
        << svc_->Output();
  }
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

// Connections that never bind cannot lock out an application: 300 of them
// from ten addresses (30 each, under the per-address limit) fill the unbound
// share, and a binding application is answered at once all the same. The
// unbound ones that are left are closed after the bind wait.
TEST_F(SmppServerServiceTest, ConnectionsThatNeverBindCannotLockOutABindingApplication) {
  RaiseDescriptorLimit();
  StartService();
  std::vector<int> idle;
  for (int address = 1; address <= 10; ++address) {
    for (int i = 0; i < 30; ++i) {
      int fd = ConnectFrom(smpp_port_, Loopback(4, address));
      if (fd >= 0) idle.push_back(fd);
    }
  }
  ASSERT_EQ(idle.size(), 300u);
  auto open_count = [&] {
    size_t open = 0;
    for (int fd : idle) open += Pending(fd).empty();
    return open;
  };
  // The share (a quarter of the 256 sessions) keeps the newest waiting.
  ASSERT_TRUE(WaitUntil([&] { return open_count() <= 64; }, 10000)) << open_count();
  RawClient app(smpp_port_);
  ASSERT_TRUE(app.connected());
  app.Send(0x00000009, 1, RawClient::Bind(kUser, kPassword));
  std::vector<uint32_t> statuses;
  EXPECT_EQ(app.ReadCommands(2000, &statuses), std::vector<uint32_t>{0x80000009}) << svc_->Output();
  EXPECT_EQ(statuses, std::vector<uint32_t>{0});
  // The bind wait is 30 s, not 120.
  EXPECT_TRUE(WaitUntil([&] { return open_count() == 0; }, 45000)) << open_count();
  for (int fd : idle) close(fd);
  app.Send(0x00000015, 2, "");
  EXPECT_EQ(app.ReadCommands(2000), std::vector<uint32_t>{0x80000015});
}

// Idle sessions cost no thread each: 200 applications bound from ten
// addresses leave the service's thread count where it was, and each session
// still answers what it is sent in the order it was sent.
TEST_F(SmppServerServiceTest, IdleSessionsCostNoThreadEachAndAnswersKeepTheirOrder) {
  std::string ini;
  ASSERT_TRUE(fs::ReadFile(home() + "RELAYCFG.INI", &ini).ok());
  ASSERT_TRUE(
      fs::ReplaceFile(home() + "RELAYCFG.INI", ini + "SMPPServerMaxConnectionsPerUser=300\r\n")
          .ok());
  RaiseDescriptorLimit();
  StartService();
  int before = ThreadCount(svc_->pid());
  std::vector<int> sessions;
  const std::string bind =
      RawClient::Header(static_cast<uint32_t>(16 + RawClient::Bind(kUser, kPassword).size()),
                        0x00000009, 1) +
      RawClient::Bind(kUser, kPassword);
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectFrom(smpp_port_, Loopback(5, 1 + i / 20));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, bind.data(), bind.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bind.size()));
    sessions.push_back(fd);
  }
  size_t bound = 0;
  for (int fd : sessions) {
    char head[16];
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bound += recv(fd, head, sizeof head, MSG_WAITALL) == 16 && head[4] == '\x80' && head[11] == 0;
  }
  ASSERT_EQ(bound, 200u) << svc_->Output();
  int after = ThreadCount(svc_->pid());
  std::printf("200 bound sessions: threads %d -> %d\n", before, after);
  EXPECT_LE(after - before, 20);
  // A pipelined burst on a fresh session: submits and enquire_links answered
  // in the order sent.
  RawClient app(smpp_port_);
  ASSERT_TRUE(app.connected());
  app.Send(0x00000009, 1, RawClient::Bind(kUser, kPassword));
  ASSERT_EQ(app.ReadCommands(2000), std::vector<uint32_t>{0x80000009});
  std::string burst;
  for (uint32_t seq = 2; seq < 102; ++seq) {
    std::string body = seq % 2 ? RawClient::Submit("44770090" + std::to_string(seq), "x") : "";
    burst += RawClient::Header(static_cast<uint32_t>(16 + body.size()),
                               seq % 2 ? 0x00000004 : 0x00000015, seq) +
             body;
  }
  app.SendRaw(burst);
  std::vector<uint32_t> sequences;
  std::vector<uint32_t> got = app.ReadCommands(3000, nullptr, &sequences);
  ASSERT_EQ(got.size(), 100u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(sequences[i], i + 2);
    EXPECT_EQ(got[i], i % 2 ? 0x80000004u : 0x80000015u);
  }
  // A bind with twenty submits behind it in one write: everything the
  // library read with the bind is answered too, without waiting for more.
  RawClient eager(smpp_port_);
  ASSERT_TRUE(eager.connected());
  std::string bind_and_submits = bind;
  for (uint32_t seq = 2; seq <= 21; ++seq) {
    std::string body = RawClient::Submit("4477009" + std::to_string(seq), "eager");
    bind_and_submits +=
        RawClient::Header(static_cast<uint32_t>(16 + body.size()), 0x00000004, seq) + body;
  }
  eager.SendRaw(bind_and_submits);
  sequences.clear();
  got = eager.ReadCommands(3000, nullptr, &sequences);
  ASSERT_EQ(got.size(), 21u) << svc_->Output();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(sequences[i], i + 1);
    EXPECT_EQ(got[i], i == 0 ? 0x80000009u : 0x80000004u);
  }
  for (int fd : sessions) close(fd);
}

// The whole loop: a client's message leaves through the gateway's SMPP
// connection to an SMSC, and the SMSC's delivery receipt comes back to the
// same client carrying the id the client was given; a message from a phone
// routed to the client's account reaches it too.
TEST_F(SmppServerServiceTest, ReceiptFromTheSmscReachesTheSubmittingClient) {
  FakeSmscConfig smsc_config;
  smsc_config.extra_json =
      "\"receipts\": {\"form\": \"esm\"}, \"deliveries\": [{\"source_addr\": \"447700900077\","
      " \"destination_addr\": \"12345\", \"short_message\": \"MO for alice\"}]";
  std::string error;
  auto smsc = StartConnectedSmsc(
      smsc_config, &error,
      "Receive=Yes\r\nReceiveSingleConnection=Yes\r\nRouteLocal=" + std::string(kUser) + "\r\n");
  ASSERT_TRUE(smsc) << error;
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
  std::string error;
  auto smsc = StartConnectedSmsc(
      smsc_config, &error, "UserName=gateway\r\nPassword=" + std::string(kGatewayOwn) + "\r\n",
      "Debug=Yes\r\n");
  ASSERT_TRUE(smsc) << error;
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

// Without RouteLocal, only the account recorded with the SMSC's message id
// can bring a receipt back to the client that submitted the message: one at a
// time and through a window of submissions in flight.
void SmppServerServiceTest::ExpectReceiptFindsItsClient(int window, const std::string& receipts,
                                                        const std::string& main) {
  FakeSmscConfig smsc_config;
  smsc_config.extra_json = "\"receipts\": " + receipts;
  std::string error;
  auto smsc = StartConnectedSmsc(
      smsc_config, &error,
      "Receive=Yes\r\nReceiveSingleConnection=Yes\r\nWindowSize=" + std::to_string(window) + "\r\n",
      main);
  ASSERT_TRUE(smsc) << error;
  StartService();
  FakeEsmeConfig config;
  config.system_id = kUser;
  config.password = kPassword;
  config.submits = {{"447700900002", "receipt wanted", -1, 1}};
  config.deliveries = 1;
  config.timeout_ms = 60000;
  auto esme = Esme(config);
  ASSERT_TRUE(esme);
  ASSERT_EQ(esme->Wait(70000), 0) << svc_->Output();
  std::vector<JsonValue> answers = esme->RecordsOf("submit_sm_resp");
  ASSERT_EQ(answers.size(), 1u);
  std::vector<JsonValue> receipts = esme->RecordsOf("deliver_sm");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_TRUE(receipts[0]["fields"]["esm_class"].integer() & 0x04);
  EXPECT_EQ(receipts[0]["fields"]["receipted_message_id"].str(),
            answers[0]["fields"]["message_id"].str());
  // The receipt's way into the account's queue is in the debug output.
  std::string queued = "Receipt for message " + answers[0]["fields"]["message_id"].str() +
                       " queued for " + std::string(kUser) + ": " + home() + "USERS/" + kUser +
                       "/Q/";
  EXPECT_TRUE(WaitUntil([&] { return svc_->Output().find(queued) != std::string::npos; }, 10000))
      << svc_->Output();
}

TEST_F(SmppServerServiceTest, ReceiptFindsItsClientWithoutRouteLocal) {
  ExpectReceiptFindsItsClient(0);
}

TEST_F(SmppServerServiceTest, ReceiptFindsItsClientThroughAWindowedLink) {
  ExpectReceiptFindsItsClient(10);
}

// With inbound batching on, the receipt is written into a batch level of the
// account's queue, where the client's session finds it too.
TEST_F(SmppServerServiceTest, ReceiptFindsItsClientThroughABatchLevelOfItsQueue) {
  ExpectReceiptFindsItsClient(0, "{\"form\": \"esm\"}", "EnableBulkSmsIn=Yes\r\n");
  std::vector<std::string> levels;
  ASSERT_TRUE(
      fs::ListDir(home() + "USERS/" + kUser + "/Q/", "*", fs::EntryKind::kDirectory, &levels).ok());
  EXPECT_EQ(levels.size(), 1u) << "the receipt went through a batch level";
}

// Many SMSCs send the receipt before the submit_sm_resp that gives the id it
// names: the receipt cannot be resolved on arrival, and must still reach the
// client once the id is recorded, over either kind of link.
TEST_F(SmppServerServiceTest, ReceiptAheadOfItsSubmitResponseFindsItsClientThroughAWindowedLink) {
  ExpectReceiptFindsItsClient(10, "{\"form\": \"esm\", \"before\": true}");
}

TEST_F(SmppServerServiceTest, ReceiptAheadOfItsSubmitResponseFindsItsClient) {
  ExpectReceiptFindsItsClient(0, "{\"form\": \"tlv\", \"before\": true}");
}

// A capture of the SMPP port on the loopback interface with dumpcap, which
// writes its own output to a file, never to the run's output; the guard
// stops it however the test ends.
class PortCapture {
 public:
  PortCapture(const std::string& dir, uint16_t port)
      : pcap_(dir + "server.pcap"), port_(std::to_string(port)) {
    std::string error;
    guard_ = std::make_unique<ChildGuard>(
        StartChildToFile({"dumpcap", "-q", "-i", "lo", "-f", "tcp port " + port_, "-w", pcap_},
                         dir + "dumpcap.txt", &error),
        SIGINT);
    EXPECT_GT(guard_->pid(), 0) << error;
    EXPECT_TRUE(WaitUntil([&] { return fs::Exists(pcap_); }, 10000)) << "dumpcap did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  void Stop() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    guard_->Stop();
  }

  // tshark's reading of the capture with `more` arguments.
  ProcessResult Tshark(std::vector<std::string> more) const {
    std::vector<std::string> args = {"tshark", "-n", "-r",
                                     pcap_,    "-d", "tcp.port==" + port_ + ",smpp"};
    args.insert(args.end(), more.begin(), more.end());
    return RunProcess(args, 60000);
  }

  // Every command in `commands` was sent by the server, and no frame is
  // malformed or draws an expert warning. Only the SMPP layer is judged:
  // TCP's own analysis (retransmissions, D-SACK after a lost FIN on a busy
  // machine) says nothing of the PDUs. Every expert item of a frame is
  // listed with its group, and the sequence group, where TCP files its
  // analysis, is left out.
  void ExpectServerPdusDecode(const std::vector<std::string>& commands) const {
    ProcessResult sent =
        Tshark({"-Y", "smpp && tcp.srcport==" + port_, "-T", "fields", "-e", "smpp.command_id"});
    ASSERT_EQ(sent.exit_code, 0) << sent.output;
    for (const std::string& command : commands)
      EXPECT_NE(sent.output.find(command), std::string::npos) << command << "\n" << sent.output;
    ProcessResult experts =
        Tshark({"-Y", "smpp || _ws.malformed", "-T", "fields", "-E", "aggregator=|", "-E",
                "occurrence=a", "-e", "frame.number", "-e", "_ws.malformed", "-e",
                "_ws.expert.severity", "-e", "_ws.expert.group", "-e", "_ws.expert.message"});
    ASSERT_EQ(experts.exit_code, 0) << experts.output;
    constexpr uint32_t kWarning = 0x00600000, kSequenceGroup = 0x02000000;
    for (std::string_view line : Split(experts.output, "\n")) {
      std::vector<std::string_view> fields = Split(line, "\t");
      if (fields.size() < 5) continue;
      EXPECT_EQ(fields[1], "") << "malformed frame " << fields[0];
      std::vector<std::string_view> severities = Split(fields[2], "|"),
                                    groups = Split(fields[3], "|"),
                                    messages = Split(fields[4], "|");
      for (size_t i = 0; i < severities.size() && i < groups.size(); ++i) {
        if (ParseLeadingUInt(groups[i]) == kSequenceGroup) continue;
        EXPECT_LT(ParseLeadingUInt(severities[i]), kWarning)
            << "frame " << fields[0] << ": " << (i < messages.size() ? messages[i] : "");
      }
    }
  }

 private:
  std::string pcap_;
  std::string port_;
  std::unique_ptr<ChildGuard> guard_;
};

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
  PortCapture capture(home(), smpp_port_);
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
  capture.Stop();
  capture.ExpectServerPdusDecode(
      {"0x80000009", "0x80000004", "0x00000005", "0x80000015", "0x80000006"});
}

// ---- submit_multi, cancel_sm, replace_sm ------------------------------------

constexpr const char* kFrom =
    R"("source_addr": "447700900001", "source_addr_ton": 1, "source_addr_npi": 1)";

std::string Dest(const std::string& number) {
  return R"({"dest_addr_ton": 1, "dest_addr_npi": 1, "destination_addr": ")" + number + R"("})";
}

std::string TextHex(const std::string& text) { return ToLowerAscii(HexEncode(text)); }

// A submit_sm scheduled an hour ahead (step 0 of a steps list).
std::string ScheduledSubmit(const std::string& to, const std::string& text) {
  return std::string(R"({"command": "submit_sm", "params": {)") + kFrom +
         R"(, "destination_addr": ")" + to + R"(", "short_message": ")" + text +
         R"(", "schedule_delivery_time": "000000010000000R"}})";
}

bool InDelayTree(const std::string& path) { return path.find("/DELAYQ/") != std::string::npos; }

// One text to four numbers from an account whose day allows three more
// messages: the three within the limit reach the SMSC, the fourth is listed
// as refused with the over-quota status, and the receipts of all three carry
// the one id the server answered.
TEST_F(SmppServerServiceTest, SubmitMultiReachesEachNumberUnderOneIdAndListsTheRefusedOne) {
  FakeSmscConfig smsc_config;
  smsc_config.extra_json = "\"receipts\": {\"form\": \"esm\"}";
  std::string error;
  auto smsc =
      StartConnectedSmsc(smsc_config, &error, "Receive=Yes\r\nReceiveSingleConnection=Yes\r\n");
  ASSERT_TRUE(smsc) << error;
  StartService();
  std::string steps = std::string(R"([{"command": "submit_multi", "params": {)") + kFrom +
                      R"(, "registered_delivery": 1, "short_message": "To all of you",
                      "dest_address": [)" +
                      Dest("447700900011") + ", " + Dest("447700900012") + ", " +
                      Dest("447700900013") + ", " + Dest("447700900014") + "]}}]";
  std::vector<JsonValue> answers = RunSteps("three", steps, 3);
  ASSERT_EQ(answers.size(), 1u);
  const JsonValue& answer = answers[0];
  EXPECT_EQ(answer["answer"].str(), "submit_multi_resp");
  EXPECT_EQ(answer["command_status"].integer(), 0);
  std::string id = answer["fields"]["message_id"].str();
  ASSERT_FALSE(id.empty());
  const std::vector<JsonValue>& refused = answer["fields"]["unsuccess_sme"].items();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["destination_addr"].str(), "447700900014");
  EXPECT_EQ(refused[0]["error_status_code"].integer(), 0x58);

  ASSERT_TRUE(smsc->WaitFor("submit_sm", 3, 30000)) << svc_->Output();
  std::set<std::string> reached;
  for (const JsonValue& r : smsc->RecordsOf("submit_sm"))
    reached.insert(r["fields"]["destination_addr"].str());
  EXPECT_EQ(reached, (std::set<std::string>{"447700900011", "447700900012", "447700900013"}));
  std::vector<JsonValue> receipts = last_esme_->RecordsOf("deliver_sm");
  ASSERT_EQ(receipts.size(), 3u);
  for (const JsonValue& r : receipts)
    EXPECT_EQ(r["fields"]["receipted_message_id"].str(), id) << "a receipt under another id";
}

// A distribution list among the destinations stands for each of its members.
TEST_F(SmppServerServiceTest, SubmitMultiToADistributionListReachesEachMember) {
  ASSERT_TRUE(fs::MakeDirs(home() + "DLists/" + kUser).ok());
  ASSERT_TRUE(fs::ReplaceFile(home() + "DLists/" + kUser + "/friends.TXT",
                              "447700900061 - Ann\r\n447700900062\r\n")
                  .ok());
  FakeSmscConfig smsc_config;
  std::string error;
  auto smsc = StartConnectedSmsc(smsc_config, &error);
  ASSERT_TRUE(smsc) << error;
  StartService();
  std::string steps =
      std::string(R"([{"command": "submit_multi", "params": {)") + kFrom +
      R"(, "short_message": "To the list", "dest_address": [{"dl_name": "friends"}, )" +
      Dest("447700900063") + "]}}]";
  std::vector<JsonValue> answers = RunSteps(kUser, steps);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["command_status"].integer(), 0);
  EXPECT_TRUE(answers[0]["fields"]["unsuccess_sme"].items().empty());
  ASSERT_TRUE(smsc->WaitFor("submit_sm", 3, 30000)) << svc_->Output();
  std::set<std::string> reached;
  for (const JsonValue& r : smsc->RecordsOf("submit_sm"))
    reached.insert(r["fields"]["destination_addr"].str());
  EXPECT_EQ(reached, (std::set<std::string>{"447700900061", "447700900062", "447700900063"}));
}

// A message scheduled an hour ahead waits in the delay tree until the client
// withdraws it; then it is gone, a second cancel finds nothing to withdraw,
// and the SMSC only ever gets the message sent at once.
TEST_F(SmppServerServiceTest, CancelWithdrawsAScheduledMessageWhichIsThenNeverSent) {
  FakeSmscConfig smsc_config;
  std::string error;
  auto smsc = StartConnectedSmsc(smsc_config, &error);
  ASSERT_TRUE(smsc) << error;
  StartService();
  std::string go = home() + "go";
  std::string steps = "[" + ScheduledSubmit("447700900021", "an hour from now") +
                      R"(, {"command": "submit_sm", "params": {)" + kFrom +
                      R"(, "destination_addr": "447700900022", "short_message": "at once"}},
      {"command": "cancel_sm", "id_from": 0, "wait_file": ")" +
                      go +
                      R"(", "params": {}},
      {"command": "cancel_sm", "id_from": 0, "params": {}}])";
  auto esme = StartSteps(kUser, steps);
  ASSERT_TRUE(esme);
  std::vector<JsonValue> answers = StepAnswers(*esme, 2);
  ASSERT_GE(answers.size(), 2u);
  ASSERT_EQ(answers[0]["command_status"].integer(), 0);
  std::string id = answers[0]["fields"]["message_id"].str();
  std::map<std::string, queue::SmsMessage> waiting = QueuedFilesOf(id);
  ASSERT_EQ(waiting.size(), 1u) << id;
  EXPECT_TRUE(InDelayTree(waiting.begin()->first)) << waiting.begin()->first;
  ASSERT_TRUE(smsc->WaitFor("submit_sm", 1, 30000)) << svc_->Output();

  ASSERT_TRUE(fs::TouchFile(go).ok());
  ASSERT_EQ(esme->Wait(30000), 0) << esme->Output() << svc_->Output();
  answers = esme->RecordsOf("step");
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[2]["answer"].str(), "cancel_sm_resp");
  EXPECT_EQ(answers[2]["command_status"].integer(), 0);
  EXPECT_EQ(answers[3]["command_status"].integer(), 0x11) << "withdrawn twice";
  EXPECT_TRUE(QueuedFilesOf(id).empty()) << "the cancelled message is still queued";
  for (const JsonValue& r : smsc->RecordsOf("submit_sm"))
    EXPECT_EQ(r["fields"]["destination_addr"].str(), "447700900022");
}

// A scheduled message gets a new text (and a receipt request) in place; a
// new time moves it within the delay tree under the same id.
TEST_F(SmppServerServiceTest, ReplaceChangesAScheduledMessagesTextAndTime) {
  StartService();
  std::string go = home() + "go";
  std::string steps = "[" + ScheduledSubmit("447700900031", "old text") +
                      R"(, {"command": "replace_sm", "id_from": 0, "short_message_hex": ")" +
                      TextHex("new text") + R"(", "params": {"registered_delivery": 1}},
      {"command": "replace_sm", "id_from": 0, "wait_file": ")" +
                      go + R"(", "short_message_hex": ")" + TextHex("later text") +
                      R"(", "params": {"schedule_delivery_time": "000000020000000R"}}])";
  auto esme = StartSteps(kUser, steps);
  ASSERT_TRUE(esme);
  std::vector<JsonValue> answers = StepAnswers(*esme, 2);
  ASSERT_GE(answers.size(), 2u);
  std::string id = answers[0]["fields"]["message_id"].str();
  EXPECT_EQ(answers[1]["answer"].str(), "replace_sm_resp");
  EXPECT_EQ(answers[1]["command_status"].integer(), 0);
  std::map<std::string, queue::SmsMessage> first = QueuedFilesOf(id);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.begin()->second.data, "new text");
  EXPECT_EQ(first.begin()->second.phone_number, "447700900031");
  EXPECT_TRUE(first.begin()->second.option_flags & queue::kFlagReceiptRequested);

  ASSERT_TRUE(fs::TouchFile(go).ok());
  ASSERT_EQ(esme->Wait(30000), 0) << esme->Output() << svc_->Output();
  answers = esme->RecordsOf("step");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2]["command_status"].integer(), 0);
  std::map<std::string, queue::SmsMessage> second = QueuedFilesOf(id);
  ASSERT_EQ(second.size(), 1u) << "the old file was left behind or the new one lost";
  EXPECT_EQ(second.begin()->second.data, "later text");
  EXPECT_TRUE(InDelayTree(second.begin()->first));
  EXPECT_NE(second.begin()->first, first.begin()->first) << "not moved to the new time";
}

// query_sm follows a message: ENROUTE while no SMSC takes it, DELIVERED with
// a final date once the SMSC's receipt has come back.
TEST_F(SmppServerServiceTest, QueryFollowsAMessageFromEnrouteToDelivered) {
  FakeSmscConfig smsc_config;
  smsc_config.port = HeldTcpPort();
  smsc_config.extra_json = "\"receipts\": {\"form\": \"esm\"}";
  ConnectSmsc(home(), smsc_config.port, "Receive=Yes\r\nReceiveSingleConnection=Yes\r\n");
  StartService();
  std::string go = home() + "go";
  std::string steps = std::string(R"([{"command": "submit_sm", "params": {)") + kFrom +
                      R"(, "destination_addr": "447700900071", "short_message": "track me",
                           "registered_delivery": 1}},
      {"command": "query_sm", "id_from": 0, "params": {}},
      {"command": "query_sm", "id_from": 0, "wait_file": ")" +
                      go + R"(", "until_state": 2, "params": {}}])";
  auto esme = StartSteps(kUser, steps, 1);
  ASSERT_TRUE(esme);
  std::vector<JsonValue> answers = StepAnswers(*esme, 2);
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers[1]["answer"].str(), "query_sm_resp");
  EXPECT_EQ(answers[1]["command_status"].integer(), 0);
  EXPECT_EQ(answers[1]["fields"]["message_state"].integer(), 1) << "not ENROUTE while queued";
  EXPECT_TRUE(answers[1]["fields"]["final_date"].str().empty());
  EXPECT_EQ(answers[1]["fields"]["message_id"].str(), answers[0]["fields"]["message_id"].str());

  std::string error;
  auto smsc = FakeSmsc::Start(smsc_dir_.path(), smsc_config, &error);
  ASSERT_TRUE(smsc) << error;
  ASSERT_TRUE(fs::TouchFile(go).ok());
  ASSERT_EQ(esme->Wait(70000), 0) << esme->Output() << svc_->Output();
  answers = esme->RecordsOf("step");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2]["fields"]["message_state"].integer(), 2);
  EXPECT_FALSE(answers[2]["fields"]["final_date"].str().empty()) << "DELIVERED without a date";
  EXPECT_EQ(answers[2]["fields"]["error_code"].integer(), 0);
}

// Another account can neither withdraw, change nor query a message, nor can
// an id that was never handed out; the message stays as it was.
TEST_F(SmppServerServiceTest, AnotherAccountsMessageIdIsRefused) {
  StartService();
  std::vector<JsonValue> mine =
      RunSteps(kUser, "[" + ScheduledSubmit("447700900041", "mine") + "]");
  ASSERT_EQ(mine.size(), 1u);
  std::string id = mine[0]["fields"]["message_id"].str();
  ASSERT_FALSE(id.empty());
  std::string steps = R"([
      {"command": "cancel_sm", "params": {"message_id": ")" +
                      id + R"("}},
      {"command": "replace_sm", "params": {"message_id": ")" +
                      id +
                      R"(", "short_message": "theirs"}},
      {"command": "cancel_sm", "params": {"message_id": "NOSUCHID"}},
      {"command": "cancel_sm", "params": {"message_id": "../../RELAYCFG.INI"}},
      {"command": "query_sm", "params": {"message_id": ")" +
                      id + R"("}}])";
  std::vector<JsonValue> answers = RunSteps("bob", steps);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[4]["command_status"].integer(), 0x67);
  EXPECT_EQ(answers[0]["command_status"].integer(), 0x11);
  EXPECT_EQ(answers[1]["command_status"].integer(), 0x13);
  EXPECT_EQ(answers[2]["command_status"].integer(), 0x11);
  EXPECT_EQ(answers[3]["command_status"].integer(), 0x11);
  std::map<std::string, queue::SmsMessage> files = QueuedFilesOf(id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second.data, "mine");
  EXPECT_TRUE(fs::Exists(home() + "RELAYCFG.INI"));
}

// Every answer of these operations, refusals included, dissects cleanly.
TEST_F(SmppServerServiceTest, TsharkDecodesTheAnswersToMessageOperations) {
  if (!RunProcess({"tshark", "--version"}, 20000).started)
    GTEST_FAIL() << "tshark is not installed (scripts/install-deps.sh installs it)";
  StartService();
  PortCapture capture(home(), smpp_port_);
  std::string steps = "[" + ScheduledSubmit("447700900051", "first") +
                      R"(, {"command": "submit_multi", "params": {)" + kFrom +
                      R"(, "short_message": "many", "dest_address": [)" + Dest("447700900052") +
                      R"(, {"dl_name": "nolist"}]}},
      {"command": "replace_sm", "id_from": 0, "short_message_hex": ")" +
                      TextHex("second") + R"(", "params": {}},
      {"command": "query_sm", "id_from": 0, "params": {}},
      {"command": "cancel_sm", "id_from": 0, "params": {}},
      {"command": "cancel_sm", "id_from": 0, "params": {}},
      {"command": "replace_sm", "id_from": 0, "params": {"short_message": "x"}},
      {"command": "query_sm", "id_from": 0, "params": {}},
      {"command": "query_sm", "params": {"message_id": "NOSUCHID"}}])";
  std::vector<JsonValue> answers = RunSteps(kUser, steps);
  ASSERT_EQ(answers.size(), 9u);
  const std::vector<JsonValue>& refused = answers[1]["fields"]["unsuccess_sme"].items();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error_status_code"].integer(), 0x34) << "no list of that name";
  EXPECT_EQ(answers[3]["fields"]["message_state"].integer(), 1) << "ENROUTE while scheduled";
  EXPECT_EQ(answers[7]["fields"]["message_state"].integer(), 4) << "DELETED once cancelled";
  EXPECT_FALSE(answers[7]["fields"]["final_date"].str().empty());
  EXPECT_EQ(answers[8]["command_status"].integer(), 0x67);
  capture.Stop();
  capture.ExpectServerPdusDecode({"0x80000021", "0x80000007", "0x80000008", "0x80000003"});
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
