// relaysvc with a UCP connection against the scripted SMSC ucp_smsc.py:
// every kind of message as it reaches the SMSC, a refusal with its error
// code, a mobile-originated message and a delivery notification reaching
// the inbound queue, a dropped link and the reconnect, a refused login; and
// tshark's UCP dissector (written by others) reading every frame of a
// session without a malformed field.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/emiwire/ucp_peer.h"
#include "tests/pdulink/pcap_writer.h"
#include "tests/support/queue_files.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

constexpr uint32_t kExpertWarning = 0x600000;

std::string Hex(const std::string& bytes) { return HexEncode(bytes); }

std::string PackedHex(const std::string& text, unsigned phase) {
  std::string out;
  gsm::PackSeptetsHex(gsm::GsmFromUtf8(text), phase, &out);
  return out;
}

std::string StatusFileName(std::string name) {
  for (char& c : name)
    if (c == ':' || c == '/' || c == '\\') c = '-';
  return name + ".ERR";
}

class UcpServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (svc_) {
      EXPECT_EQ(StopAndTakeSanitizerReport(svc_.get()), "");
    }
  }
  const std::string& home() const { return home_.path(); }
  std::string Q() const { return home() + "Q/"; }
  std::string Read(const std::string& path) const {
    std::string text;
    (void)fs::ReadFile(path, &text);
    return text;
  }

  void StartSmsc(std::vector<std::string> options) {
    std::string error;
    smsc_ = UcpPeer::Start(peer_dir_.path(), smsc_port_.port(), options, &error);
    ASSERT_TRUE(smsc_) << error;
    name_ = "UCP - 127.0.0.1:" + std::to_string(smsc_->port());
  }
  void WriteIni(const std::string& global, const std::string& section) {
    std::string ini = "[RELAYCFG]\r\nWebPort=" + std::to_string(HeldTcpPort()) +
                      "\r\nModem1=" + name_ + "\r\nRetryDelay=3600\r\n" + global + "[" + name_ +
                      "]\r\nUserName=gateway\r\n" + section;
    ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI", ini).ok());
    ASSERT_TRUE(fs::MakeDirs(Q()).ok());
  }
  void Publish(const std::string& name, const std::string& body) {
    ASSERT_EQ(fs::PublishNew(Q() + name, "[SMS]\r\n" + body), fs::PublishResult::kPublished);
  }
  void StartService() {
    svc_ = std::make_unique<ServiceProcess>(home());
    ASSERT_TRUE(svc_->Start());
  }
  bool Gone(const std::vector<std::string>& names) {
    return WaitUntil(
        [&] {
          for (const std::string& n : names)
            if (fs::Exists(Q() + n)) return false;
          return true;
        },
        30000);
  }
  // Contents of the files under the data root outside the outbound queue
  // whose extension is `ext` (ignoring case).
  // The inbound message or receipt that holds `line`, also once the inbound
  // thread has taken its file and kept it as a processed copy.
  std::string FileHolding(const std::string& line) const {
    std::string in = WithText(InboundFiles(home(), "in"), line);
    return in.empty() ? WithText(InboundFiles(home(), "rec"), line) : in;
  }
  std::string OutLog() const {
    std::vector<std::string> names;
    (void)fs::ListDir(home(), "SMSOUT-*.LOG", fs::EntryKind::kFile, &names);
    std::string text;
    for (const std::string& n : names) text += Read(home() + n);
    return text;
  }
  // The submit (51) the SMSC got for a recipient.
  JsonValue SubmitTo(const std::string& adc) const {
    for (JsonValue& f : smsc_->Frames("in", 51))
      if (f["fields"]["AdC"].str() == adc) return f;
    return JsonValue();
  }

  TempDir home_;
  TempDir peer_dir_;
  ReservedTcpPort smsc_port_;
  std::unique_ptr<UcpPeer> smsc_;
  std::unique_ptr<ServiceProcess> svc_;
  std::string name_;
};

