// relaysvc with GSM modem connections to the scripted fake modem
// (fake_modem.py): on a pseudo-terminal, with answers written a few bytes at
// a time, and over TCP behind a login. Every PDU the gateway writes is
// decoded by python3-gammu in the fake modem; every message the fake modem
// delivers was built by gammu's encoder.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>

#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/interop/child_process.h"
#include "tests/interop/json_lite.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

// The fake modem as a child process; its events are JSON lines in a file.
class FakeModem {
 public:
  // `where` is "--pty <link>" or "--tcp <port>".
  static std::unique_ptr<FakeModem> Start(const std::string& dir, const std::string& script,
                                          const std::string& flag, const std::string& where) {
    std::unique_ptr<FakeModem> m(new FakeModem);
    m->log_ = dir + "modem.jsonl";
    EXPECT_TRUE(fs::ReplaceFile(dir + "script.json", script).ok());
    PipedChild child;
    std::string error;
    if (!StartPipedChild({"/usr/bin/python3", KEL_FAKE_MODEM, "--script", dir + "script.json",
                          "--log", m->log_, flag, where},
                         &child, &error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    m->pid_ = child.pid;
    m->stdin_ = std::move(child.stdin_fd);
    if (AwaitLine(child.stdout_fd.get(), "ready", 20000).empty()) {
      ADD_FAILURE() << "the fake modem did not start (is python3-gammu installed?)";
      return nullptr;
    }
    return m;
  }
  ~FakeModem() { StopChild(pid_); }

  std::vector<JsonValue> Events() const { return ReadJsonLines(log_); }
  std::vector<JsonValue> With(const std::string& key) const {
    std::vector<JsonValue> out;
    for (JsonValue& e : Events())
      if (e.has(key)) out.push_back(std::move(e));
    return out;
  }
  // The PDUs written after AT+CMGS, by gammu's reading of their number.
  std::vector<JsonValue> PdusTo(const std::string& number) const {
    std::vector<JsonValue> out;
    for (JsonValue& e : With("pdu"))
      if (e["decoded"]["Number"].str() == number) out.push_back(std::move(e));
    return out;
  }

 private:
  FakeModem() = default;
  std::string log_;
  pid_t pid_ = -1;
  UniqueFd stdin_;
};

// gammu's text of a PDU, without the NULs it pads a text with extension
// characters with, and without the filler space the packer leaves in a last
// octet that has seven bits to spare.
std::string GammuText(const JsonValue& e) {
  std::string text = e["decoded"]["Text"].str();
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string Packed(const std::string& utf8, size_t header_octets) {
  std::string hex;
  gsm::PackSeptetsHex(gsm::GsmFromUtf8(utf8), gsm::FillPhase(header_octets), &hex);
  return hex;
}

class ModemServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (svc_) {
      EXPECT_EQ(StopAndTakeSanitizerReport(svc_.get()), "");
    }
  }
  const std::string& home() const { return home_.path(); }
  std::string Q() const { return home() + "Q/"; }

  void WriteIni(const std::string& connection, const std::string& section_body,
                const std::string& main_extra = "") {
    std::string section =
        connection.rfind("IPModem - ", 0) == 0 ? connection : "Modem - " + connection;
    std::string ini =
        "[RELAYCFG]\r\nWebPort=" + std::to_string(HeldTcpPort()) + "\r\nModem1=" + connection +
        "\r\nDebug=Yes\r\nRetryDelay=1\r\nRetryDelayAfterAttempts=0\r\nInitRetryDelay=1\r\n" +
        main_extra + "[" + section + "]\r\n" + section_body;
    ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI", ini).ok());
    ASSERT_TRUE(fs::MakeDirs(Q()).ok());
  }
  void Queue(const std::string& name, const std::string& body) {
    ASSERT_EQ(fs::PublishNew(Q() + name, "[SMS]\r\n" + body), fs::PublishResult::kPublished);
  }
  void StartService() {
    svc_ = std::make_unique<ServiceProcess>(home());
    ASSERT_TRUE(svc_->Start());
  }
  bool QueueEmpty(int timeout_ms) {
    return WaitUntil(
        [&] {
          std::vector<std::string> names;
          (void)fs::ListDir(Q(), "*.req", fs::EntryKind::kFile, &names);
          return names.empty();
        },
        timeout_ms);
  }
  // Every inbound-queue file, by content.
  // The inbound files, waiting or kept (a message no command takes is kept
  // in SMS-IN/KEPT/).
  std::vector<std::string> Inbound() const {
    std::vector<std::string> out;
    for (const std::string& dir : {home() + "SMS-IN/", home() + "SMS-IN/KEPT/"}) {
      std::vector<std::string> names;
      (void)fs::ListDir(dir, "*", fs::EntryKind::kFile, &names);
      for (const std::string& n : names) {
        std::string text;
        if (fs::ReadFile(dir + n, &text).ok()) out.push_back(text);
      }
    }
    return out;
  }
  std::string InboundFrom(const std::string& sender) const {
    std::string all;
    for (const std::string& f : Inbound())
      if (f.find("Sender=" + sender + "\r\n") != std::string::npos) all += f;
    return all;
  }
  std::string Logs(const std::string& pattern) const {
    std::vector<std::string> names;
    std::string all;
    (void)fs::ListDir(home(), pattern, fs::EntryKind::kFile, &names);
    for (const std::string& n : names) {
      std::string text;
      (void)fs::ReadFile(home() + n, &text);
      all += text;
    }
    return all;
  }

  TempDir home_;
  TempDir modem_dir_;
  std::unique_ptr<ServiceProcess> svc_;
};

// Sending in every form, receiving every form, one +CMS ERROR retried, a
// message arriving in the middle of a send, and a status report matched to
// the message it reports on.
TEST_F(ModemServiceTest, PseudoTerminalModemSendsAndReceives) {
  std::string link = modem_dir_.path() + "ttyFAKE";
  const std::string long_in = "Long " + std::string(200, 'L');
  std::string script = R"js({
    "split": true,
    "cmgs": ["ok", "cms:500"],
    "reports": "cds",
    "cmt_in_answer": [{"number": "+447700900020", "text": "Grüße 😀 aus Köln", "unicode": true}],
    "storage": [
      {"number": "+447700900011", "text": "Hi [x] {y} ~ € | ^ \\ done"},
      {"number": "+447700900012", "binary": "0102FF00"},
      {"number": "+447700900013", "text": ")js" +
                       long_in + "\"}]}";
  std::unique_ptr<FakeModem> modem = FakeModem::Start(modem_dir_.path(), script, "--pty", link);
  ASSERT_TRUE(modem);
  WriteIni(link, "PhoneNumber=+447700999999\r\nReceiveSMS=Yes\r\nAllowPhase2Plus=Yes\r\n");

  const std::string text7 = "Price 5€ [ok] {x}";
  const std::string unicode = "Ελληνικά 😀";
  const std::string long_text = "Part one of a long one. " + std::string(140, 'a') + "|end";
  Queue("M1.req", "PhoneNumber=+447700900001\r\nData=" + text7 +
                      "\r\nReceiptRequested=Yes\r\nValidity=2d\r\n");
  Queue("M2.req", "PhoneNumber=+447700900002\r\nBinary=1\r\nDCS=8\r\nData=" +
                      HexEncode(gsm::Utf8ToUcs2(unicode)) + "\r\n");
  Queue("M3.req", "PhoneNumber=447700900003\r\nBinary=1\r\nDCS=4\r\nData=00FF7F80\r\n");
  std::string septets = gsm::GsmFromUtf8(long_text);
  for (int part = 1; part <= 2; ++part) {
    std::string piece = part == 1 ? long_text.substr(0, 153) : long_text.substr(153);
    std::string udh = "050003AB020" + std::to_string(part);
    Queue("M4-" + std::to_string(part) + ".req", "PhoneNumber=+447700900004\r\nBinary=1\r\nUDH=" +
                                                     udh + "\r\nData=" + Packed(piece, 6) + "\r\n");
  }
  StartService();
  ASSERT_TRUE(QueueEmpty(90000)) << svc_->Output();

  // Every PDU, as gammu reads it.
  for (const JsonValue& e : modem->With("pdu")) {
    EXPECT_TRUE(e["decoded"]["error"].is_null()) << e["pdu"].str();
    EXPECT_EQ(ParseLeadingUInt(e["length"].str()), e["pdu"].str().size() / 2 - 1) << e["pdu"].str();
  }
  std::vector<JsonValue> m1 = modem->PdusTo("+447700900001");
  ASSERT_FALSE(m1.empty());
  EXPECT_EQ(GammuText(m1[0]), text7);
  EXPECT_EQ(m1[0]["decoded"]["Coding"].str(), "Default_No_Compression");
  EXPECT_EQ(m1[0]["decoded"]["SMSC"]["Validity"].str(), "2D");
  EXPECT_EQ(m1[0]["first_octet"].integer() & 0x30, 0x30) << "report request and validity";
  std::vector<JsonValue> m2 = modem->PdusTo("+447700900002");
  ASSERT_FALSE(m2.empty());
  EXPECT_EQ(m2[0]["decoded"]["Text"].str(), unicode);
  EXPECT_EQ(m2[0]["decoded"]["Coding"].str(), "Unicode_No_Compression");
  std::vector<JsonValue> m3 = modem->PdusTo("447700900003");
  ASSERT_FALSE(m3.empty());
  EXPECT_EQ(m3[0]["decoded"]["Coding"].str(), "8bit");
  EXPECT_EQ(m3[0]["decoded"]["Text"].str(), "00FF7F80");
  EXPECT_EQ(m3[0]["first_octet"].integer(), 0x01);
  std::vector<JsonValue> m4 = modem->PdusTo("+447700900004");
  ASSERT_GE(m4.size(), 2u);
  std::map<long long, std::string> parts;
  for (const JsonValue& e : m4) {
    const JsonValue& udh = e["decoded"]["UDH"];
    EXPECT_EQ(udh["Type"].str(), "ConcatenatedMessages");
    EXPECT_EQ(udh["ID8bit"].integer(), 0xAB);
    EXPECT_EQ(udh["AllParts"].integer(), 2);
    parts[udh["PartNumber"].integer()] = GammuText(e);
  }
  EXPECT_EQ(parts[1] + parts[2], long_text);

  // The second message answered "+CMS ERROR: 500" and went out on its retry.
  EXPECT_EQ(modem->With("pdu").size(), 6u);
  EXPECT_NE(Logs("SMSOUT-*.LOG").find("+CMS ERROR: 500"), std::string::npos);
  EXPECT_EQ(Logs("*.ERR"), "");

  // Received: from the storage (read, then deleted) and in the middle of a send.
  ASSERT_TRUE(WaitUntil([&] { return modem->With("deleted").size() >= 4; }, 30000))
      << svc_->Output();
  std::string in = InboundFrom("+447700900011");
  EXPECT_NE(in.find("Data=Hi [x] {y} ~ € | ^ \\ done\r\n"), std::string::npos) << in;
  EXPECT_NE(in.find("PhoneNumber=+447700999999\r\n"), std::string::npos) << in;
  EXPECT_NE(in.find("ReceivedSMSC=+447700000000"), std::string::npos) << in;
  in = InboundFrom("+447700900012");
  EXPECT_NE(in.find("dcs=4\r\n"), std::string::npos) << in;
  EXPECT_NE(in.find("Data=0102FF00\r\n"), std::string::npos) << in;
  // With phase 2+ the message pushed as "+CMT:" is acknowledged once stored.
  std::vector<std::string> commands;
  for (const JsonValue& e : modem->With("cmd")) commands.push_back(e["cmd"].str());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CSMS=1"), commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CNMA"), commands.end());
  in = InboundFrom("+447700900020");
  EXPECT_NE(in.find("dcs=8\r\n"), std::string::npos) << in;
  EXPECT_NE(in.find("Data=" + HexEncode(gsm::Utf8ToUcs2("Grüße 😀 aus Köln")) + "\r\n"),
            std::string::npos)
      << in;
  // The long message's two segments are joined by inbound processing into
  // one message with the whole text.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return InboundFrom("+447700900013").find("Data=" + long_in + "\r\n") != std::string::npos;
      },
      30000))
      << InboundFrom("+447700900013");

  // The status report for M1 became a receipt carrying M1's id.
  std::string receipts;
  ASSERT_TRUE(WaitUntil(
      [&] {
        receipts.clear();
        for (const std::string& f : Inbound())
          if (f.find("ReceiptDelivered=Yes") != std::string::npos) receipts += f;
        return !receipts.empty();
      },
      10000));
  EXPECT_NE(receipts.find("ReceiptMessageId=M1\r\n"), std::string::npos) << receipts;
  EXPECT_NE(receipts.find("stat:DELIVRD err:000"), std::string::npos) << receipts;
}

