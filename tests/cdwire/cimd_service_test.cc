// relaysvc with a "CIMD - " connection to the scripted CIMD2 SMSC of
// fake_cimd_smsc.py: what the SMSC received for each kind of message, a
// rejected message with its error code, a status report and an MO reaching
// the inbound queue, link loss and reconnection, and tshark's CIMD dissector
// over every frame the gateway sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <sstream>

#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/cdwire/fake_cimd_smsc.h"
#include "tests/pdulink/pcap_writer.h"
#include "tests/support/queue_files.h"
#include "tests/support/secret_scan.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

// Only the port written into the synthetic capture, so that tshark's -d rule decodes that stream
// as CIMD; nothing listens on it.
constexpr uint16_t kCapturePort = 9971;
// The gateway's password for its login to the SMSC.
constexpr const char* kLoginPassword = "Cm7-Qzx9";

std::string Param(const JsonValue& frame, const char* code) {
  const JsonValue& params = frame["params"];
  return params.has(code) ? params[code].str() : "<none>";
}

class CimdServiceTest : public ::testing::Test {
 protected:
  // Message files are published into home()/Q, which must exist first.
  void SetUp() override { ASSERT_TRUE(fs::MakeDirs(home() + "Q").ok()); }
  void TearDown() override {
    if (svc_) {
      // Stopping the service returns its sanitizer report; an empty report passes.
      EXPECT_EQ(StopAndTakeSanitizerReport(svc_.get()), "");
    }
  }

  const std::string& home() const { return tmp_.path(); }

  // Every fake SMSC shares smsc_dir_, including one that connects in to the receive port, and
  // every one expects the gateway's login password.
  std::unique_ptr<FakeCimdSmsc> Smsc(CimdScript script = {}) {
    script.password = kLoginPassword;
    std::string error;
    std::unique_ptr<FakeCimdSmsc> smsc = FakeCimdSmsc::Start(smsc_dir_.path(), script, &error);
    EXPECT_TRUE(smsc) << error;
    return smsc;
  }

  // The name appears as Modem1, as the connection's section, in log lines after " -- " and as
  // ModemName in inbound files.
  std::string Conn(const FakeCimdSmsc& smsc) const {
    return "CIMD - 127.0.0.1:" + std::to_string(smsc.port());
  }

  void StartService(const FakeCimdSmsc& smsc, const std::string& main = "",
                    const std::string& section = "") {
    std::string name = Conn(smsc);
    // `main` goes into [RELAYCFG] ahead of the connection's own section, and `section` goes at the
    // end of that section. InitRetryDelay=1 keeps the first connection attempt quick.
    std::string ini = "[RELAYCFG]\r\nWebPort=" + std::to_string(web_port_) + "\r\nModem1=" + name +
                      "\r\nInitRetryDelay=1\r\n" + main + "[" + name +
                      "]\r\nUserName=kel\r\nPassword=" + kLoginPassword + "\r\nReceive=Yes\r\n" +
                      section;
    ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI", ini).ok());
    svc_ = std::make_unique<ServiceProcess>(home());
    ASSERT_TRUE(svc_->Start());
    // Returns only once the link has logged in. Files published before this call are already
    // waiting when the link comes up.
    ASSERT_TRUE(WaitUntil(
        [&] { return svc_->Output().find("CIMD connection OK") != std::string::npos; }, 20000))
        << svc_->Output();
  }

  std::string Publish(const std::string& name, const std::string& body) {
    std::string path = home() + "Q/" + name;
    EXPECT_EQ(fs::PublishNew(path, body), fs::PublishResult::kPublished) << path;
    return path;
  }
  // Polls until none of the paths exists; a request file disappears once the gateway has finished
  // with it.
  bool Gone(const std::vector<std::string>& paths, int timeout_ms = 20000) {
    return WaitUntil(
        [&] {
          for (const std::string& p : paths)
            if (fs::Exists(p)) return false;
          return true;
        },
        timeout_ms);
  }

  std::map<std::string, std::string> InboundFiles(const std::string& ext) const {
    return testing::InboundFiles(home(), ext);
  }

  static std::string Read(const std::string& path) {
    std::string text;
    (void)fs::ReadFile(path, &text);
    return text;
  }

  std::string OutLog() const { return OutboundLogs(home()); }