std::map<std::string, std::string> Expect5x(const JsonValue& frame,
                                            const std::vector<std::string>& names) {
  std::map<std::string, std::string> got;
  for (const std::string& n : names) got[n] = frame["fields"][n].str();
  return got;
}

TEST_F(UcpServiceTest, DeliversEachKindOfMessageAndTakesInWhatTheSmscSends) {
  StartSmsc({"--reject", "447700909999=06", "--mo", "447700900111,4420,Hello gateway"});
  WriteIni("UCPRejectErrorCodes=6\r\nRetryMaxAttempts=3\r\n", "Password=secret\r\nReceive=Yes\r\n");
  std::string ucs2 = Hex(gsm::Utf8ToUcs2("Привет"));
  std::string part1 = PackedHex("The first part of a long message, ", 6);
  std::string part2 = PackedHex("and its second part.", 6);
  Publish("MSGA.req",
          "PhoneNumber=+447700900001\r\nSender=Kel\r\nData=Hello UCP world\r\n"
          "ReceiptRequested=Yes\r\n");
  Publish("MSGB.req", "PhoneNumber=447700900002\r\nBinary=1\r\ndcs=08\r\nData=" + ucs2 + "\r\n");
  Publish("MSGC1.req",
          "PhoneNumber=447700900003\r\nBinary=1\r\nUDH=050003A70201\r\nData=" + part1 + "\r\n");
  Publish("MSGC2.req",
          "PhoneNumber=447700900003\r\nBinary=1\r\nUDH=050003A70202\r\nData=" + part2 + "\r\n");
  Publish("MSGD.req",
          "PhoneNumber=447700900004\r\nBinary=1\r\ndcs=F5\r\nUDH=06050415811581\r\n"
          "Data=CAFEBABE\r\n");
  Publish("MSGE.req", "PhoneNumber=447700909999\r\nData=refused\r\n");
  StartService();
  ASSERT_TRUE(Gone({"MSGA.req", "MSGB.req", "MSGC1.req", "MSGC2.req", "MSGD.req", "MSGE.req"}))
      << svc_->Output();

  // A GSM text as IRA text, from an alphanumeric sender, with a notification request.
  using M = std::map<std::string, std::string>;
  std::vector<std::string> body = {"MT", "NB", "Msg", "XSer", "OTOA", "OAdC", "NRq", "NT"};
  EXPECT_EQ(Expect5x(SubmitTo("447700900001"), body), (M{{"MT", "3"},
                                                         {"NB", ""},
                                                         {"Msg", Hex("Hello UCP world")},
                                                         {"XSer", ""},
                                                         {"OTOA", "5039"},
                                                         {"OAdC", "06CB321B"},
                                                         {"NRq", "1"},
                                                         {"NT", "3"}}));
  // UCS-2 as transparent data with its coding scheme in XSer.
  EXPECT_EQ(Expect5x(SubmitTo("447700900002"), {"MT", "NB", "Msg", "XSer", "NRq"}),
            (M{{"MT", "4"}, {"NB", "0096"}, {"Msg", ucs2}, {"XSer", "020108"}, {"NRq", ""}}));
  // Both parts of a long message, each with its header; seven bits a septet
  // after the fill bit.
  std::vector<JsonValue> parts;
  for (JsonValue& f : smsc_->Frames("in", 51))
    if (f["fields"]["AdC"].str() == "447700900003") parts.push_back(f);
  ASSERT_EQ(parts.size(), 2u);
  if (parts[0]["fields"]["XSer"].str() > parts[1]["fields"]["XSer"].str())
    std::swap(parts[0], parts[1]);
  EXPECT_EQ(Expect5x(parts[0], {"MT", "NB", "Msg", "XSer"}),
            (M{{"MT", "4"}, {"NB", "0239"}, {"Msg", part1}, {"XSer", "0106050003A70201020100"}}));
  EXPECT_EQ(Expect5x(parts[1], {"MT", "NB", "Msg", "XSer"}),
            (M{{"MT", "4"}, {"NB", "0141"}, {"Msg", part2}, {"XSer", "0106050003A70202020100"}}));
  // Binary with a port header and an 8-bit class 1 coding scheme.
  EXPECT_EQ(Expect5x(SubmitTo("447700900004"), {"MT", "NB", "Msg", "XSer"}),
            (M{{"MT", "4"},
               {"NB", "0032"},
               {"Msg", "CAFEBABE"},
               {"XSer",
                "01070605041581158102"
                "01F5"}}));
  // The refusal fails the message for good with the code's text.
  EXPECT_TRUE(fs::Exists(Q() + "MSGE.ERR"));
  EXPECT_NE(OutLog().find("AdC invalid -- " + name_), std::string::npos) << OutLog();

  // The mobile-originated message and the notification reach the inbound queue.
  std::string mo;
  ASSERT_TRUE(
      WaitUntil([&] { return !(mo = FileHolding("Data=Hello gateway\r\n")).empty(); }, 20000));
  for (const char* line : {"Sender=447700900111\r\n", "PhoneNumber=4420\r\n"})
    EXPECT_NE(mo.find(line), std::string::npos) << line << "\n" << mo;
  EXPECT_NE(mo.find("ModemName=" + name_ + "\r\n"), std::string::npos) << mo;
  std::string receipt;
  ASSERT_TRUE(WaitUntil(
      [&] { return !(receipt = FileHolding("ReceiptMessageId=MSGA\r\n")).empty(); }, 20000));
  for (const char* line :
       {"Sender=447700900001\r\n", "ReceiptDelivered=Yes\r\n", "Data=Message delivered\r\n"})
    EXPECT_NE(receipt.find(line), std::string::npos) << line << "\n" << receipt;
  // Both were acknowledged to the SMSC.
  ASSERT_TRUE(WaitUntil([&] { return smsc_->Frames("in", 53, "R").size() == 1; }, 5000));
  EXPECT_EQ(smsc_->Frames("in", 52, "R").at(0)["fields"]["ACK"].str(), "A");
  EXPECT_EQ(smsc_->Frames("in", 53, "R").at(0)["fields"]["ACK"].str(), "A");

  // Every frame the gateway sent had the right length, checksum and field count.
  for (const JsonValue& f : smsc_->Frames("in")) {
    EXPECT_TRUE(f["len_ok"].boolean() && f["checksum_ok"].boolean()) << f["raw"].str();
    if (f["kind"].str() == "O" && f["ot"].integer() == 51) {
      EXPECT_EQ(f["field_count"].integer(), 33) << f["raw"].str();
    }
  }
}