// A modem that refuses PDU mode is driven in text mode: texts go out as
// text, a binary message fails for good, and texts arrive both pushed in the
// middle of a send and from the storage.
TEST_F(ModemServiceTest, TextModeModem) {
  std::string link = modem_dir_.path() + "ttyFAKE";
  std::unique_ptr<FakeModem> modem = FakeModem::Start(modem_dir_.path(), R"({
    "pdu_mode": false,
    "cmt_in_answer": [{"number": "+447700900031", "text": "pushed during a send"}],
    "storage": [{"number": "+447700900032", "text": "stored, then read"}]})",
                                                      "--pty", link);
  ASSERT_TRUE(modem);
  WriteIni(link, "PhoneNumber=+447700999999,other\r\nReceiveSMS=Yes\r\n", "RetryMaxAttempts=1\r\n");
  Queue("T1.req", "PhoneNumber=+447700900001\r\nData=Hello in text mode\r\n");
  Queue("T2.req", "PhoneNumber=+447700900002\r\nBinary=1\r\nDCS=4\r\nData=0102\r\n");
  StartService();
  ASSERT_TRUE(QueueEmpty(60000)) << svc_->Output();
  std::vector<JsonValue> texts = modem->With("text");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["text"].str(), "Hello in text mode");
  EXPECT_EQ(texts[0]["to"].str(), "+447700900001");
  EXPECT_TRUE(fs::Exists(Q() + "T2.ERR"));
  EXPECT_NE(Logs("SMSOUT-*.LOG").find("ERROR - binary messages not supported for this modem"),
            std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return !modem->With("deleted").empty(); }, 30000)) << svc_->Output();
  std::string pushed = InboundFrom("+447700900031");
  EXPECT_NE(pushed.find("Data=pushed during a send\r\n"), std::string::npos) << pushed;
  EXPECT_NE(pushed.find("PhoneNumber=+447700999999\r\n"), std::string::npos) << pushed;
  std::string stored = InboundFrom("+447700900032");
  EXPECT_NE(stored.find("Data=stored, then read\r\n"), std::string::npos) << stored;
}