  // Every frame the gateway sent, through tshark's CIMD dissector: each must
  // be recognised, with a good checksum and no malformed field. Returns the
  // decoded "User Data" of the submits, by destination.
  std::map<std::string, std::string> ExpectTsharkClean(const FakeCimdSmsc& smsc) {
    std::map<std::string, std::string> user_data;
    // A missing tshark is a failure, not a skipped test.
    ProcessResult version = RunProcess({"tshark", "--version"}, 20000);
    if (!version.started || version.exit_code != 0) {
      ADD_FAILURE() << "tshark is not installed (scripts/install-deps.sh installs it)";
      return user_data;
    }
    // Every raw frame that the SMSC logged as received is written into one synthetic stream
    // between port 40000 and kCapturePort, all in the same direction.
    PcapWriter pcap(40000, kCapturePort);
    size_t frames = 0;
    for (const JsonValue& r : smsc.Frames("in")) {
      std::optional<std::string> raw = HexDecode(r["raw"].str());
      if (!raw || raw->empty()) continue;
      pcap.AddSegment(true, *raw);
      ++frames;
    }
    EXPECT_GT(frames, 0u);
    std::string file = smsc_dir_.path() + "gateway.pcap";
    EXPECT_TRUE(pcap.WriteTo(file).ok());
    // Fields per frame are opcode, malformed marker, Info column, destination address and user
    // data, separated by '|'.
    ProcessResult r = RunProcess({"tshark", "-n",
                                  "-r",     file,
                                  "-d",     "tcp.port==" + std::to_string(kCapturePort) + ",cimd",
                                  "-T",     "fields",
                                  "-E",     "separator=|",
                                  "-e",     "cimd.opcode",
                                  "-e",     "_ws.malformed",
                                  "-e",     "_ws.col.Info",
                                  "-e",     "cimd.da",
                                  "-e",     "cimd.ud"},
                                 60000);
    EXPECT_TRUE(r.started && r.exit_code == 0) << r.output;
    size_t cimd_frames = 0;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string_view> cols = Split(line, "|");
      // Lines with no opcode are not counted as CIMD frames.
      if (cols.size() < 5 || cols[0].empty()) continue;
      ++cimd_frames;
      EXPECT_TRUE(cols[1].empty()) << line;
      EXPECT_EQ(cols[2].find("invalid checksum"), std::string_view::npos) << line;
      // Opcode 3 is submit. The user data is keyed by destination, so a later submit to the same
      // destination overwrites an earlier one.
      if (cols[0] == "3") user_data[std::string(cols[3])] = std::string(cols[4]);
    }
    // The frame counts must match, so a frame tshark merges, splits or misses fails here.
    EXPECT_EQ(cimd_frames, frames) << r.output;
    return user_data;
  }

  TempDir tmp_;
  TempDir smsc_dir_;
  uint16_t web_port_ = HeldTcpPort();
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(CimdServiceTest, DeliversTextUcs2LongAndBinaryMessages) {
  std::unique_ptr<FakeCimdSmsc> smsc = Smsc();
  ASSERT_TRUE(smsc);
  std::vector<std::string> files;
  // UTF-8 text with characters that CIMD spells as underscore sequences. The expected 033 shows
  // how far the spelling reaches.
  files.push_back(Publish("00000001.req",
                          "[SMS]\r\nPhoneNumber=+447700900001\r\nSender=Kel\r\n"
                          "Data=Hello @ world \xC3\xA4 \xE2\x82\xAC\r\n"));
  // Binary=1 with DCS 08: the hex data is sent as UCS-2 in 034, and the numeric sender goes in
  // 023.
  files.push_back(Publish("00000002.req",
                          "[SMS]\r\nPhoneNumber=447700900002\r\nSender=4411\r\nBinary=1\r\n"
                          "DCS=08\r\nData=041F04400438043204350442\r\n"));
  // DCS F5 with a header: 8-bit binary, with the header in 032 and the data in 034.
  files.push_back(Publish("00000003.req",
                          "[SMS]\r\nPhoneNumber=447700900003\r\nBinary=1\r\nDCS=F5\r\n"
                          "UDH=0605040B8423F0\r\nData=0102030405\r\n"));
  // Two segments of one long message. Each holds text packed at fill phase 6 behind its six-octet
  // header, and both are expected back as header in 032 and text in 033.
  for (int part = 1; part <= 2; ++part) {
    std::string data;
    gsm::PackSeptetsHex(gsm::GsmFromUtf8(part == 1 ? "first half, " : "second half"),
                        gsm::FillPhase(6), &data);
    files.push_back(Publish("SAR-447700900004-a7-2-" + std::to_string(part) + ".req",
                            "[SMS]\r\nPhoneNumber=447700900004\r\nBinary=1\r\nDCS=0\r\n"
                            "UDH=050003A7020" +
                                std::to_string(part) + "\r\nData=" + data + "\r\n"));
  }
  // Started after publishing, so all five files are queued before the link is up.
  StartService(*smsc);
  ASSERT_TRUE(Gone(files)) << svc_->Output();

  std::map<std::string, JsonValue> by_dest;
  std::vector<std::string> segments;
  // Segments share one destination and would overwrite each other in by_dest, so they are
  // collected apart.
  for (const JsonValue& f : smsc->Frames("in", 3)) {
    EXPECT_TRUE(f["checksum_ok"].boolean());
    if (Param(f, "021") == "447700900004")
      segments.push_back(Param(f, "032") + " " + Param(f, "033"));
    else
      by_dest[Param(f, "021")] = f;
  }
  const JsonValue& text = by_dest["+447700900001"];
  EXPECT_EQ(Param(text, "027"), "Kel");
  EXPECT_EQ(Param(text, "033"), "Hello @ world _a\" _XXe");
  // Default-alphabet text carries no data coding parameter.
  EXPECT_EQ(Param(text, "030"), "<none>");
  const JsonValue& ucs2 = by_dest["447700900002"];
  EXPECT_EQ(Param(ucs2, "023"), "4411");
  EXPECT_EQ(Param(ucs2, "030"), "8");
  EXPECT_EQ(Param(ucs2, "034"), "041F04400438043204350442");
  const JsonValue& binary = by_dest["447700900003"];
  EXPECT_EQ(Param(binary, "030"), "245");
  EXPECT_EQ(Param(binary, "032"), "0605040B8423F0");
  EXPECT_EQ(Param(binary, "034"), "0102030405");
  // Sorted because the two segments may reach the SMSC in either order.
  std::sort(segments.begin(), segments.end());
  EXPECT_EQ(segments,
            (std::vector<std::string>{"050003A70201 first half, ", "050003A70202 second half"}));
  // tshark reads the spelling back: "@" and "_a\"" (shown in UTF-8 or, by
  // older versions, in Latin-1).
  std::map<std::string, std::string> decoded = ExpectTsharkClean(*smsc);
  const std::string& shown = decoded["+447700900001"];
  EXPECT_TRUE(shown.starts_with("Hello @ world \xC3\xA4 ") ||
              shown.starts_with("Hello @ world \xE4 "))
      << shown;
  EXPECT_EQ(decoded["447700900004"].substr(0, 5), "first");
}