// tshark's UCP dissector reads every frame of a whole session, both ways,
// with the operation it is and without a malformed-packet mark or an expert
// warning.
TEST_F(UcpServiceTest, TsharkDissectsEveryFrameOfTheSession) {
  StartSmsc({"--mo", "447700900111,4420,Hi"});
  WriteIni("", "Password=secret\r\nReceive=Yes\r\nKeepAlive=1\r\n");
  Publish("T1.req",
          "PhoneNumber=447700900001\r\nSender=+4412345\r\nData=Text\r\n"
          "ReceiptRequested=Yes\r\n");
  Publish("T2.req", "PhoneNumber=447700900002\r\nBinary=1\r\ndcs=08\r\nData=00410042\r\n");
  Publish("T3.req", "PhoneNumber=447700900003\r\nBinary=1\r\nUDH=050003010201\r\nData=" +
                        PackedHex("segment", 6) + "\r\n");
  Publish("T4.req", "PhoneNumber=447700900004\r\nBinary=1\r\ndcs=F5\r\nData=00FF\r\n");
  StartService();
  ASSERT_TRUE(Gone({"T1.req", "T2.req", "T3.req", "T4.req"})) << svc_->Output();
  // An alert goes out once the keep-alive interval has passed.
  ASSERT_TRUE(WaitUntil([&] { return smsc_->Frames("in", 31).size() >= 1; }, 10000));
  ASSERT_TRUE(WaitUntil([&] { return smsc_->Frames("in", 53, "R").size() == 1; }, 5000));

  PcapWriter pcap(40000, static_cast<uint16_t>(smsc_->port()));
  std::vector<std::string> sent_ots;
  for (const JsonValue& r : smsc_->Records()) {
    if (r["raw"].str().empty() || r["conn"].integer() != 1) continue;
    bool from_gateway = r["dir"].str() == "in";
    pcap.AddSegment(from_gateway, "\x02" + r["raw"].str() + "\x03");
    sent_ots.push_back(r["raw"].str().substr(9, 1) + "/" + r["raw"].str().substr(11, 2));
  }
  std::string file = peer_dir_ / "ucp.pcap";
  ASSERT_TRUE(pcap.WriteTo(file).ok());
  ProcessResult r = RunProcess({"tshark", "-n",
                                "-r",     file,
                                "-d",     "tcp.port==" + std::to_string(smsc_->port()) + ",ucp",
                                "-Y",     "ucp",
                                "-T",     "fields",
                                "-E",     "separator=\t",
                                "-E",     "occurrence=a",
                                "-e",     "ucp.hdr.O_R",
                                "-e",     "ucp.hdr.OT",
                                "-e",     "_ws.malformed",
                                "-e",     "_ws.expert.severity",
                                "-e",     "_ws.expert.message",
                                "-e",     "ucp.parm.AdC"},
                               60000);
  ASSERT_TRUE(r.started && r.exit_code == 0) << "tshark is needed (apt-get install tshark)";
  std::istringstream lines(r.output);
  std::string line;
  std::vector<std::string> dissected;
  std::set<std::string> recipients;
  while (std::getline(lines, line)) {
    std::vector<std::string_view> cols = Split(line, "\t");
    ASSERT_GE(cols.size(), 5u) << line;
    char ot[8];
    snprintf(ot, sizeof ot, "%02u", static_cast<unsigned>(ParseLeadingUInt(cols[1])));
    std::string kind(cols[0]);
    std::erase(kind, '\'');  // tshark quotes the character
    dissected.push_back(kind + "/" + ot);
    if (kind == "O" && cols[1] == "51" && cols.size() > 5) recipients.insert(std::string(cols[5]));
    EXPECT_EQ(cols[2], "") << line;
    for (std::string_view severity : Split(cols[3], ","))
      EXPECT_LT(ParseLeadingUInt(severity), kExpertWarning) << line;
  }
  EXPECT_EQ(dissected, sent_ots) << r.output;
  EXPECT_EQ(recipients, (std::set<std::string>{"447700900001", "447700900002", "447700900003",
                                               "447700900004"}));
  // Login, four submits, the alert, and the answers to 52 and 53 at least.
  EXPECT_GE(dissected.size(), 14u);
}

