// relaysvc receiving MMS: a notification arrives as a UDP datagram and as
// three SMS segments from the fake SMSC of the npm package "smpp"; the MMS
// is fetched from a fake MMSC (python's http.server) serving an
// m-retrieve-conf built by the test, written as MMS-IN header and part
// files that must match the test's input byte for byte, and answered with
// an m-notifyresp-ind that tshark's MMSE dissector must decode cleanly. An
// MMSC that is down is retried at growing intervals (shortened by the test
// settings) and given up; a missing message is given up at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/interop/child_process.h"
#include "tests/interop/fake_smsc.h"
#include "tests/mms/mms_pdus.h"
#include "tests/pdulink/pcap_writer.h"
#include "tests/support/queue_files.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

using namespace mms_pdus;
using namespace std::string_literals;

constexpr int kWaitMs = 30000;

std::vector<std::string> Names(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ext) out.push_back(it->path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Slurp(const std::string& path) {
  std::string out;
  return fs::ReadFile(path, &out).ok() ? out : "";
}

// The WSP push carrying a notification.
std::string Push(const std::string& notification) { return "\x01\x06\x01\xBE"s + notification; }

// The notify response the gateway must send for Notification(transaction).
std::string ExpectedResponse(const std::string& transaction, bool rejected) {
  return "\x8C\x83\x98"s + Text(transaction) + "\x8D\x92\x95" + (rejected ? "\x82" : "\x81") +
         "\x91\x80";
}

class MmsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(StartPipedChild({"python3", KEL_FAKE_MMSC, mmsc_dir_.path()}, &mmsc_, &error))
        << error;
    std::string line = AwaitLine(mmsc_.stdout_fd.get(), "port ", 20000);
    ASSERT_FALSE(line.empty()) << "the fake MMSC did not start";
    mmsc_port_ = std::stoi(line.substr(5));
  }
  void TearDown() override {
    if (svc_ && svc_->Running()) {
      svc_->Signal(SIGTERM);
      EXPECT_EQ(svc_->WaitExit(30000), 0);
      std::string output = svc_->Output();
      EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
      EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
    }
    StopChild(mmsc_.pid);
  }

  const std::string& home() const { return home_.path(); }
  std::string MmscUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(mmsc_port_) + path;
  }
  void Serve(const std::string& name, const std::string& bytes) const {
    ASSERT_TRUE(fs::ReplaceFile(mmsc_dir_.path() + "content/" + name, bytes).ok());
  }
  // Every POST the MMSC received, whole.
  std::vector<std::string> Posted() const {
    std::vector<std::string> out;
    for (const std::string& p : Names(mmsc_dir_.path() + "posted", ".http"))
      out.push_back(Slurp(p));
    return out;
  }
  static std::string BodyOf(const std::string& request) {
    size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? "" : request.substr(end + 4);
  }

  // The fake MMSC is on this machine: content may be fetched from loopback
  // unless the test sets "MMSFetchAllow" itself.
  void StartService(const std::string& main, const std::string& sections = "") {
    web_port_ = HeldTcpPort();
    std::string ini =
        "[RELAYCFG]\r\nWebPort=" + std::to_string(web_port_) +
        "\r\nReceiveMMS=Yes\r\nInitRetryDelay=1\r\nAlertEMailRecip=ops@example.com"
        "\r\n" +
        (main.find("MMSFetchAllow=") == std::string::npos ? "MMSFetchAllow=127.0.0.1\r\n" : "") +
        main + sections;
    ASSERT_TRUE(fs::MakeDirs(home()).ok());
    ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI", ini).ok());
    svc_ = std::make_unique<ServiceProcess>(home());
    ASSERT_TRUE(svc_->Start());
  }

  // The one header file, once its message has been answered.
  std::string AwaitHeaderFile() const {
    std::vector<std::string> hdrs;
    EXPECT_TRUE(WaitUntil(
        [&] {
          hdrs = Names(home() + "MMS-IN", ".hdr");
          return !hdrs.empty() && !Posted().empty();
        },
        kWaitMs))
        << svc_->Output();
    EXPECT_EQ(hdrs.size(), 1u);
    return hdrs.empty() ? "" : hdrs[0];
  }

  // The header file and its parts hold exactly the test's message.
  void ExpectMessageFiles(const std::string& hdr, const std::string& header_lines) const {
    std::string base = std::filesystem::path(hdr).stem().string();
    EXPECT_EQ(Slurp(hdr), header_lines + RichPartLines(base));
    std::string dir = home() + "MMS-IN/" + base + "/";
    EXPECT_EQ(Slurp(dir + "presentation.smil"), kSmil);
    EXPECT_EQ(Slurp(dir + "hello.txt"), kHello);
    EXPECT_EQ(Slurp(dir + "image.jpg"), Jpeg());
    size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) count += e.is_regular_file();
    EXPECT_EQ(count, 3u);
  }

  // The expert notes of a capture, to show why a check failed.
  static std::string Verbose(const std::string& file) {
    ProcessResult r = RunProcess({"tshark", "-n", "-r", file, "-V"}, 60000);
    std::string out;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line))
      if (line.find("Expert Info") != std::string::npos) out += line + "\n";
    return out;
  }

  // tshark's MMSE dissector reads every POST as a clean MMS PDU of the
  // expected message type (`types` in turn, then m-notifyresp-ind).
  void ExpectTsharkClean(const std::vector<std::string>& types = {}) const {
    ProcessResult version = RunProcess({"tshark", "--version"}, 20000);
    if (!version.started || version.exit_code != 0) {
      ADD_FAILURE() << "tshark is not installed (scripts/install-deps.sh installs it)";
      return;
    }
    std::vector<std::string> posts = Posted();
    ASSERT_FALSE(posts.empty());
    for (size_t n = 0; n < posts.size(); ++n) {
      const std::string& post = posts[n];
      PcapWriter pcap(40000, 80);
      pcap.AddSegment(true, post);
      std::string file = mmsc_dir_.path() + "post.pcap";
      ASSERT_TRUE(pcap.WriteTo(file).ok());
      ProcessResult r = RunProcess(
          {"tshark", "-n", "-r", file, "-Y", "mmse", "-T", "fields", "-e", "mmse.message_type",
           "-e", "mmse.transaction_id", "-e", "_ws.malformed", "-e", "_ws.expert.severity"},
          60000);
      ASSERT_TRUE(r.started && r.exit_code == 0) << r.output;
      std::vector<std::string_view> cols = Split(TrimBlanks(r.output), "\t");
      ASSERT_GE(cols.size(), 2u) << r.output;
      EXPECT_EQ(cols[0], n < types.size() ? types[n] : "0x83") << r.output;
      EXPECT_FALSE(cols[1].empty()) << r.output;
      if (cols.size() > 2) {
        EXPECT_TRUE(cols[2].empty()) << r.output;  // not malformed
      }
      if (cols.size() > 3) {  // chat and notes only, no warning or error
        for (std::string_view severity : Split(cols[3], ","))
          EXPECT_LT(ParseLeadingUInt(severity), 0x600000u) << r.output << Verbose(file);
      }
    }
  }

  // Starts the service listening for notification datagrams on a free UDP
  // port (another process may take the port first: then on another one).
  void StartWithUdp(const std::string& main) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      udp_port_ = FreeUdpPort();
      StartService("ListenMMSNotificationIP=Yes\r\nMMSNotificationIPPort=" +
                   std::to_string(udp_port_) + "\r\n" + main);
      ASSERT_TRUE(WaitUntil(
          [&] {
            std::string out = svc_->Output();
            return out.find("Listen for MMS Notifications over IP active") != std::string::npos ||
                   out.find("binding to UDP Server socket") != std::string::npos;
          },
          kWaitMs));
      if (svc_->Output().find("Listen for MMS Notifications over IP active") != std::string::npos)
        return;
      svc_->Signal(SIGTERM);
      ASSERT_EQ(svc_->WaitExit(kWaitMs), 0);
    }
    FAIL() << "no UDP port could be bound";
  }
  void SendDatagram(const std::string& datagram) const {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(udp_port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(datagram.size()));
    close(fd);
  }

  TempDir home_;
  TempDir mmsc_dir_;
  uint16_t udp_port_ = 0;
  uint16_t web_port_ = 0;
  PipedChild mmsc_;
  int mmsc_port_ = 0;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(MmsServiceTest, NotificationByUdpDatagramIsFetchedWrittenAndAnswered) {
  Serve("m1", RetrieveConf("T-U"));
  StartWithUdp("MMSURL=127.0.0.1:" + std::to_string(mmsc_port_) + "/notify\r\n");
  SendDatagram(Push(Notification("T-U", MmscUrl("/m1"))));
  std::string hdr = AwaitHeaderFile();
  ExpectMessageFiles(hdr, RichHeaderLines("T-U"));
  std::vector<std::string> posts = Posted();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].starts_with("POST /notify HTTP/1.0\r\n")) << posts[0];
  EXPECT_EQ(BodyOf(posts[0]), ExpectedResponse("T-U", false));
  EXPECT_TRUE(WaitUntil([&] { return Names(home() + "MMSINQ", ".Q").empty(); }, kWaitMs));
  ExpectTsharkClean();
}

