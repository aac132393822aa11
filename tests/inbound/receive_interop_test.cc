// relaysvc receiving from the fake SMSC of the npm package "smpp": MOs in
// every coding over a transceiver and over a separate receiver bind, delivery
// receipts in both forms before and after the submission was recorded and
// across a restart, refusals the SMSC must retry, a kill -9 in the middle of
// a stream, and tshark's view of every PDU the gateway sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/interop/fake_smsc.h"
#include "tests/pdulink/pcap_writer.h"
#include "tests/support/queue_files.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

constexpr uint16_t kCapturePort = 2775;

std::string Conn(int port) { return "SMPP - 127.0.0.1:" + std::to_string(port); }

// Contents whose Data line is `data`.
std::string WithData(const std::map<std::string, std::string>& files, const std::string& data) {
  for (const auto& [name, content] : files)
    if (FileKey(content, "Data") == data) return content;
  return "";
}

class ReceiveInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeAvailable())
      GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(fs::MakeDirs(home() + "Q").ok());
  }
  void TearDown() override {
    if (!svc_ || !svc_->Running()) return;
    svc_->Signal(SIGTERM);
    svc_->WaitExit(30000);
    std::string output = svc_->Output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
  }

  const std::string& home() const { return tmp_.path(); }

  std::unique_ptr<FakeSmsc> Smsc(const std::string& extra_json, int response_delay_ms = 0) {
    FakeSmscConfig config;
    config.extra_json = extra_json;
    config.response_delay_ms = response_delay_ms;
    std::string error;
    std::unique_ptr<FakeSmsc> smsc = FakeSmsc::Start(smsc_dir_.path(), config, &error);
    EXPECT_TRUE(smsc) << error;
    return smsc;
  }

  // RELAYCFG.INI with one connection; `main` adds keys to [RELAYCFG].
  void WriteIni(const std::string& name, const std::string& section, const std::string& main = "") {
    std::string text = "[RELAYCFG]\r\nWebPort=" + std::to_string(web_port_) + "\r\nModem1=" + name +
                       "\r\nInitRetryDelay=1\r\n" + main + "[" + name + "]\r\n" + section;
    ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI", text).ok());
  }

  void StartService() {
    svc_ = std::make_unique<ServiceProcess>(home());
    ASSERT_TRUE(svc_->Start());
    ASSERT_TRUE(WaitUntil(
        [&] { return svc_->Output().find("SMPP connection OK") != std::string::npos; }, 20000))
        << svc_->Output();
  }

  std::map<std::string, std::string> InboundFiles(const std::string& ext) const {
    return testing::InboundFiles(home(), ext);
  }
  bool WaitForFiles(const std::string& ext, size_t count, int timeout_ms = 20000) const {
    return WaitUntil([&] { return InboundFiles(ext).size() >= count; }, timeout_ms);
  }
  // Every PDU the gateway sent the SMSC, dissected by tshark: none may be
  // malformed or carry an expert warning.
  void ExpectTsharkClean(const FakeSmsc& smsc) {
    ProcessResult version = RunProcess({"tshark", "--version"}, 20000);
    if (!version.started || version.exit_code != 0) {
      ADD_FAILURE() << "tshark is not installed (scripts/install-deps.sh installs it)";
      return;
    }
    PcapWriter pcap(40000, kCapturePort);
    size_t frames = 0;
    for (const JsonValue& r : smsc.Records()) {
      std::optional<std::string> raw = HexDecode(r["raw"].str());
      if (!raw || raw->empty()) continue;
      pcap.AddSegment(true, *raw);
      ++frames;
    }
    ASSERT_GT(frames, 0u);
    std::string file = smsc_dir_.path() + "gateway.pcap";
    ASSERT_TRUE(pcap.WriteTo(file).ok());
    ProcessResult r =
        RunProcess({"tshark", "-n", "-r", file, "-d",
                    "tcp.port==" + std::to_string(kCapturePort) + ",smpp", "-T", "fields", "-e",
                    "smpp.command_id", "-e", "_ws.malformed", "-e", "_ws.expert.severity"},
                   60000);
    ASSERT_TRUE(r.started && r.exit_code == 0) << r.output;
    size_t smpp_frames = 0;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string_view> cols = Split(line, "\t");
      if (cols.empty() || cols[0].empty()) continue;
      ++smpp_frames;
      EXPECT_TRUE(cols.size() < 2 || cols[1].empty()) << line;
      if (cols.size() > 2) {
        for (std::string_view severity : Split(cols[2], ","))
          EXPECT_LT(ParseLeadingUInt(severity), 0x600000u) << line;
      }
    }
    EXPECT_EQ(smpp_frames, frames) << r.output;
  }

  std::vector<long long> AnswerStatuses(const FakeSmsc& smsc) const {
    std::vector<long long> out;
    for (const JsonValue& r : smsc.RecordsOf("deliver_sm_resp"))
      out.push_back(r["command_status"].integer());
    return out;
  }

  std::string Submit(const std::string& name, const std::string& to) {
    std::string path = home() + "Q/" + name + ".req";
    EXPECT_EQ(fs::PublishNew(path, "[SMS]\r\nPhoneNumber=" + to +
                                       "\r\nSender=4411\r\nData=hi\r\nReceiptRequested=Yes\r\n"),
              fs::PublishResult::kPublished);
    return path;
  }

  TempDir tmp_;
  TempDir smsc_dir_;
  uint16_t web_port_ = HeldTcpPort();
  std::unique_ptr<ServiceProcess> svc_;
};