TEST_F(UcpServiceTest, DroppedLinkIsReconnectedAndTheNextMessageGoesOut) {
  StartSmsc({"--drop-after", "1"});
  WriteIni("InitRetryDelay=1\r\nInitRetryDelayMax=1\r\n", "Password=secret\r\n");
  Publish("L1.req", "PhoneNumber=447700900001\r\nData=before the drop\r\n");
  StartService();
  ASSERT_TRUE(Gone({"L1.req"})) << svc_->Output();
  ASSERT_TRUE(WaitUntil([&] { return smsc_->Events("drop") == 1; }, 10000));
  Publish("L2.req", "PhoneNumber=447700900002\r\nData=after the drop\r\n");
  ASSERT_TRUE(Gone({"L2.req"})) << svc_->Output();
  EXPECT_GE(smsc_->Events("connect"), 2);
  EXPECT_GE(smsc_->Frames("in", 60).size(), 2u);
  EXPECT_EQ(SubmitTo("447700900002")["fields"]["Msg"].str(), Hex("after the drop"));
  EXPECT_FALSE(fs::Exists(Q() + "L2.ERR"));
  EXPECT_FALSE(fs::Exists(home() + StatusFileName(name_)));
}

TEST_F(UcpServiceTest, RefusedLoginIsReportedWithItsErrorText) {
  StartSmsc({});
  WriteIni("", "Password=wrong\r\n");
  Publish("R1.req", "PhoneNumber=447700900001\r\nData=waits\r\n");
  StartService();
  std::string text =
      "UCP Failure -- Unable to login to UCP server with specified parameters:  "
      "Authentication failure";
  ASSERT_TRUE(WaitUntil([&] { return Read(home() + StatusFileName(name_)) == text; }, 20000))
      << svc_->Output();
  EXPECT_TRUE(fs::Exists(Q() + "R1.req"));
  // The password never appears in the clear on the wire.
  for (const JsonValue& f : smsc_->Frames("in", 60))
    EXPECT_EQ(f["raw"].str().find("wrong"), std::string::npos);
}