// "OldModemHandler": every answer is read by the simple reader. A modem
// that leaves the prompt out is read again twice ("trying again..."); the
// message fails this time and goes out on its retry.
TEST_F(ModemServiceTest, SimpleReaderOfOldModems) {
  std::string link = modem_dir_.path() + "ttyFAKE";
  std::unique_ptr<FakeModem> modem =
      FakeModem::Start(modem_dir_.path(), R"({"cmgs": ["no_prompt"]})", "--pty", link);
  ASSERT_TRUE(modem);
  WriteIni(link, "PhoneNumber=+447700999999\r\n", "OldModemHandler=Yes\r\n");
  Queue("O1.req", "PhoneNumber=+447700900051\r\nData=old handler\r\n");
  StartService();
  ASSERT_TRUE(QueueEmpty(90000)) << svc_->Output();
  std::vector<JsonValue> sent = modem->PdusTo("+447700900051");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(GammuText(sent[0]), "old handler");
  std::string out = svc_->Output();
  size_t tries = 0;
  for (size_t at = out.find("trying again..."); at != std::string::npos;
       at = out.find("trying again...", at + 1))
    ++tries;
  EXPECT_GE(tries, 2u) << out;
  EXPECT_EQ(out.find("Adjusting timeout"), std::string::npos);
}