TEST_F(MmsServiceTest, NotificationInSmsSegmentsIsFetchedWrittenAndAnswered) {
  if (!NodeAvailable())
    GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
  Serve("m2", RetrieveConf("T-S"));
  std::string push = Push(Notification("T-S", MmscUrl("/m2")));
  // Three 8-bit segments behind port and concatenation headers, sent 3, 1, 2.
  std::string deliveries = "\"deliveries\": [";
  size_t slice = (push.size() + 2) / 3;
  for (int n : {3, 1, 2}) {
    std::string udh = "\x0B\x05\x04\x0B\x84\x23\xF0\x00\x03\x2A\x03"s + static_cast<char>(n);
    std::string part = push.substr((n - 1) * slice, slice);
    deliveries += std::string(n == 3 ? "" : ",") +
                  "{\"source_addr\": \"447700900009\", \"destination_addr\": \"12345\","
                  " \"esm_class\": 64, \"data_coding\": 4, \"short_message_hex\": \"" +
                  HexEncode(udh + part) + "\"}";
  }
  deliveries += "]";
  FakeSmscConfig config;
  config.extra_json = deliveries;
  std::string error;
  TempDir smsc_dir;
  std::unique_ptr<FakeSmsc> smsc = FakeSmsc::Start(smsc_dir.path(), config, &error);
  ASSERT_TRUE(smsc) << error;
  std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc->port());
  StartService("Modem1=" + name + "\r\n",
               "[" + name +
                   "]\r\nReceive=Yes\r\nReceiveSingleConnection=Yes\r\nMMSURL=http://127.0.0.1:" +
                   std::to_string(mmsc_port_) + "/mms/notify\r\n");
  std::string hdr = AwaitHeaderFile();
  // The recipient of the SMS is the To override: the only To line.
  std::string lines = RichHeaderLines("T-S");
  for (const char* to : {"To: +447700900001/TYPE=PLMN\r\n", "To: +447700900002/TYPE=PLMN\r\n"})
    lines.erase(lines.find(to), std::string_view(to).size());
  lines.insert(lines.find("From: "), "To: 12345/TYPE=PLMN\r\n");
  ExpectMessageFiles(hdr, lines);
  std::vector<std::string> posts = Posted();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].starts_with("POST /mms/notify HTTP/1.0\r\n")) << posts[0];
  EXPECT_EQ(BodyOf(posts[0]), ExpectedResponse("T-S", false));
  ExpectTsharkClean();
}