TEST_F(CimdServiceTest, RejectedMessageFailsWithItsErrorCode) {
  CimdScript script;
  // Each entry is "destination:error code" and is answered with that error.
  script.rejects = {"447700900300:300", "447700900010:10"};
  std::unique_ptr<FakeCimdSmsc> smsc = Smsc(script);
  ASSERT_TRUE(smsc);
  std::string rejected = Publish("REJECTED.req", "[SMS]\r\nPhoneNumber=447700900300\r\nData=x\r\n");
  std::string retried = Publish("RETRIED.req", "[SMS]\r\nPhoneNumber=447700900010\r\nData=y\r\n");
  std::string after = Publish("AFTER.req", "[SMS]\r\nPhoneNumber=447700900011\r\nData=z\r\n");
  // CIMDRejectErrorCodes=300 makes error 300 final, while any other code, such as 10, is retried.
  StartService(*smsc, "CIMDRejectErrorCodes=300\r\n");
  // 300 is in the reject list: failed for good, with an error copy.
  ASSERT_TRUE(Gone({rejected, after})) << svc_->Output();
  EXPECT_TRUE(fs::Exists(home() + "Q/REJECTED.ERR"));
  // 10 is not: retried later, the failure recorded in the file.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string text;
        return fs::ReadFile(retried, &text).ok() &&
               text.find("\r\nRetryCount=") != std::string::npos;
      },
      10000))
      << Read(retried) << svc_->Output();
  std::string text;
  ASSERT_TRUE(fs::ReadFile(retried, &text).ok());
  // The error text is followed by " -- " and the connection name.
  EXPECT_NE(text.find("LastErrorInfo=CIMD error 10: Temporary congestion error -- " + Conn(*smsc)),
            std::string::npos)
      << text;
  std::string log = OutLog();
  EXPECT_NE(log.find("CIMD error 300: Incorrect destination address -- " + Conn(*smsc)),
            std::string::npos)
      << log;
  // A rejected submit leaves the link up: everything went over one login.
  EXPECT_EQ(smsc->Frames("in", 1).size(), 1u);
  // The three messages' submits all arrive over that single login.
  EXPECT_TRUE(smsc->WaitFor("in", 3, 3));
}