// A text-mode modem asked for status reports (the first octet set with
// AT+CSMP, as an operator does with "CommandPostInit"): the report, pushed
// as a "+CDS:" line or listed from the storage, becomes a receipt carrying
// the id of the message it reports on.
class TextModeReportTest : public ModemServiceTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(TextModeReportTest, StatusReportResolvesToItsMessage) {
  std::string link = modem_dir_.path() + "ttyFAKE";
  std::unique_ptr<FakeModem> modem = FakeModem::Start(
      modem_dir_.path(),
      std::string(R"({"pdu_mode": false, "report_status": 0, "reports": ")") + GetParam() + "\"}",
      "--pty", link);
  ASSERT_TRUE(modem);
  WriteIni(link,
           "PhoneNumber=+447700999999\r\nReceiveSMS=Yes\r\n"
           "CommandPostInit1=AT+CSMP=49,167,0,0\r\n");
  Queue("R1.req", "PhoneNumber=+447700900041\r\nData=report me\r\nReceiptRequested=Yes\r\n");
  StartService();
  ASSERT_TRUE(QueueEmpty(60000)) << svc_->Output();
  ASSERT_EQ(modem->With("text_report").size(), 1u) << svc_->Output();
  std::string receipts;
  ASSERT_TRUE(WaitUntil(
      [&] {
        receipts.clear();
        for (const std::string& f : Inbound())
          if (f.find("ReceiptDelivered=Yes") != std::string::npos) receipts += f;
        return !receipts.empty();
      },
      30000))
      << svc_->Output();
  EXPECT_NE(receipts.find("ReceiptMessageId=R1\r\n"), std::string::npos) << receipts;
  EXPECT_NE(receipts.find("id:R1 sub:001 dlvrd:001 submit date:2612131000 done date:2612131050 "
                          "stat:DELIVRD err:000"),
            std::string::npos)
      << receipts;
  if (std::string(GetParam()) == "store") {
    EXPECT_TRUE(WaitUntil([&] { return !modem->With("deleted").empty(); }, 30000));
  }
}