// GSM 7-bit text (one septet per octet, "@" and "£" from the GSM table), UCS-2,
// three segments behind concatenation headers, and ports with 8-bit data.
const char* kMoDeliveries =
    "\"deliveries\": ["
    "{\"source_addr\": \"447700900001\", \"source_addr_ton\": 1, \"destination_addr\": \"12345\","
    " \"short_message_hex\": \"486920000120\"},"
    "{\"source_addr\": \"447700900002\", \"destination_addr\": \"12345\", \"data_coding\": 8,"
    " \"short_message_hex\": \"041F04400438043204350442\"},"
    "{\"source_addr\": \"447700900003\", \"destination_addr\": \"12345\", \"esm_class\": 64,"
    " \"short_message_hex\": \"050003070301616161\"},"
    "{\"source_addr\": \"447700900003\", \"destination_addr\": \"12345\", \"esm_class\": 64,"
    " \"short_message_hex\": \"050003070302626262\"},"
    "{\"source_addr\": \"447700900003\", \"destination_addr\": \"12345\", \"esm_class\": 64,"
    " \"short_message_hex\": \"050003070303636363\"},"
    "{\"source_addr\": \"447700900004\", \"destination_addr\": \"12345\", \"esm_class\": 64,"
    " \"data_coding\": 4, \"short_message_hex\": \"0605040B8423F0CAFE\"}]";

// How many of the inbound files hold `data`.
size_t CountData(const std::map<std::string, std::string>& files, const std::string& data) {
  size_t n = 0;
  for (const auto& [name, content] : files) n += FileKey(content, "Data") == data;
  return n;
}

// Whether every message of kMoDeliveries is there `times` times (the long
// one joined from its segments at least once).
bool MosStored(const std::map<std::string, std::string>& files, size_t times = 1) {
  for (const char* data : {"Hi @\xC2\xA3 ", "041F04400438043204350442", "CAFE"})
    if (CountData(files, data) < times) return false;
  return CountData(files, "aaabbbccc") >= 1;
}

void ExpectMos(const std::map<std::string, std::string>& files) {
  std::string gsm = WithData(files, "Hi @\xC2\xA3 ");
  EXPECT_EQ(FileKey(gsm, "Sender"), "+447700900001");
  EXPECT_EQ(FileKey(gsm, "Binary"), "<none>");
  std::string ucs2 = WithData(files, "041F04400438043204350442");
  EXPECT_EQ(FileKey(ucs2, "dcs"), "8");
  EXPECT_EQ(FileKey(ucs2, "Binary"), "1");
  // The three 7-bit segments ("aaa" packed after a 6-octet header, then
  // "bbb", "ccc") were stored with their headers: they are joined in order.
  std::string joined = WithData(files, "aaabbbccc");
  EXPECT_NE(joined, "");
  EXPECT_EQ(FileKey(joined, "Binary"), "<none>");
  std::string binary = WithData(files, "CAFE");
  EXPECT_EQ(FileKey(binary, "UDH"), "0605040B8423F0");
  EXPECT_EQ(FileKey(binary, "dcs"), "4");
}