TEST_F(MmsServiceTest, RoutingToAnAddressSubmitsASendRequestToTheMmsc) {
  Serve("m3", RetrieveConf("T-E"));
  ASSERT_TRUE(fs::MakeDirs(home()).ok());
  ASSERT_TRUE(fs::ReplaceFile(home() + "MMSC.INI", "[MMSC]\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                                                       std::to_string(mmsc_port_) + "\r\n")
                  .ok());
  StartWithUdp("MMSURL=127.0.0.1:" + std::to_string(mmsc_port_) +
               "/notify\r\nMMSRouting=bob@example.com\r\n");
  SendDatagram(Push(Notification("T-E", MmscUrl("/m3"))));
  ASSERT_TRUE(WaitUntil([&] { return Posted().size() >= 2; }, kWaitMs)) << svc_->Output();
  std::vector<std::string> posts = Posted();
  EXPECT_TRUE(posts[0].starts_with("POST /localSystem=QZVK HTTP/1.0\r\n")) << posts[0];
  EXPECT_EQ(HexEncode(BodyOf(posts[0])),
            HexEncode(SendRequestHeaderBlock("T-E", "bob@example.com") + Multipart(RichParts())));
  EXPECT_EQ(BodyOf(posts[1]), ExpectedResponse("T-E", false));
  EXPECT_TRUE(Names(home() + "MMS-IN", ".hdr").empty());
  ExpectTsharkClean({"0x80", "0x83"});
}

// Any phone can send a notification: one whose content location is the
// gateway's own web port (a send request) is refused before anything is
// connected to, given up, and answered Rejected; no SMS is queued.
TEST_F(MmsServiceTest, NotificationPointingAtTheGatewayItselfIsRefused) {
  StartWithUdp("MMSFetchAllow=\r\nMMSURL=127.0.0.1:" + std::to_string(mmsc_port_) + "/notify\r\n");
  std::string location =
      "http://127.0.0.1:" + std::to_string(web_port_) + "/?PhoneNumber=447700900123&Text=canary";
  SendDatagram(Push(Notification("T-W", location)));
  ASSERT_TRUE(WaitUntil([&] { return !Names(home() + "MMSINQ", ".BAD").empty(); }, kWaitMs))
      << svc_->Output();
  EXPECT_TRUE(
      svc_->WaitForOutput("MMS Content-location refused by MMSFetchAllow: " + location, kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return !Posted().empty(); }, kWaitMs));
  EXPECT_EQ(BodyOf(Posted()[0]), ExpectedResponse("T-W", true));
  EXPECT_TRUE(Names(home(), ".req").empty());
  EXPECT_TRUE(Names(home(), ".REQ").empty());
}