// "WindowSize": several submits in flight on one link, answered last first
// by an SMSC that refuses every third destination. Each answer reaches its
// own message: exactly the refused ones fail, each with its own recipient.
TEST_F(CimdServiceTest, WindowedSubmitsAreInFlightTogetherAndEachGetsItsOwnAnswer) {
  constexpr int kMessages = 24;
  CimdScript script;
  // Answers are held until eight submits are pending, which equals the WindowSize of 8 set below.
  script.hold = 8;
  std::vector<std::string> files, refused;
  for (int i = 0; i < kMessages; ++i) {
    // Destinations 447700900210 to 447700900233.
    std::string to = "4477009002" + std::to_string(10 + i);
    // Indices 2, 5, ..., 23: eight refused out of 24.
    if (i % 3 == 2) {
      script.rejects.push_back(to + ":300");
      refused.push_back(to);
    }
    char name[32];
    snprintf(name, sizeof name, "W%02d.req", i);
    files.push_back(
        Publish(name, "[SMS]\r\nPhoneNumber=" + to + "\r\nData=w" + std::to_string(i) + "\r\n"));
  }
  std::unique_ptr<FakeCimdSmsc> smsc = Smsc(script);
  ASSERT_TRUE(smsc);
  StartService(*smsc, "CIMDRejectErrorCodes=300\r\n", "WindowSize=8\r\n");
  ASSERT_TRUE(Gone(files, 30000)) << svc_->Output();

  // In flight at once: submits seen minus answers given, in log order.
  int in_flight = 0, most = 0;
  for (const JsonValue& f : smsc->Frames("")) {
    if (f["dir"].str() == "in" && f["op"].integer() == 3) most = std::max(most, ++in_flight);
    if (f["dir"].str() == "out" && f["op"].integer() == 53) --in_flight;
  }
  EXPECT_EQ(most, 8);
  EXPECT_EQ(smsc->Frames("in", 3).size(), static_cast<size_t>(kMessages));  // none twice
  // Every submit carries an odd packet number.
  for (const JsonValue& f : smsc->Frames("in", 3)) EXPECT_EQ(f["pn"].integer() % 2, 1);
  for (int i = 0; i < kMessages; ++i) {
    char name[32];
    snprintf(name, sizeof name, "W%02d.ERR", i);
    // An .ERR copy exists exactly for the refused indices.
    EXPECT_EQ(fs::Exists(home() + "Q/" + name), i % 3 == 2) << name;
  }
  std::string log = OutLog();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  for (const std::string& to : refused)
    EXPECT_NE(
        log.find("," + to + ",CIMD error 300: Incorrect destination address -- " + Conn(*smsc)),
        std::string::npos)
        << to << "\n"
        << log;
  EXPECT_EQ(count("CIMD error 300"), refused.size()) << log;
  // 24 − 8 = 16 submits are logged as OK on this connection.
  EXPECT_EQ(count(",OK -- " + Conn(*smsc)), static_cast<size_t>(kMessages) - refused.size()) << log;
  EXPECT_EQ(smsc->Frames("in", 1).size(), 1u);  // one login throughout
}