TEST_F(ReceiveInteropTest, MessagesInEveryCodingOverATransceiver) {
  std::unique_ptr<FakeSmsc> smsc = Smsc(kMoDeliveries);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteIni(name, "Receive=Yes\r\nReceiveSingleConnection=Yes\r\n");
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return MosStored(InboundFiles("in")); }, 20000)) << svc_->Output();
  EXPECT_EQ(smsc->RecordsOf("bind_transceiver").size(), 1u);
  ExpectMos(InboundFiles("in"));
  ASSERT_TRUE(smsc->WaitFor("deliver_sm_resp", 6));
  for (long long status : AnswerStatuses(*smsc)) EXPECT_EQ(status, 0);
  ExpectTsharkClean(*smsc);
}

// A deliver_sm whose message_payload holds 5,005 octets is taken and
// acknowledged like any other; one longer than the library takes is refused with generic_nack
// "invalid command length" and the link stays up for the next one.
TEST_F(ReceiveInteropTest, LongPayloadIsTakenAndAnOversizedPduLeavesTheLinkUp) {
  std::string text;
  while (text.size() < 5005) text += "Long payload " + std::to_string(text.size()) + ". ";
  text.resize(5005);
  auto delivery = [](const std::string& from, const std::string& tlvs) {
    return "{\"source_addr\": \"" + from +
           "\", \"destination_addr\": \"12345\", \"short_message_hex\": \"\", "
           "\"tlvs_hex\": {" +
           tlvs + "}}";
  };
  std::string deliveries =
      "\"deliveries\": [" + delivery("447700900011", "\"0424\": \"" + HexEncode(text) + "\"") +
      ", " +
      delivery("447700900012", "\"0424\": \"" + std::string(2 * 65000, 'A') + "\", \"1400\": \"" +
                                   std::string(2 * 5000, 'B') + "\"") +
      ", " + delivery("447700900013", "\"0424\": \"" + HexEncode("after the giant") + "\"") + "]";
  std::unique_ptr<FakeSmsc> smsc = Smsc(deliveries);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteIni(name, "Receive=Yes\r\nReceiveSingleConnection=Yes\r\n");
  StartService();
  ASSERT_TRUE(WaitForFiles("in", 2)) << svc_->Output();
  std::map<std::string, std::string> files = InboundFiles("in");
  EXPECT_EQ(files.size(), 2u);
  // The message file keeps the whole text.
  std::string long_one = WithData(files, text);
  EXPECT_EQ(FileKey(long_one, "Sender"), "447700900011");
  EXPECT_NE(WithData(files, "after the giant"), "");

  ASSERT_TRUE(smsc->WaitFor("deliver_sm_resp", 2));
  for (long long status : AnswerStatuses(*smsc)) EXPECT_EQ(status, 0);
  ASSERT_TRUE(smsc->WaitFor("generic_nack", 1));
  std::vector<JsonValue> nacks = smsc->RecordsOf("generic_nack");
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0]["command_status"].integer(), 2);  // ESME_RINVCMDLEN
  std::vector<JsonValue> sent = smsc->RecordsOf("sent:deliver_sm");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(nacks[0]["sequence_number"].integer(), sent[1]["sequence_number"].integer());
  EXPECT_EQ(smsc->RecordsOf("bind_transceiver").size(), 1u) << "the link was never dropped";
}

TEST_F(ReceiveInteropTest, SeparateReceiverBindReconnectsWhenDropped) {
  std::unique_ptr<FakeSmsc> smsc =
      Smsc(std::string(kMoDeliveries) + ", \"drop_receiver_after_ms\": 1500");
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteIni(name, "Receive=Yes\r\n");
  StartService();
  // Every delivery arrives once per receiver bind: the second set after the
  // dropped link came back.
  ASSERT_TRUE(WaitUntil([&] { return MosStored(InboundFiles("in"), 2); }, 30000)) << svc_->Output();
  EXPECT_EQ(smsc->RecordsOf("bind_receiver").size(), 2u);
  EXPECT_EQ(smsc->RecordsOf("bind_transmitter").size(), 1u);
  ExpectMos(InboundFiles("in"));
  ExpectTsharkClean(*smsc);
}

TEST_F(ReceiveInteropTest, ReceiveOnlyConnectionBindsOneReceiverLink) {
  std::unique_ptr<FakeSmsc> smsc = Smsc(kMoDeliveries);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteIni(name, "Receive=Yes\r\nRoutePrefOnly=Yes\r\n");
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return MosStored(InboundFiles("in")); }, 20000)) << svc_->Output();
  EXPECT_EQ(smsc->RecordsOf("bind_receiver").size(), 1u);
  EXPECT_TRUE(smsc->RecordsOf("bind_transmitter").empty());
  ExpectMos(InboundFiles("in"));
}

