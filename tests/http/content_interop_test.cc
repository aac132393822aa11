// One message of each content family of the send interface through the
// npm "smpp" fake SMSC, judged by peers nobody here wrote: tshark dissects
// every submit_sm as SMPP with its GSM user data (the message-waiting and
// EMS elements, the WAP push port header and the WSP push inside) and must
// find nothing malformed; the browser settings reassembled from their
// segments decode with libwbxml's wbxml2xml.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/http/http_client.h"
#include "tests/interop/fake_smsc.h"
#include "tests/pdulink/pcap_writer.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wsp_dissect.h"

namespace kel::testing {
namespace {

constexpr uint16_t kCapturePort = 2775;
constexpr std::string_view kTune = "Tune:d=4,o=5,b=125:8a,8p,16c%236,e.,2g";

struct Sent {
  std::string udh;   // the elements, concatenated
  std::string data;  // octets, or the text
  int dcs = 0;
};

class ContentInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeAvailable())
      GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(fs::MakeDirs(tmp_.path() + "Q").ok());
  }
  void TearDown() override {
    if (!svc_) return;
    std::string report = StopAndTakeSanitizerReport(svc_.get());
    EXPECT_TRUE(report.empty()) << report;
  }

  // tshark's verbose dissection of every PDU the SMSC received, as one
  // capture of the SMPP connection.
  std::string Dissect(const FakeSmsc& smsc) {
    PcapWriter pcap(40000, kCapturePort);
    for (const JsonValue& r : smsc.Records()) {
      std::optional<std::string> raw = HexDecode(r["raw"].str());
      if (raw && !raw->empty()) pcap.AddSegment(true, *raw);
    }
    std::string file = smsc_dir_.path() + "gateway.pcap";
    EXPECT_TRUE(pcap.WriteTo(file).ok());
    ProcessResult r = RunProcess({"tshark", "-n", "-r", file, "-V", "-d",
                                  "tcp.port==" + std::to_string(kCapturePort) + ",smpp"},
                                 60000);
    EXPECT_TRUE(r.started && r.exit_code == 0) << r.output;
    return r.output;
  }

  TempDir tmp_;
  TempDir smsc_dir_;
  uint16_t port_ = HeldTcpPort();
  std::unique_ptr<ServiceProcess> svc_;
};

// The short messages by destination, segments in order.
std::map<std::string, std::vector<Sent>> ByDestination(const FakeSmsc& smsc) {
  std::map<std::string, std::map<int, Sent>> parts;
  for (const JsonValue& r : smsc.RecordsOf("submit_sm")) {
    const JsonValue& f = r["fields"];
    Sent s;
    int number = 1;
    for (const JsonValue& element : f["short_message"]["udh"].items()) {
      const std::string& e = element.str();
      s.udh += e;
      if (e.rfind("0003", 0) == 0 && e.size() == 10) number = std::stoi(e.substr(8), nullptr, 16);
    }
    // Binary messages are recorded in hex, text as the text.
    const std::string& message = f["short_message"]["message"].str();
    s.data = HexDecode(message).value_or(message);
    s.dcs = static_cast<int>(f["data_coding"].integer());
    parts[f["destination_addr"].str()][number] = s;
  }
  std::map<std::string, std::vector<Sent>> out;
  for (const auto& [to, segments] : parts)
    for (const auto& [n, s] : segments) out[to].push_back(s);
  return out;
}

// The data of a message's segments put together; each must begin its
// header with `port_element`.
std::string Joined(const std::vector<Sent>& segments, std::string_view port_element) {
  std::string data;
  for (const Sent& s : segments) {
    EXPECT_EQ(s.udh.substr(0, port_element.size()), port_element) << s.udh;
    data += s.data;
  }
  return data;
}

std::string DecodeWbxml(const std::string& wbxml, const std::string& language) {
  TempDir dir;
  std::string in = dir / "in.wbxml", out = dir / "out.xml";
  std::ofstream(in, std::ios::binary) << wbxml;
  ProcessResult r = RunProcess({"wbxml2xml", "-m", "0", "-l", language, "-o", out, in}, 20000);
  if (!r.started || r.exit_code != 0) return "";
  std::string text;
  (void)fs::ReadFile(out, &text);
  return text;
}