TEST_F(CimdServiceTest, StatusReportAndMoReachTheInboundQueue) {
  CimdScript script;
  // The SMSC returns a status report for the submit. The MO is given as '|'-separated "code=value"
  // parameters.
  script.report = true;
  script.mo = "021=12345|023=447700900777|033=Hi _a\" there";
  std::unique_ptr<FakeCimdSmsc> smsc = Smsc(script);
  ASSERT_TRUE(smsc);
  StartService(*smsc);
  std::string path = Publish("RCPTCIMD.req",
                             "[SMS]\r\nPhoneNumber=447700900555\r\nSender=4411\r\nData=hi\r\n"
                             "ReceiptRequested=Yes\r\n");
  ASSERT_TRUE(Gone({path})) << svc_->Output();
  std::string rec;
  // Waits for the inbound receipt file that holds a ReceiptDelivered line.
  ASSERT_TRUE(WaitUntil(
      [&] { return !(rec = WithText(InboundFiles("rec"), "\r\nReceiptDelivered=")).empty(); },
      20000))
      << svc_->Output();
  // The receipt points back to the request: the id is the request file's name without extension,
  // PhoneNumber is the original sender and Sender the original recipient.
  EXPECT_EQ(FileKey(rec, "ReceiptMessageId"), "RCPTCIMD") << rec;
  EXPECT_EQ(FileKey(rec, "PhoneNumber"), "4411");
  EXPECT_EQ(FileKey(rec, "Sender"), "447700900555");
  EXPECT_EQ(FileKey(rec, "ReceiptDelivered"), "Yes");
  EXPECT_EQ(FileKey(rec, "Data").substr(0, 12), "id:RCPTCIMD ");
  std::vector<JsonValue> submits = smsc->Frames("in", 3);
  ASSERT_EQ(submits.size(), 1u);
  // ReceiptRequested=Yes becomes 056 value 62, as for receipt flag 0x02 in the unit tests.
  EXPECT_EQ(Param(submits[0], "056"), "62");
  // The SMSC's deliveries were acknowledged without an error.
  ASSERT_TRUE(smsc->WaitFor("in", 70, 1));
  ASSERT_TRUE(smsc->WaitFor("in", 73, 1));
  for (int op : {70, 73}) EXPECT_EQ(Param(smsc->Frames("in", op)[0], "900"), "<none>");

  std::string mo;
  ASSERT_TRUE(WaitUntil(
      [&] { return !(mo = WithText(InboundFiles("in"), "\r\nData=Hi ")).empty(); }, 10000));
  EXPECT_EQ(FileKey(mo, "Sender"), "447700900777");
  EXPECT_EQ(FileKey(mo, "PhoneNumber"), "12345");
  EXPECT_EQ(FileKey(mo, "Data"), "Hi \xC3\xA4 there");
  EXPECT_EQ(FileKey(mo, "ModemName"), Conn(*smsc));
}

TEST_F(CimdServiceTest, LoginPasswordIsMaskedInTheDebugLog) {
  std::unique_ptr<FakeCimdSmsc> smsc = Smsc();
  ASSERT_TRUE(smsc);
  // Debug=Yes makes the gateway write CIMDDEBUG.LOG in its home directory.
  StartService(*smsc, "Debug=Yes\r\n");
  // The SMSC got the password itself.
  ASSERT_TRUE(smsc->WaitFor("in", 1, 1));
  EXPECT_EQ(Param(smsc->Frames("in", 1)[0], "011"), kLoginPassword);
  // The service is stopped first, so the debug log is read only after the process has ended.
  EXPECT_EQ(StopAndTakeSanitizerReport(svc_.get()), "");
  std::string log = Read(home() + "CIMDDEBUG.LOG");
  // In the debug log TABs are written as "<TAB>" and the password parameter 011 is masked.
  EXPECT_NE(log.find("<TAB>010:kel<TAB>011:****<TAB>"), std::string::npos) << log;
  EXPECT_FALSE(RevealsSecret(svc_->Output(), kLoginPassword));
  // Only RELAYCFG.INI may contain the password.
  EXPECT_EQ(FilesRevealing(home(), kLoginPassword, {"RELAYCFG.INI"}), std::vector<std::string>{});
  // Cleared so TearDown does not try to stop an already stopped service.
  svc_.reset();
}

TEST_F(CimdServiceTest, ReceiveListenerTakesDeliveriesFromTheSmscOnly) {
  std::unique_ptr<FakeCimdSmsc> smsc = Smsc();
  ASSERT_TRUE(smsc);
  uint16_t receive_port = HeldTcpPort();
  StartService(*smsc, "", "ReceivePort=" + std::to_string(receive_port) + "\r\n");
  ASSERT_TRUE(
      svc_->WaitForOutput("CIMD Receive started on port " + std::to_string(receive_port), 10000))
      << svc_->Output();

  CimdScript stranger;
  stranger.connect_to = receive_port;
  stranger.source = "127.0.0.3";
  stranger.mo = "021=12345|023=4400|033=spoof";
  std::unique_ptr<FakeCimdSmsc> refused = Smsc(stranger);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(svc_->WaitForOutput("Refused connection from 127.0.0.3", 10000)) << svc_->Output();

  CimdScript deliverer;
  deliverer.connect_to = receive_port;
  deliverer.mo = "021=12345|023=447700900888|033=via the listener";
  // This one connects from the default address, so its MO is accepted and acknowledged with 70 and
  // no error code.
  std::unique_ptr<FakeCimdSmsc> smsc_side = Smsc(deliverer);
  ASSERT_TRUE(smsc_side);
  ASSERT_TRUE(smsc_side->WaitFor("in", 70, 1)) << svc_->Output();
  EXPECT_EQ(Param(smsc_side->Frames("in", 70)[0], "900"), "<none>");
  std::string mo;
  ASSERT_TRUE(WaitUntil(
      [&] { return !(mo = WithText(InboundFiles("in"), "\r\nData=via")).empty(); }, 10000));
  // The refused connection's MO never reaches the queue. The accepted one is credited to the
  // outgoing connection's name even though it arrived through the listener.
  EXPECT_EQ(WithText(InboundFiles("in"), "spoof"), "");
  EXPECT_EQ(FileKey(mo, "Data"), "via the listener");
  EXPECT_EQ(FileKey(mo, "Sender"), "447700900888");
  EXPECT_EQ(FileKey(mo, "ModemName"), Conn(*smsc));
  EXPECT_TRUE(refused->Frames("in", 70).empty());
}