TEST_F(ReceiveInteropTest, DeliveryThatCannotBeStoredIsRefusedForALaterRetry) {
  // A damaged deliver_sm (source_addr without its NUL), then a stream of
  // messages while the inbound queue cannot be written.
  std::unique_ptr<FakeSmsc> smsc = Smsc(
      "\"deliveries\": [{\"raw_hex\": \"0000001400000005000000000000006300013131\"}],"
      " \"stream\": {\"count\": 5, \"interval_ms\": 300}");
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteIni(name, "Receive=Yes\r\nReceiveSingleConnection=Yes\r\n");
  ASSERT_TRUE(fs::ReplaceFile(home() + "SMS-IN", "not a directory").ok());
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return smsc->RecordsOf("stream_ack").size() >= 3; }, 20000));
  std::vector<JsonValue> answers = smsc->RecordsOf("deliver_sm_resp");
  ASSERT_FALSE(answers.empty());
  for (const JsonValue& a : answers) EXPECT_EQ(a["command_status"].integer(), 0x64);
  ASSERT_TRUE(std::filesystem::remove(home() + "SMS-IN"));
  // Refused messages come again and are stored once the queue can be written.
  ASSERT_TRUE(WaitForFiles("in", 5, 30000)) << svc_->Output();
  std::set<std::string> texts;
  for (const auto& [file, content] : InboundFiles("in")) texts.insert(FileKey(content, "Data"));
  EXPECT_EQ(texts, (std::set<std::string>{"msg-1", "msg-2", "msg-3", "msg-4", "msg-5"}));
  ExpectTsharkClean(*smsc);
}

// Receipts: resolved on arrival, or (arriving before the submission was
// recorded) written as receipt files that the receipt thread resolves.
struct ReceiptCase {
  const char* form;
  bool before;
};

class ReceiptInteropTest : public ReceiveInteropTest,
                           public ::testing::WithParamInterface<ReceiptCase> {};

TEST_P(ReceiptInteropTest, ReceiptReachesTheQueueWithTheGatewaysId) {
  ReceiptCase c = GetParam();
  std::string json = std::string("\"receipts\": {\"form\": \"") + c.form +
                     "\", \"before\": " + (c.before ? "true" : "false") + "}";
  // Before: the submit_sm_resp comes 2 s after the receipt, so the receipt
  // overtakes the recording of the submission.
  std::unique_ptr<FakeSmsc> smsc = Smsc(json, c.before ? 2000 : 0);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteIni(name, "Receive=Yes\r\nReceiveSingleConnection=Yes\r\n");
  StartService();
  std::string gateway_id = "RCPT" + std::string(c.form) + (c.before ? "B" : "A");
  std::string submitted = Submit(gateway_id, "447700900555");
  // Written as a receipt file on arrival (its id was not recorded yet), the
  // receipt is looked up again every round until its retry a minute later
  // is due, and resolves as soon as the answer has recorded the id: well
  // inside that minute.
  ASSERT_TRUE(WaitForFiles("rec", 1)) << svc_->Output();
  std::string rec = InboundFiles("rec").begin()->second;
  EXPECT_EQ(FileKey(rec, "ReceiptMessageId"), gateway_id) << rec;
  EXPECT_EQ(FileKey(rec, "PhoneNumber"), "4411");
  EXPECT_EQ(FileKey(rec, "Sender"), "447700900555");
  EXPECT_EQ(FileKey(rec, "ReceiptDelivered"), "Yes");
  EXPECT_EQ(FileKey(rec, "Data").substr(0, 3 + gateway_id.size() + 1), "id:" + gateway_id + " ");
  // The receipt file goes once its resolved copy is written, a moment after.
  EXPECT_TRUE(WaitUntil([&] { return InboundFiles("rct").empty(); }, 5000))
      << InboundFiles("rct").size() << " receipt files left";
  EXPECT_TRUE(WaitUntil([&] { return !fs::Exists(submitted); }, 20000)) << "not sent";
  if (c.before) {
    EXPECT_NE(svc_->Output().find("ThreadProcessInboundReceipts: Processing"), std::string::npos)
        << "the receipt did not wait in a receipt file";
  }
  ExpectTsharkClean(*smsc);
}