// An SMSC that connects to the gateway's receive listener to deliver: the
// message reaches the inbound queue under the connection's name and is
// acknowledged.
TEST_F(UcpServiceTest, ReceiveListenerTakesDeliveriesFromTheSmsc) {
  StartSmsc({});
  ReservedTcpPort listen_port;
  WriteIni("", "Password=secret\r\nReceive=Yes\r\nReceivePort=" + listen_port.text() + "\r\n");
  StartService();
  std::unique_ptr<UcpPeer> sender;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string error;
        sender = UcpPeer::Start(
            peer_dir_.path(), 0,
            {"--connect", listen_port.text(), "--mo", "447700900222,4421,Pushed in"}, &error);
        return sender != nullptr;
      },
      20000))
      << svc_->Output();
  ASSERT_TRUE(WaitUntil([&] { return sender->Frames("in", 52, "R").size() == 1; }, 20000))
      << svc_->Output();
  EXPECT_EQ(sender->Frames("in", 52, "R")[0]["fields"]["ACK"].str(), "A");
  std::string mo;
  ASSERT_TRUE(WaitUntil([&] { return !(mo = FileHolding("Data=Pushed in\r\n")).empty(); }, 20000));
  EXPECT_NE(mo.find("Sender=447700900222\r\nPhoneNumber=4421\r\n"), std::string::npos) << mo;
  EXPECT_NE(mo.find("Data=Pushed in\r\n"), std::string::npos) << mo;
  EXPECT_NE(mo.find("ModemName=" + name_ + "\r\n"), std::string::npos) << mo;
}

// An SMSC that sends its delivery notifications over a link of its own to
// the receive listener: the notification resolves to the gateway's message.
TEST_F(UcpServiceTest, ReceiptOverTheListenerLinkResolvesToItsMessage) {
  ReservedTcpPort listen_port;
  StartSmsc({"--notify-via", listen_port.text()});
  WriteIni("", "Password=secret\r\nReceive=Yes\r\nReceivePort=" + listen_port.text() + "\r\n");
  Publish("MSGR.req", "PhoneNumber=447700900005\r\nData=Tell me\r\nReceiptRequested=Yes\r\n");
  StartService();
  ASSERT_TRUE(Gone({"MSGR.req"})) << svc_->Output();
  std::string receipt;
  ASSERT_TRUE(WaitUntil(
      [&] { return !(receipt = FileHolding("ReceiptMessageId=MSGR\r\n")).empty(); }, 20000))
      << svc_->Output();
  for (const char* line : {"Sender=447700900005\r\n", "ReceiptDelivered=Yes\r\n"})
    EXPECT_NE(receipt.find(line), std::string::npos) << line << "\n" << receipt;
  // It came over the listener link and was acknowledged there.
  std::vector<JsonValue> notices = smsc_->Frames("out", 53);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["conn"].integer(), 0);
  ASSERT_TRUE(WaitUntil([&] { return smsc_->Frames("in", 53, "R").size() == 1; }, 5000));
  EXPECT_EQ(smsc_->Frames("in", 53, "R")[0]["fields"]["ACK"].str(), "A");
}

}  // namespace
}  // namespace kel::testing