INSTANTIATE_TEST_SUITE_P(PushedAndStored, TextModeReportTest, ::testing::Values("cds", "store"));

// A modem behind a telnet login that goes silent while a message is being
// sent: the service is killed meanwhile, and after the restart the message
// goes out; nothing was lost, nothing reported as sent before the modem
// said so.
TEST_F(ModemServiceTest, KilledWhileTheModemIsSilentTheMessageGoesOutAfterRestart) {
  uint16_t port = HeldTcpPort();
  std::string script =
      R"({"login": {"user": "u"}, "banner": "Welcome to the modem",
          "cmgs": ["silent"], "reports": "store", "report_status": 70})";
  std::unique_ptr<FakeModem> modem =
      FakeModem::Start(modem_dir_.path(), script, "--tcp", std::to_string(port));
  ASSERT_TRUE(modem);
  std::string connection = "IPModem - 127.0.0.1:" + std::to_string(port);
  WriteIni(connection,
           "Username=kel\r\nPassword=secret\r\nIPModemInitWaitFor1=Welcome\r\n"
           "IPModemInitSend1=AT\\r\r\nReceiveSMS=Yes\r\n");
  Queue("K1.req", "PhoneNumber=+447700900001\r\nData=do not lose me\r\nReceiptRequested=Yes\r\n");
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return !modem->With("pdu").empty(); }, 60000)) << svc_->Output();
  svc_->Signal(SIGKILL);
  (void)svc_->WaitExit(10000);
  EXPECT_TRUE(fs::Exists(Q() + "K1.req"));

  StartService();
  ASSERT_TRUE(QueueEmpty(60000)) << svc_->Output();
  std::vector<JsonValue> sent = modem->PdusTo("+447700900001");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["decoded"]["Text"].str(), "do not lose me");
  // The login went through: user name, password, the script's reply to
  // its banner, and the telnet option answered.
  EXPECT_EQ(modem->With("user")[0]["user"].str(), "kel");
  EXPECT_EQ(modem->With("password")[0]["password"].str(), "secret");
  ASSERT_FALSE(modem->With("telnet").empty());
  EXPECT_EQ(modem->With("telnet")[0]["telnet"].str(), "FD03") << "DO suppress go-ahead";
  // Its status report ("+CDSI", then read from the storage) is a failed
  // receipt for K1.
  std::string receipt;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const std::string& f : Inbound())
          if (f.find("ReceiptFailed=Yes") != std::string::npos) receipt = f;
        return !receipt.empty();
      },
      30000))
      << svc_->Output();
  EXPECT_NE(receipt.find("ReceiptMessageId=K1\r\n"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("stat:REJECTD err:046"), std::string::npos) << receipt;
  EXPECT_TRUE(WaitUntil([&] { return !modem->With("deleted").empty(); }, 10000));
  // The file goes before the log line is written.
  EXPECT_TRUE(WaitUntil(
      [&] { return Logs("SMSOUT-*.LOG").find("OK -- " + connection) != std::string::npos; },
      10000));
}

// A modem that stops answering in the middle of a send: the send fails, the
// modem test fails, the connection re-initialises once the modem talks
// again, and the message is sent on its retry.
TEST_F(ModemServiceTest, SilentModemRecoversAndTheMessageIsRetried) {
  std::string link = modem_dir_.path() + "ttyFAKE";
  std::unique_ptr<FakeModem> modem =
      FakeModem::Start(modem_dir_.path(),
                       R"({"cmgs": ["mute"], "mute_until_ignored": ["ATE0V1", 2]})", "--pty", link);
  ASSERT_TRUE(modem);
  WriteIni(link, "ModemSendWorkaround=No\r\n");
  Queue("S1.req", "PhoneNumber=+447700900001\r\nData=still here\r\n");
  StartService();
  ASSERT_TRUE(QueueEmpty(240000)) << svc_->Output();
  std::string debug = Logs("SMSDEBUG*.LOG");
  EXPECT_NE(debug.find("modem test failed"), std::string::npos) << debug;
  EXPECT_NE(Logs("SMSOUT-*.LOG")
                .find("Retry Pending - ERROR - Error waiting for response from "
                      "modem (1)"),
            std::string::npos);
  EXPECT_EQ(modem->PdusTo("+447700900001").size(), 1u);
  EXPECT_GE(modem->With("connection").size(), 1u);
}

}  // namespace
}  // namespace kel::testing