TEST_F(ContentInteropTest, OneMessageOfEachFamilyDissectsCleanly) {
  std::string error;
  std::unique_ptr<FakeSmsc> smsc = FakeSmsc::Start(smsc_dir_.path(), {}, &error);
  ASSERT_TRUE(smsc) << error;
  svc_ = std::make_unique<ServiceProcess>(tmp_.path());
  svc_->WriteFile("RELAYCFG.INI",
                  "[RELAYCFG]\r\nWebPort=" + std::to_string(port_) +
                      "\r\nModem1=SMPP - 127.0.0.1:" + std::to_string(smsc->port()) + "\r\n");
  ASSERT_TRUE(svc_->Start());
  ASSERT_TRUE(WaitUntil([&] { return Get(port_, "/x").connected; }, 20000)) << svc_->Output();
  ASSERT_TRUE(WaitUntil(
      [&] { return svc_->Output().find("SMPP connection OK") != std::string::npos; }, 20000))
      << svc_->Output();

  const std::pair<std::string, std::string> requests[] = {
      {"447700900001",
       "WAPURL=www.example.com/news&Text=Today%27s%20news&WAPSIACTION=signal-high"
       "&WAPSIEXPIRES=2030-12-31"},
      {"447700900002", "WAPURL=https://example.org/app&WAPSL=1&WAPSLACTION=execute-high"},
      {"447700900003", "VoiceMail=FaxOn&VoiceMailMessageCount=2&Text=Two%20faxes"},
      {"447700900004", "EMSText=%3Csound=ding%3EHello%20%3Cb%3Eworld%3C/b%3E"},
      {"447700900005",
       "OTA_BEARER=GPRS&OTA_NAME=Kel%20WAP&OTA_PROXY=10.0.0.5&OTA_GPRS_ACCESSPOINTNAME=internet"
       "&OTA_URL=http://wap.kel/&OTA_MMSURL=http://mms.kel/"},
      {"447700900006", "RingToneDataText=" + std::string(kTune)},
      {"447700900007", "RingToneOut=EMSShort&RingToneDataText=" + std::string(kTune)},
      {"447700900008", "RingToneOut=NokiaSCKL&RingToneDataText=" + std::string(kTune)},
      {"447700900009", "Text=Hi&PictureMessageDataText=00481C01" + std::string(504, 'F')},
  };
  for (const auto& [to, query] : requests) {
    HttpAnswer a = Get(port_, "/?PhoneNumber=" + to + "&" + query);
    ASSERT_EQ(a.status(), 200) << query << "\n" << a.text;
  }
  ASSERT_TRUE(smsc->WaitFor("submit_sm", 12, 30000)) << svc_->Output();
  std::map<std::string, std::vector<Sent>> sent = ByDestination(*smsc);
  ASSERT_EQ(sent.size(), 9u);

  std::string d = Dissect(*smsc);
  EXPECT_EQ(d.find("Malformed"), std::string::npos) << d;
  EXPECT_EQ(d.find("[Expert Info (Error"), std::string::npos) << d;
  EXPECT_EQ(d.find("[Expert Info (Warning"), std::string::npos) << d;
  // The WAP pushes reach WSP through the port header.
  EXPECT_NE(d.find("Content-Type: application/vnd.wap.sic"), std::string::npos) << d;
  EXPECT_NE(d.find("Content-Type: application/vnd.wap.slc"), std::string::npos) << d;
  EXPECT_NE(d.find("Public Identifier (known): -//WAPFORUM//DTD SI 1.0//EN"), std::string::npos);
  EXPECT_NE(d.find("href='http://www.'"), std::string::npos) << d;
  EXPECT_NE(d.find("action='execute-high'"), std::string::npos) << d;
  // The message-waiting and EMS elements.
  EXPECT_NE(d.find("Special SMS Message Indication"), std::string::npos) << d;
  EXPECT_NE(d.find("Text Formatting"), std::string::npos) << d;
  EXPECT_NE(d.find("Predefined Sound"), std::string::npos) << d;
  EXPECT_NE(d.find("User Defined Sound"), std::string::npos) << d;
  // The ring tone program reaches the SMSC whole behind its port element.
  EXPECT_EQ(sent["447700900006"][0].udh, "050415811581");
  EXPECT_EQ(HexEncode(sent["447700900006"][0].data).substr(0, 6), "024A3A");
  EXPECT_EQ(sent["447700900008"][0].data.substr(0, 17), "//SCKL1581 024A3A");
  // The picture message in three segments, put together again.
  ASSERT_EQ(sent["447700900009"].size(), 3u);
  EXPECT_EQ(HexEncode(Joined(sent["447700900009"], "0504158A0000")),
            "30020100"
            "00481C01" +
                std::string(504, 'F') + "0000024869");

  EXPECT_EQ(sent["447700900003"][0].udh, "01020102");
  EXPECT_EQ(sent["447700900003"][0].dcs, 0xD9);
  EXPECT_EQ(sent["447700900004"][0].udh, "0B0200020A03060510");

  // The browser settings: two segments to the handset's settings port; the
  // PDU they carry is a WSP push whose WBXML libwbxml reads.
  ASSERT_EQ(sent["447700900005"].size(), 2u);
  std::string pdu = Joined(sent["447700900005"], "0504C34FC002");
  std::string wsp = DissectWspDatagram(pdu);
  EXPECT_NE(wsp.find("application/x-wap-prov.browser-settings"), std::string::npos) << wsp;
  EXPECT_EQ(wsp.find("Malformed"), std::string::npos) << wsp;
  ASSERT_GT(pdu.size(), 47u);
  std::string xml = DecodeWbxml(pdu.substr(47), "OTA");
  EXPECT_NE(xml.find("<PARM NAME=\"BEARER\" VALUE=\"GPRS\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<PARM NAME=\"PROXY\" VALUE=\"10.0.0.5\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<CHARACTERISTIC TYPE=\"BOOKMARK\">"), std::string::npos) << xml;
}

}  // namespace
}  // namespace kel::testing