TEST_F(CimdServiceTest, ReconnectsAfterLinkLossAndLosesNothing) {
  CimdScript script;
  // The SMSC drops the link partway through, forcing a second connection and login.
  script.drop_after = 2;
  std::unique_ptr<FakeCimdSmsc> smsc = Smsc(script);
  ASSERT_TRUE(smsc);
  // RetryDelay=1 keeps the wait before reconnecting short.
  StartService(*smsc, "RetryDelay=1\r\n");
  std::vector<std::string> files;
  for (int i = 1; i <= 5; ++i)
    files.push_back(Publish("LOSS" + std::to_string(i) + ".req",
                            "[SMS]\r\nPhoneNumber=44770090010" + std::to_string(i) + "\r\nData=m" +
                                std::to_string(i) + "\r\n"));
  ASSERT_TRUE(Gone(files, 30000)) << svc_->Output();
  EXPECT_GE(smsc->Connections(), 2u);
  // At least two logins, one per connection.
  EXPECT_GE(smsc->Frames("in", 1).size(), 2u);
  // Each message reached the SMSC exactly once: the one accepted just
  // before the link dropped was not sent again.
  std::set<std::string> delivered;
  for (const JsonValue& f : smsc->Frames("in", 3)) delivered.insert(Param(f, "021"));
  EXPECT_EQ(delivered.size(), 5u);
  // Five distinct destinations in five submits, so no message went out twice.
  EXPECT_EQ(smsc->Frames("in", 3).size(), 5u);
  // The capture covers the frames from every connection.
  ExpectTsharkClean(*smsc);
}

// The same with a window: what was in flight when the link dropped is
// retried on the new link, and nothing is lost.
TEST_F(CimdServiceTest, WindowedLinkLossRetriesWhatWasInFlight) {
  constexpr int kMessages = 12;
  CimdScript script;
  script.drop_after = 3;
  std::unique_ptr<FakeCimdSmsc> smsc = Smsc(script);
  ASSERT_TRUE(smsc);
  std::vector<std::string> files;
  for (int i = 0; i < kMessages; ++i)
    files.push_back(
        Publish("WLOSS" + std::to_string(i) + ".req",
                "[SMS]\r\nPhoneNumber=4477009003" + std::to_string(10 + i) + "\r\nData=m\r\n"));
  StartService(*smsc, "RetryDelay=1\r\n", "WindowSize=4\r\n");
  ASSERT_TRUE(Gone(files, 30000)) << svc_->Output();
  EXPECT_GE(smsc->Connections(), 2u);
  std::map<std::string, int> sent;
  for (const JsonValue& f : smsc->Frames("in", 3)) ++sent[Param(f, "021")];
  // Every destination received at least one submit.
  EXPECT_EQ(sent.size(), static_cast<size_t>(kMessages));
  // What was in flight at the drop was retried; at most the window went
  // out twice.
  EXPECT_NE(OutLog().find("Retry Pending - "), std::string::npos) << OutLog();
  // Re-sent submits are bounded by the window of 4.
  EXPECT_LE(smsc->Frames("in", 3).size(), static_cast<size_t>(kMessages + 4));
  std::vector<std::string> failed;
  (void)fs::ListDir(home() + "Q/", "*.ERR", fs::EntryKind::kFile, &failed);
  EXPECT_TRUE(failed.empty());
}

}  // namespace
}  // namespace kel::testing