INSTANTIATE_TEST_SUITE_P(Forms, ReceiptInteropTest,
                         ::testing::Values(ReceiptCase{"esm", false}, ReceiptCase{"tlv", false},
                                           ReceiptCase{"esm", true}, ReceiptCase{"tlv", true}),
                         [](const ::testing::TestParamInfo<ReceiptCase>& info) {
                           return std::string(info.param.form) +
                                  (info.param.before ? "BeforeSubmit" : "AfterSubmit");
                         });

TEST_F(ReceiveInteropTest, ReceiptForAMessageSubmittedBeforeARestart) {
  std::unique_ptr<FakeSmsc> smsc = Smsc("\"receipts\": {\"form\": \"tlv\", \"delay_ms\": 6000}");
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteIni(name, "Receive=Yes\r\nReceiveSingleConnection=Yes\r\n");
  StartService();
  std::string path = Submit("BEFORERESTART", "447700900556");
  ASSERT_TRUE(WaitUntil([&] { return !fs::Exists(path); }, 20000));
  svc_->Signal(SIGTERM);
  ASSERT_EQ(svc_->WaitExit(30000), 0);
  EXPECT_TRUE(InboundFiles("rec").empty());
  StartService();
  ASSERT_TRUE(WaitForFiles("rec", 1, 20000)) << svc_->Output();
  EXPECT_EQ(FileKey(InboundFiles("rec").begin()->second, "ReceiptMessageId"), "BEFORERESTART");
}

TEST_F(ReceiveInteropTest, RejectedMessageThatAskedForAReceiptGetsAFailureReceipt) {
  FakeSmscConfig config;
  config.submit_status = 0x0B;  // ESME_RINVDSTADR
  std::string error;
  std::unique_ptr<FakeSmsc> smsc = FakeSmsc::Start(smsc_dir_.path(), config, &error);
  ASSERT_TRUE(smsc) << error;
  std::string name = Conn(smsc->port());
  WriteIni(name, "", "RetryMaxAttempts=1\r\n");
  StartService();
  Submit("REJECTED1", "447700900557");
  ASSERT_TRUE(WaitForFiles("in", 1)) << svc_->Output();
  std::string receipt = InboundFiles("in").begin()->second;
  EXPECT_EQ(FileKey(receipt, "ReceiptMessageId"), "REJECTED1");
  EXPECT_EQ(FileKey(receipt, "PhoneNumber"), "4411");
  EXPECT_EQ(FileKey(receipt, "Sender"), "447700900557");
  EXPECT_EQ(FileKey(receipt, "ReceiptFailed"), "Yes");
  std::string data = FileKey(receipt, "Data");
  EXPECT_EQ(data.substr(0, 38), "id:REJECTED1 sub:001 dlvrd:000 submit ") << data;
  EXPECT_NE(data.find(" stat:REJECTD err:00B text:"), std::string::npos) << data;
}

TEST_F(ReceiveInteropTest, KillDuringAStreamLosesNoAcknowledgedMessage) {
  constexpr int kCount = 400;
  std::unique_ptr<FakeSmsc> smsc =
      Smsc("\"stream\": {\"count\": " + std::to_string(kCount) + ", \"interval_ms\": 2}");
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteIni(name, "Receive=Yes\r\nReceiveSingleConnection=Yes\r\n");
  StartService();
  ASSERT_TRUE(WaitUntil([&] { return smsc->RecordsOf("stream_ack").size() >= 100; }, 20000));
  svc_->Signal(SIGKILL);
  svc_->WaitExit(10000);
  std::set<long long> acknowledged;
  for (const JsonValue& a : smsc->RecordsOf("stream_ack"))
    if (a["command_status"].integer() == 0) acknowledged.insert(a["sequence_number"].integer());
  std::set<long long> stored;
  for (const auto& [file, content] : InboundFiles("in"))
    stored.insert(ParseLeadingInt(FileKey(content, "Data").substr(4)));
  for (long long n : acknowledged) EXPECT_TRUE(stored.count(n)) << "msg-" << n << " lost";
  EXPECT_LT(acknowledged.size(), static_cast<size_t>(kCount)) << "the kill came too late";

  // After a restart the SMSC delivers the rest; every message is kept.
  StartService();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::set<long long> all;
        for (const auto& [file, content] : InboundFiles("in"))
          all.insert(ParseLeadingInt(FileKey(content, "Data").substr(4)));
        return all.size() == static_cast<size_t>(kCount);
      },
      60000))
      << InboundFiles("in").size();
}

}  // namespace
}  // namespace kel::testing