// The notification socket listens on loopback by default, and takes
// datagrams only from the senders "MMSNotificationIPAllow" names.
TEST_F(MmsServiceTest, NotificationSocketIsOnLoopbackAndChecksItsSenders) {
  Serve("m4", RetrieveConf("T-A"));
  StartWithUdp("MMSNotificationIPAllow=192.0.2.0/24\r\n");
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", udp_port_);
  EXPECT_NE(Slurp("/proc/net/udp").find(local), std::string::npos) << Slurp("/proc/net/udp");
  SendDatagram(Push(Notification("T-A", MmscUrl("/m4"))));
  EXPECT_TRUE(svc_->WaitForOutput("WAP Push from 127.0.0.1 refused: not in MMSNotificationIPAllow",
                                  kWaitMs))
      << svc_->Output();
  EXPECT_TRUE(Names(home() + "MMSINQ", ".Q").empty());
  EXPECT_TRUE(Names(home() + "MMS-IN", ".hdr").empty());
}

// Retry state of the one waiting notification: (RetryCount, LastRetryTime).
std::pair<unsigned, std::string> RetryState(const std::string& content) {
  return {ParseLeadingUInt(FileKey(content, "RetryCount")), FileKey(content, "LastRetryTime")};
}

int64_t Seconds(const std::string& stamp) {  // YYYYMMDDhhmmss within one day
  auto n = [&](size_t at) { return static_cast<int64_t>(ParseLeadingUInt(stamp.substr(at, 2))); };
  return n(8) * 3600 + n(10) * 60 + n(12);
}

TEST_F(MmsServiceTest, MmscDownIsRetriedAtGrowingIntervalsThenGivenUp) {
  ReservedTcpPort down;  // refuses connections
  std::string location = "http://127.0.0.1:" + down.text() + "/gone";
  StartService(
      "ListenMMSNotificationIP=No\r\nMMSRetryMinuteSeconds=1\r\nMMSRetryGiveUpMinutes=12\r\n"
      "MMSURL=127.0.0.1:" +
      std::to_string(mmsc_port_) + "/notify\r\n");
  ASSERT_TRUE(fs::MakeDirs(home() + "MMSINQ").ok());
  std::string queued = home() + "MMSINQ/0000ABCD.Q";
  ASSERT_EQ(fs::PublishNew(queued,
                           "[MMSINQ]\r\nNotification=" + HexEncode(Notification("T-D", location)) +
                               "\r\nContentLocation=" + location + "\r\n"),
            fs::PublishResult::kPublished);
  std::vector<std::pair<unsigned, std::string>> states;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string content = Slurp(queued);
        if (FileKey(content, "RetryCount") != "<none>" &&
            (states.empty() || states.back() != RetryState(content)))
          states.push_back(RetryState(content));
        return fs::Exists(home() + "MMSINQ/0000ABCD.BAD");
      },
      60000))
      << svc_->Output();
  // Every failure was written: counts 1, 2, 3 ... in turn, each after the
  // interval its count asks for (one test "minute" per failure so far).
  ASSERT_GE(states.size(), 3u);
  for (size_t k = 0; k < states.size(); ++k) {
    EXPECT_EQ(states[k].first, k + 1);
    if (k > 0) {
      EXPECT_GE(Seconds(states[k].second) - Seconds(states[k - 1].second), states[k - 1].first);
    }
  }
  EXPECT_FALSE(fs::Exists(queued));
  std::string bad = Slurp(home() + "MMSINQ/0000ABCD.BAD");
  EXPECT_NE(bad.find("FirstAttemptTime="), std::string::npos);
  // Given up: Rejected to the MMSC, and a warning event for the operator.
  ASSERT_TRUE(WaitUntil([&] { return !Posted().empty(); }, kWaitMs));
  EXPECT_EQ(BodyOf(Posted()[0]), ExpectedResponse("T-D", true));
  std::string event = "MMS Message could not be retrieved.  URL = " + location + "; Modem = ";
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const std::string& mail : Names(home() + "MMSCOUT", ".RFC"))
          if (Slurp(mail).find(event) != std::string::npos) return true;
        return false;
      },
      kWaitMs));
  EXPECT_TRUE(Names(home() + "MMS-IN", ".hdr").empty());
}

TEST_F(MmsServiceTest, MissingMessageIsGivenUpAtOnceAndGatewayOnlyConnectionIsReported) {
  StartService("MMSURL=127.0.0.1:" + std::to_string(mmsc_port_) +
               "/notify\r\nWAPGatewayIP=10.0.0.1\r\n");
  ASSERT_TRUE(fs::MakeDirs(home() + "MMSINQ").ok());
  std::string location = MmscUrl("/missing");
  ASSERT_EQ(fs::PublishNew(home() + "MMSINQ/0000ABCE.Q",
                           "[MMSINQ]\r\nNotification=" + HexEncode(Notification("T-M", location)) +
                               "\r\nContentLocation=" + location + "\r\n"),
            fs::PublishResult::kPublished);
  ASSERT_TRUE(WaitUntil([&] { return fs::Exists(home() + "MMSINQ/0000ABCE.BAD"); }, kWaitMs))
      << svc_->Output();
  EXPECT_EQ(FileKey(Slurp(home() + "MMSINQ/0000ABCE.BAD"), "RetryCount"), "<none>");
  ASSERT_TRUE(WaitUntil([&] { return !Posted().empty(); }, kWaitMs));
  EXPECT_EQ(BodyOf(Posted()[0]), ExpectedResponse("T-M", true));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const std::string& mail : Names(home() + "MMSCOUT", ".RFC"))
          if (Slurp(mail).find("mm1 - unable to connect to WAP Gateway 10.0.0.1") !=
              std::string::npos)
            return true;
        return false;
      },
      kWaitMs));
}

}  // namespace
}  // namespace kel::testing
