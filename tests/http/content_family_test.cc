// The message content families of the send interface against a running
// relaysvc: WAP push of a URL (service indication and service loading),
// message-waiting indication and EMS formatted text. Parameters go in; the
// queue files' UDH, DCS, PID and data are compared with the octets these
// formats must have. Refusals write nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/http/http_client.h"
#include "tests/support/accounts.h"
#include "tests/support/queue_files.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wsp_dissect.h"

namespace kel::testing {
namespace {

namespace stdfs = std::filesystem;

// Expected octets are built by joining literal hex with Hex() of readable text, so both parts must
// come out in the same letter case as the queue files' fields for the string comparisons to hold.
std::string Hex(std::string_view text) { return HexEncode(text); }

// One queue file's content fields.
struct Fields {
  std::string udh, dcs, pid, data, binary;
  // The defaulted comparison checks all five members, so one EXPECT_EQ covers a whole queue file.
  bool operator==(const Fields&) const = default;
};

// Lets gtest print a mismatching Fields member by member instead of as raw bytes.
std::ostream& operator<<(std::ostream& o, const Fields& f) {
  return o << "UDH=" << f.udh << " dcs=" << f.dcs << " pid=" << f.pid << " Data=" << f.data
           << " Binary=" << f.binary;
}

// The key names are passed exactly as the queue files spell them, mixed case included ("UDH",
// "dcs", "Data").
Fields FieldsOf(const std::string& content) {
  return {FileKey(content, "UDH"), FileKey(content, "dcs"), FileKey(content, "pid"),
          FileKey(content, "Data"), FileKey(content, "Binary")};
}

// One service process is shared by every test in the suite; the tests depend on the outbound queue
// being empty when they start, which TearDown and SendAndRead keep true.
class ContentFamilyTest : public ::testing::Test {
 protected:
  // The order matters: directory, port and service object first, then the user and every
  // configuration file, and only then Start, so all of it is in place before the service runs.
  static void SetUpTestSuite() {
    // Suite setup is static, so the shared objects are static raw pointers, created here and
    // deleted in TearDownTestSuite.
    dir_ = new TempDir;
    port_ = new ReservedTcpPort;
    svc_ = new ServiceProcess(dir_->path());
    // User bob with password pw matches the credentials Send puts in every query.
    AddUser(dir_->path(), "bob", "pw");
    stdfs::create_directories(dir_->path() + "USERS/bob");
    // WebPort is the reserved port the tests connect to; WebAuth=Yes makes the User and Password
    // parameters part of every request.
    svc_->WriteFile("RELAYCFG.INI", "[RELAYCFG]\r\nWebPort=" + port_->text() +
                                        "\r\nSeparateUserQueues=No\r\nWebAuth=Yes\r\n");
    // A loopback address of its own, so no other program's port 2948 clashes.
    std::mt19937 random{std::random_device{}()};
    handset_ = new std::string("127.0." + std::to_string(1 + random() % 250) + "." +
                               std::to_string(2 + random() % 250));
    // [IPNotify] maps the number 447700900999 to the handset address, and [WAPPPG] names a push
    // gateway URL; AHandsetMappedByIpNotifyGetsTheDatagram checks how both are used.
    svc_->WriteFile("MMSC.INI", "[IPNotify]\r\n447700900999=" + *handset_ +
                                    "\r\n[WAPPPG]\r\nURL=http://ppg.example/push\r\n");
    // The ring tone file is stored as "Scale.TXT" but requested as RingToneDataFile=scale in
    // RingTonesInEachForm, so that test also covers the lookup by that name.
    stdfs::create_directories(dir_->path() + "RingTones");
    svc_->WriteFile("RingTones/Scale.TXT", "Scale:d=8,o=5,b=100:c,d,e,f,g,a,b,c6");
    // An ASSERT inside this static function only returns from it; a failed start then shows up as
    // failures in the tests that follow.
    ASSERT_TRUE(svc_->Start());
    // Polls for up to 20000 until any HTTP exchange on /x connects; only the connection matters,
    // not the status, and the service output is attached on timeout.
    ASSERT_TRUE(WaitUntil([] { return Get(port_->port(), "/x").connected; }, 20000))
        << svc_->Output();
  }
  // The service is stopped before its sanitizer report is read; an empty report is required, then
  // the objects are freed.
  static void TearDownTestSuite() {
    std::string report = StopAndTakeSanitizerReport(svc_);
    EXPECT_TRUE(report.empty()) << report;
    delete svc_;
    delete port_;
    delete dir_;
    delete handset_;
  }
  // Removes every queue file left by the test, including one that failed halfway, so the next
  // test's file counts start from zero.
  void TearDown() override {
    for (const auto& [path, content] : Files()) stdfs::remove(path);
  }

  // Maps each outbound queue file's path to its content; std::map orders them by path text, not by
  // segment number.
  static std::map<std::string, std::string> Files() { return OutboundQueueFiles(dir_->path()); }

  // Every request has the same credentials and recipient; the caller's query is appended after a
  // '&'.
  static HttpAnswer Send(const std::string& query) {
    return Get(port_->port(), "/?User=bob&Password=pw&PhoneNumber=447700900123&" + query);
  }

  // Sends, expects success and one file per segment; the files' fields in
  // segment order (the file names end with the segment number).
  static std::vector<Fields> SendAndRead(const std::string& query) {
    // The status is checked with EXPECT, not ASSERT, so the files are still read and removed after
    // a refused send.
    HttpAnswer a = Send(query);
    EXPECT_EQ(a.status(), 200) << a.text;
    std::map<std::string, std::string> files = Files();
    std::vector<std::pair<int, Fields>> ordered;
    // Segment files end in "-N.req" in any letter case; N is the segment number used for ordering.
    std::regex segment("-(\\d+)\\.req$", std::regex::icase);
    for (const auto& [path, content] : files) {
      std::smatch m;
      // A file name without that ending gets 0 and sorts first; this only happens for single-file
      // sends.
      int n = std::regex_search(path, m, segment) ? std::stoi(m[1]) : 0;
      ordered.push_back({n, FieldsOf(content)});
      // Every file, segment or not, must be addressed to the number Send uses.
      EXPECT_EQ(FileKey(content, "PhoneNumber"), "447700900123");
    }
    // Sorting numerically is needed because path order would put "-10" before "-2" once a message
    // has ten or more segments.
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Fields> out;
    for (auto& [n, f] : ordered) out.push_back(f);
    // The files read are removed here, so a test may call SendAndRead several times and each call
    // sees only its own files.
    for (const auto& [path, content] : files) stdfs::remove(path);
    return out;
  }

  // Created in SetUpTestSuite, freed in TearDownTestSuite.
  static TempDir* dir_;
  static ReservedTcpPort* port_;
  static ServiceProcess* svc_;
  static std::string* handset_;  // the address [IPNotify] gives 447700900999
};

// The static members start null and are only set by SetUpTestSuite.
TempDir* ContentFamilyTest::dir_ = nullptr;
std::string* ContentFamilyTest::handset_ = nullptr;
ReservedTcpPort* ContentFamilyTest::port_ = nullptr;
ServiceProcess* ContentFamilyTest::svc_ = nullptr;

// Each WAP URL push is one file with the same UDH, DCS and Binary flag; only the PDU after the
// first octet differs per case.
TEST_F(ContentFamilyTest, ServiceIndicationAndLoadingPushes) {
  struct Case {
    std::string query;
    std::string pdu;  // hex, without the random transaction id
  };
  const Case cases[] = {
      // "www." without a scheme: the token for "http://www.", text in UTF-8.
      {"WAPURL=www.example.com/news&Text=Hi",
       "060403AE81EA02056A0045C60D03" + Hex("example.com/news") + "000103" + Hex("Hi") + "000101"},
      // Identifier, action and both dates (zero octets at the end dropped).
      {"WAPURL=http://a.example/x&WAPSIID=id1&WAPSIACTION=signal-high"
       "&WAPSIEXPIRES=2009-12-31&WAPSICREATED=2009-06-08T00:00:00Z&Text=T",
       "060403AE81EA02056A0045C60C03" + Hex("a.example/x") + "001103" + Hex("id1") +
           "000810C30420091231"
           "0AC30420090608"
           "010354000101"},
      {"WAPURL=http://a.example/x&WAPSIACTION=signal-medium&Text=T",
       "060403AE81EA02056A0045C60C03" + Hex("a.example/x") + "0007010354000101"},
      // No text: the short content type, an empty string.
      {"WAPURL=https://www.bank.example/&WAPSIACTION=DELETE",
       "0601AE02056A0045C60F03" + Hex("bank.example/") + "00090103000101"},
      {"WAPURL=https://secure.example/app&WAPSL=1&WAPSLACTION=execute-high",
       "0601B002066A00850B03" + Hex("secure.example/app") + "000601"},
      {"WAPURL=ftp://h/x&WAPSL=yes&WAPSLACTION=cache",
       "0601B002066A00850803" + Hex("ftp://h/x") + "000701"},
      {"WAPURL=https://s.example/&WAPSL=1&WAPSLACTION=none",
       "0601B002066A00850B03" + Hex("s.example/") + "0001"},
      // Initiator and push flag headers.
      {"WAPURL=http://x/&WAPSL=1&WAPPushFlag=1&WAPPushInitiatorURI=http://app/",
       "0610B0B1" + Hex("http://app/") + "00B48102066A00850903" + Hex("x/") + "0001"},
  };
  // SCOPED_TRACE names the failing query in each assertion's message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<Fields> files = SendAndRead(c.query);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].udh, "0605040B8423F0");
    EXPECT_EQ(files[0].dcs, "F5");
    EXPECT_EQ(files[0].binary, "1");
    EXPECT_EQ(files[0].pid, "<none>");  // 0
    // The data must hold more than the two hex digits of the transaction id before it can be cut.
    ASSERT_GT(files[0].data.size(), 2u);
    // The first octet (two hex digits) is the random transaction id and is skipped.
    EXPECT_EQ(files[0].data.substr(2), c.pdu);
  }
}

// A 300-character text makes the push PDU too long for one message, so the same PDU is spread over
// concatenated segments.
TEST_F(ContentFamilyTest, ALongIndicationIsSplitIntoSegmentsOf128Octets) {
  std::string text(300, 'n');
  std::vector<Fields> files = SendAndRead("WAPURL=http://x.example/&Text=" + text);
  std::string expected =
      "060403AE81EA02056A0045C60C03" + Hex("x.example/") + "000103" + Hex(text) + "000101";
  // Segments carry 128 octets, 256 hex digits; the 2 counts the transaction id left out of
  // expected. Here expected is 28+20+6+600+6 = 660 digits, so (662+255)/256 = 3 segments of 128,
  // 128 and 75 octets.
  size_t count = (expected.size() + 2 + 255) / 256;
  ASSERT_EQ(files.size(), count);
  std::string pdu;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& udh = files[i].udh;
    // The UDH here is 12 octets (24 hex digits): the shared 9-octet prefix, the reference octet,
    // the count and the sequence number.
    ASSERT_EQ(udh.size(), 24u) << udh;
    EXPECT_EQ(udh.substr(0, 18), "0B05040B8423F00003");
    // All segments of one message share the reference of the first.
    EXPECT_EQ(udh.substr(18, 2), files[0].udh.substr(18, 2));  // one reference
    char tail[32];
    // Count, then 1-based sequence number, each as two uppercase hex digits; the first of three
    // segments ends "0301".
    snprintf(tail, sizeof tail, "%02zX%02zX", count, i + 1);
    EXPECT_EQ(udh.substr(20), tail);
    // Every segment except the last must be full, 256 hex digits.
    EXPECT_TRUE(i + 1 == files.size() || files[i].data.size() == 256u);
    pdu += files[i].data;
  }
  // Joining the segments' data in order rebuilds the transaction id plus the whole PDU.
  EXPECT_EQ(pdu.substr(2), expected);
}

// A recipient mapped in [IPNotify] is sent the push as a UDP datagram to its address; other
// recipients in the same request still get queue files.
TEST_F(ContentFamilyTest, AHandsetMappedByIpNotifyGetsTheDatagram) {
  // The socket is bound before the request is sent, so the datagram cannot arrive before anyone
  // listens.
  UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(2948);
  // handset_ is the per-run loopback address also written into MMSC.INI, so this bind matches
  // where the service sends.
  ASSERT_EQ(inet_pton(AF_INET, handset_->c_str(), &at.sin_addr), 1);
  ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << errno;
  // Two recipients: the first is the mapped handset, the second an ordinary number.
  HttpAnswer a = Get(port_->port(),
                     "/?User=bob&Password=pw&PhoneNumber=447700900999,447700900123"
                     "&WAPURL=http://x/&WAPSL=1");
  ASSERT_EQ(a.status(), 200) << a.text;
  pollfd p{socket_fd.get(), POLLIN, 0};
  // Waits up to 10000 ms for the datagram; exactly one ready descriptor is required.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buffer[1024];
  ssize_t n = ::recv(socket_fd.get(), buffer, sizeof buffer, 0);
  // At least the transaction id and one more octet must arrive.
  ASSERT_GT(n, 1);
  // The datagram carries the same PDU as a queue file would, without any UDH; the first octet is
  // the random transaction id and is skipped.
  EXPECT_EQ(Hex(std::string(buffer + 1, static_cast<size_t>(n) - 1)),
            "0601B002066A00850903" + Hex("x/") + "0001");
  // Only the other number gets a message file.
  std::map<std::string, std::string> files = Files();
  // The mapped number gets no queue file; only the second number does.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(FileKey(files.begin()->second, "PhoneNumber"), "447700900123");
  // The push proxy gateway of MMSC.INI is not used, and the operator is told
  // (the daily event's marker).
  EXPECT_TRUE(stdfs::exists(dir_->path() + "WAPPPG.ERR"));
}

TEST_F(ContentFamilyTest, MessageWaitingIndications) {
  struct Case {
    std::string query;
    Fields expected;
  };
  const Case cases[] = {
      {"VoiceMail=Yes&VoiceMailMessageCount=3", {"0401020003", "C8", "<none>", "", "1"}},
      {"VoiceMail=No", {"0401020000", "C0", "<none>", "", "1"}},
      {"VoiceMail=whatever&VoiceMailMessageCount=5", {"0401020000", "C0", "<none>", "", "1"}},
      {"VoiceMail=1", {"0401020001", "C8", "<none>", "", "1"}},
      {"VoiceMail=FaxOn&Text=Hi", {"0401020101", "D9", "<none>", "20D3", "1"}},
      {"VoiceMail=faxoff", {"0401020100", "C1", "<none>", "", "1"}},
      {"VoiceMail=EMailOn&VoiceMailMessageCount=1000", {"04010202FF", "CA", "<none>", "", "1"}},
      {"VoiceMail=EMailOff", {"0401020200", "C2", "<none>", "", "1"}},
      {"VoiceMail=OtherOn&VoiceMailMessageCount=7", {"0401020307", "CB", "<none>", "", "1"}},
      {"VoiceMail=OtherOff", {"0401020300", "C3", "<none>", "", "1"}},
      {"VoiceMail=VideoOn", {"0401020701", "CB", "<none>", "", "1"}},
      {"VoiceMail=VideoOff", {"0401020700", "C3", "<none>", "", "1"}},
      // Text the GSM alphabet cannot carry: UCS-2, in the storing UCS-2 group.
      {"VoiceMail=Yes&Text=%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82",
       {"0401020001", "E8", "<none>", "041F04400438043204350442", "1"}},
      // Binary content sends no text; the request's dcs and pid do not count.
      {"VoiceMail=Yes&Data=0102&dcs=F5&pid=41", {"0401020001", "C8", "<none>", "", "1"}},
  };
  // Each case is a separate send; SendAndRead removes its files, so the next case starts from an
  // empty queue.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<Fields> files = SendAndRead(c.query);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], c.expected);
  }
  // A long text is cut at 140 septets: one message, never split.
  std::vector<Fields> files = SendAndRead("VoiceMail=Yes&Text=" + std::string(200, 'a'));
  ASSERT_EQ(files.size(), 1u);
  // Data excludes the UDH: 2 fill bits plus 140 × 7 = 980 bits make 982 bits, rounded up to 123
  // octets, 246 hex digits.
  EXPECT_EQ(files[0].data.size(), 2u * 123);  // 5 header octets + 2 fill bits + 140 septets
}

// EMS formatting tags become UDH elements over the plain text; with no formatting left, the UDH,
// DCS and Binary flag are all absent.
TEST_F(ContentFamilyTest, EmsFormattedText) {
  struct Case {
    std::string query;
    Fields expected;
  };
  const Case cases[] = {
      {"EMSText=Hello%20%3Cb%3Eworld%3C/b%3E",
       {"050A03060510", "<none>", "<none>", "906536FB0DBABFE56C32", "1"}},
      // Two bold runs, two elements.
      {"EMSText=%3Cb%3EA%3C/b%3E%20%3CB%3EB%3C/B%3E",
       {"0A0A030001100A03020110", "<none>", "<none>", "088284", "1"}},
      {"EMSText=%3Csound=ding%3EHi", {"040B020002", "<none>", "<none>", "20D3", "1"}},
      {"EMSText=%3Canimation=%22wink%22%3EHi", {"040D020006", "<none>", "<none>", "20D3", "1"}},
      {"EMSText=%3Ccolor=red%3ER%3C/color%3E", {"060A040001000A", "<none>", "<none>", "52", "1"}},
      {"EMSText=%3Ci%3ER", {"050A03000120", "<none>", "<none>", "A4", "1"}},
      {"EMSText=%3Cu%3ER", {"050A03000140", "<none>", "<none>", "A4", "1"}},
      {"EMSText=%3Cstrike%3ER", {"050A03000180", "<none>", "<none>", "A4", "1"}},
      {"EMSText=%3Cbig%3ER", {"050A03000104", "<none>", "<none>", "A4", "1"}},
      {"EMSText=%3Cbig%3E%3Csmall%3ER", {"050A03000108", "<none>", "<none>", "A4", "1"}},
      {"EMSText=%3Cb%3E%3Ci%3ER", {"050A03000130", "<none>", "<none>", "A4", "1"}},
      // A tag that changes nothing adds nothing; an unknown tag is removed.
      {"EMSText=%3Cb%3E%3Cb%3ER", {"050A03000110", "<none>", "<none>", "A4", "1"}},
      {"EMSText=a%3Cblink%3Eb%3C/blink%3E", {"<none>", "<none>", "<none>", "ab", "<none>"}},
      // A format closed before any character covers nothing and is removed.
      {"EMSText=%3Cb%3E%3C/b%3Eab", {"<none>", "<none>", "<none>", "ab", "<none>"}},
      {"EMSText=%3Cb%3E%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82%3C/b%3E",
       {"050A03000610", "08", "<none>", "041F04400438043204350442", "1"}},
  };
  // Same per-case send-and-compare loop as the message-waiting test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<Fields> files = SendAndRead(c.query);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], c.expected);
  }
}

// The POST body uses '+' for a space and %2F for '/', yet yields the same UDH as the GET case
// above, so form bodies are decoded the same way.
TEST_F(ContentFamilyTest, FamiliesAreSelectedFromAPostedFormToo) {
  HttpAnswer a = PostForm(port_->port(), "/",
                          "User=bob&Password=pw&PhoneNumber=447700900123"
                          "&EMSText=Hello+%3Cb%3Eworld%3C%2Fb%3E");
  ASSERT_EQ(a.status(), 200) << a.text;
  std::map<std::string, std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(FileKey(files.begin()->second, "UDH"), "050A03060510");
}

// Two hundred bold characters are split 141 + 59, and each segment gets its own bold element
// covering its share.
TEST_F(ContentFamilyTest, EmsFormatCarriesOverSegmentsAndStopsAtTwenty) {
  // 141 characters fill the first segment with its bold element; the bold
  // run goes on in the second at position 0.
  std::vector<Fields> two = SendAndRead("EMSText=%3Cb%3E" + std::string(200, 'a') + "%3C/b%3E");
  ASSERT_EQ(two.size(), 2u);
  // Hex digits 6..7 are the concatenation reference, random per message, so it is read from the
  // first segment and reused.
  std::string reference = two[0].udh.substr(6, 2);
  // The bold run's length in the first segment is 0x8D = 141 characters; in the second 0x3B = 59;
  // 141 + 59 = 200.
  EXPECT_EQ(two[0].udh, "0A0003" + reference + "02010A03008D10");
  EXPECT_EQ(two[1].udh, "0A0003" + reference + "02020A03003B10");
  // 4000 characters would need more than twenty segments; only twenty are written.
  std::vector<Fields> capped = SendAndRead("EMSText=" + std::string(4000, 'a'));
  ASSERT_EQ(capped.size(), 20u);
  for (size_t i = 0; i < capped.size(); ++i) {
    char tail[32];
    // 0x14 is 20 segments, followed by the 1-based sequence number.
    snprintf(tail, sizeof tail, "14%02zX", i + 1);
    EXPECT_EQ(capped[i].udh.substr(0, 6), "050003");
    EXPECT_EQ(capped[i].udh.substr(8), tail);
  }
}

// The Simpsons theme in RTTTL, and its Smart Messaging program.
constexpr std::string_view kSimpsons =
    "Simpsons:d=4,o=5,b=160:c.6,e6,f%236,8a6,g.6,e6,c6,8a,8f%23,8f%23,8f%23,2g";
// The expected octets of the ring tone above in its single-message form.
constexpr std::string_view kSimpsonsProgram =
    "024A3A614DA5B5C1CDBDB9CC04001F20A2292A82E834C3092A822849A61761761761820000";

// gammu's reading of a Smart Messaging ring tone: "name notes first-note".
std::string GammuRingTone(const std::string& udh, const std::string& data) {
  // The script wraps UDH and data in a PDU with a fixed header and the user data length, forces
  // gammu to treat it as a ring tone, then prints the name, the note count and the first note's
  // properties.
  const char* script = R"(
import sys, gammu
ud = bytes.fromhex(sys.argv[1]) + bytes.fromhex(sys.argv[2])
pdu = bytes([0, 0x41, 0, 10, 0x91, 0x44, 0x77, 0, 0x09, 0x10, 0, 0xF5, len(ud)]) + ud
sms = gammu.DecodePDU(pdu)
sms['UDH']['Type'] = 'NokiaRingtone'
r = gammu.DecodeSMS([sms])['Entries'][0]['Ringtone']
n = r['Notes'][0]
print(r['Name'], len(r['Notes']), n['Note'], n['Scale'], n['Duration'], n['DurationSpec'], n['Tempo'])
)";
  // A timeout, missing interpreter or gammu error gives text starting "gammu failed:", so the
  // comparison shows why instead of only a mismatch.
  ProcessResult r = RunProcess({"/usr/bin/python3", "-c", script, udh, data}, 20000);
  return r.started && r.exit_code == 0 ? r.output : "gammu failed: " + r.output;
}

// The same RTTTL tune is sent in each output form, then a stored file and a long tune; every
// result is a single queue file except the long tune.
TEST_F(ContentFamilyTest, RingTonesInEachForm) {
  std::vector<Fields> nokia = SendAndRead("RingToneDataText=" + std::string(kSimpsons));
  ASSERT_EQ(nokia.size(), 1u);
  EXPECT_EQ(nokia[0],
            (Fields{"06050415811581", "F5", "<none>", std::string(kSimpsonsProgram), "1"}));
  // The tune has twelve notes, which is the count gammu must report.
  EXPECT_EQ(GammuRingTone(nokia[0].udh, nokia[0].data), "Simpsons 12 C 1760 1_4 DottedNote 160\n");

  // In this form the text is written as plain data with a prefix, so UDH, DCS and Binary are all
  // absent.
  std::vector<Fields> sckl =
      SendAndRead("RingToneOut=nokiasckl&RingToneDataText=" + std::string(kSimpsons));
  ASSERT_EQ(sckl.size(), 1u);
  EXPECT_EQ(sckl[0], (Fields{"<none>", "<none>", "<none>",
                             "//SCKL1581 " + std::string(kSimpsonsProgram), "<none>"}));

  // The iMelody text the short EMS form must carry in its UDH.
  std::string melody =
      "BEGIN:IMELODY\r\nVERSION:1.0\r\nFORMAT:CLASS1.0\r\nBEAT:160\r\n"
      "MELODY:*5c2.e2#f2a3g2.e2c2*4a3#f3#f3#f3g1\r\nEND:IMELODY\r\n";
  std::vector<Fields> ems =
      SendAndRead("RingToneOut=EMSShort&RingToneDataText=" + std::string(kSimpsons));
  ASSERT_EQ(ems.size(), 1u);
  char element[16];
  // Element header for a 111-octet melody: the UDH length is melody + 3 (element id, element
  // length, position octet) = 0x72, the element length is melody + 1 = 0x70, and the position is
  // 00, giving "720C7000".
  snprintf(element, sizeof element, "%02zX0C%02zX00", melody.size() + 3, melody.size() + 1);
  EXPECT_EQ(ems[0], (Fields{element + Hex(melody), "<none>", "<none>", "", "1"}));

  // A short tune fits the full iMelody with its name and style.
  std::vector<Fields> full = SendAndRead("RingToneOut=EMS&RingToneDataFile=scale");
  // A short stored tune in the full EMS form also needs only one file; its UDH must contain the
  // name and style lines.
  ASSERT_EQ(full.size(), 1u);
  std::optional<std::string> udh = HexDecode(full[0].udh);
  ASSERT_TRUE(udh);
  EXPECT_NE(udh->find("VERSION:1.2\r\nFORMAT:CLASS1.0\r\nNAME:Scale\r\nBEAT:100\r\nSTYLE:S0\r\n"
                      "MELODY:c3d3e3f3g3a3b3*5c3\r\n"),
            std::string::npos)
      << *udh;

  // A long program is split in 128-octet segments, the port element first.
  std::string long_tune = "Long:d=16,o=5,b=200:";
  for (int i = 0; i < 120; ++i) long_tune += i % 2 ? "c6," : "a,";
  std::vector<Fields> split = SendAndRead("RingToneDataText=" + long_tune);
  // The program needs three segments, each starting with the same port element and concatenation
  // header.
  ASSERT_EQ(split.size(), 3u);
  for (size_t i = 0; i < split.size(); ++i) {
    EXPECT_EQ(split[i].udh.substr(0, 18), "0B0504158115810003");
    // Count 03 then sequence number; the "030" prefix only works while there are fewer than ten
    // segments.
    EXPECT_EQ(split[i].udh.substr(20), "030" + std::to_string(i + 1));
  }
}

// A 72 x 28 picture whose first column is black, as an OTA bitmap.
std::string FirstColumnOtb() {
  // 0x48 = 72 wide and 0x1C = 28 high, as the function comment gives.
  std::string otb = "00481C01";
  // Each row is 72 bits = 9 octets; 0x80 sets only the leftmost pixel, and the remaining 8 octets
  // are zero.
  for (int row = 0; row < 28; ++row) otb += "80" + std::string(16, '0');
  return otb;
}

// The same picture as a 1-bit Windows bitmap (rows bottom-up, 12 octets
// each, palette white then black).
std::string FirstColumnBmp() {
  // Writes v as n little-endian octets, the byte order of the bitmap headers.
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  std::string rows;
  // Nine octets of pixels padded to 12, since bitmap rows are padded to a multiple of 4 octets;
  // with only the first column black every row is the same, so bottom-up order changes nothing.
  for (int row = 0; row < 28; ++row) rows += std::string("\x80", 1) + std::string(11, '\0');
  // A 40-octet info header: width 72, height 28 (positive, so rows run bottom-up), 1 plane, 1 bit
  // per pixel, no compression, image size 28 × 12 = 336, then 16 zero octets.
  std::string info = le(40, 4) + le(72, 4) + le(28, 4) + le(1, 2) + le(1, 2) + le(0, 4) +
                     le(static_cast<uint32_t>(rows.size()), 4) + std::string(16, '\0');
  // Two 4-octet palette entries: index 0 white, index 1 black, so the set bit 0x80 is black.
  std::string palette = std::string("\xFF\xFF\xFF\0\0\0\0\0", 8);
  // 14-octet file header + 40-octet info header + 8-octet palette = 62, where the rows begin.
  uint32_t offset = 14 + 40 + 8;
  // The file size field is 62 + 336 = 398.
  return "BM" + le(offset + static_cast<uint32_t>(rows.size()), 4) + le(0, 4) + le(offset, 4) +
         info + palette + rows;
}

// gammu's reading of a picture message's segments: width, height, the
// first row's first pixels.
std::string GammuPicture(const std::vector<Fields>& parts) {
  // Arguments come in UDH/data pairs, one per segment; XPM entry 0 holds width, height, colour
  // count and characters per pixel, and entries 3 and 30 follow one header line and two colour
  // lines, so they are the first and last of the 28 rows.
  const char* script = R"(
import sys, gammu
msgs = []
for udh, data in zip(sys.argv[1::2], sys.argv[2::2]):
    ud = bytes.fromhex(udh) + bytes.fromhex(data)
    pdu = bytes([0, 0x41, 0, 10, 0x91, 0x44, 0x77, 0, 0x09, 0x10, 0, 0xF5, len(ud)]) + ud
    sms = gammu.DecodePDU(pdu)
    msgs.append(sms)
b = gammu.DecodeSMS(msgs)['Entries'][0]['Bitmap'][0]
print(b['Type'], b['XPM'][0].decode(), repr(b['XPM'][3][:3].decode()),
      repr(b['XPM'][30][:3].decode()), b['Text'])
)";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  for (const Fields& f : parts) {
    argv.push_back(f.udh);
    argv.push_back(f.data);
  }
  // Output or "gammu failed:" text, as in GammuRingTone.
  ProcessResult r = RunProcess(argv, 20000);
  return r.started && r.exit_code == 0 ? r.output : "gammu failed: " + r.output;
}

// The picture given as OTA hex and as a stored BMP must give identical segments, so the BMP is
// turned into the same bitmap.
TEST_F(ContentFamilyTest, PictureMessages) {
  stdfs::create_directories(dir_->path() + "Pictures");
  svc_->WriteFile("Pictures/column.bmp", FirstColumnBmp());
  std::string expected = "30020100" + FirstColumnOtb() + "0000024869";
  for (const std::string& picture : {"PictureMessageDataText=" + FirstColumnOtb(),
                                     std::string("PictureMessageDataFile=column.bmp")}) {
    SCOPED_TRACE(picture);
    std::vector<Fields> parts = SendAndRead(picture + "&Text=Hi");
    // Both sources with Text=Hi need three segments.
    ASSERT_EQ(parts.size(), 3u);
    std::string data;
    for (size_t i = 0; i < parts.size(); ++i) {
      // Every segment starts with the same 9-octet prefix, then the reference, count and sequence
      // number.
      EXPECT_EQ(parts[i].udh.substr(0, 18), "0B0504158A00000003");
      EXPECT_EQ(parts[i].udh.substr(20), "030" + std::to_string(i + 1));
      EXPECT_EQ(parts[i].dcs, "F5");
      data += parts[i].data;
    }
    EXPECT_EQ(data, expected);
    EXPECT_EQ(GammuPicture(parts), "PictureImage 72 28 2 1 '#  ' '#  ' Hi\n");
  }
}

// A URL with its notification fields, or the caller's own notification headers, becomes one WAP
// push file; bad header hex is refused with nothing written.
TEST_F(ContentFamilyTest, MmsNotificationPushes) {
  struct Case {
    std::string query;
    std::string notification;  // hex of the m-notification-ind inside the push
    std::string_view shown;    // what tshark must show of it
  };
  const Case cases[] = {
      {"MMSURL=mmsc.example/m1&MMSTransactionID=T1&MMSMessageSize=1234&MMSExpiry=3600&Text=Hi",
       "8C8298" + Hex("T1") + "008D90" + "96" + Hex("Hi") + "008A80" + "8E0204D2" + "880481020E10" +
           "83" + Hex("http://mmsc.example/m1") + "00",
       "http://mmsc.example/m1"},
      // A subject outside ASCII goes as UTF-8 behind its charset; defaults
      // for size (0) and expiry (7 days).
      {"MMSURL=https://m.example/x&MMSTransactionID=T2&Text=Gr%C3%BC%C3%9Fe",
       "8C8298" + Hex("T2") + "008D90" + "9609EA" +
           Hex("Gr\xC3\xBC\xC3\x9F"
               "e") +
           "00" + "8A80" + "8E0100" + "880581" + "03093A80" + "83" + Hex("https://m.example/x") +
           "00",
       "https://m.example/x"},
      // Headers of the caller's own, before the content location.
      {"MMSURL=http://m/&MMSTransactionID=T3&MMSNotificationHeaders=890181",
       "8C8298" + Hex("T3") + "008D90" + "8A80" + "8E0100" + "880581" + "03093A80" + "890181" +
           "83" + Hex("http://m/") + "00",
       "http://m/"},
      // Only headers: they are the whole notification.
      {"MMSNotificationHeaders=8C829800" + Hex("T4") + "008D908A808E01058804810201" + "83" +
           Hex("http://n/") + "00",
       "8C829800" + Hex("T4") + "008D908A808E01058804810201" + "83" + Hex("http://n/") + "00",
       "http://n/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<Fields> files = SendAndRead(c.query);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].udh, "0605040B8423F0");
    EXPECT_EQ(files[0].binary, "1");
    std::optional<std::string> push = HexDecode(files[0].data);
    ASSERT_TRUE(push && push->size() > 3);
    // Transaction id, PDU type, the headers' length, the headers.
    size_t body = 3 + static_cast<uint8_t>((*push)[2]);
    ASSERT_LT(body, push->size());
    // Decoding and re-encoding the expected hex gives it the same letter case as Hex(), so only
    // the octets are compared.
    EXPECT_EQ(Hex(push->substr(body)), HexEncode(*HexDecode(c.notification)));
    // tshark's dissection must show the MMS content type, the notification type, the content
    // location, and no "Malformed" mark.
    std::string d = DissectWspDatagram(*push);
    EXPECT_NE(d.find("application/vnd.wap.mms-message"), std::string::npos) << d;
    EXPECT_NE(d.find("m-notification-ind"), std::string::npos) << d;
    EXPECT_NE(d.find(c.shown), std::string::npos) << d;
    EXPECT_EQ(d.find("Malformed"), std::string::npos) << d;
  }
  // Non-hex digits, a truncated header and an odd digit count are each refused with 400.
  for (const char* bad : {"MMSNotificationHeaders=zz", "MMSNotificationHeaders=8C80",
                          "MMSURL=http://m/&MMSNotificationHeaders=123"}) {
    SCOPED_TRACE(bad);
    HttpAnswer a = Send(bad);
    EXPECT_EQ(a.status(), 400) << a.text;
    EXPECT_NE(a.text.find("Invalid push content"), std::string::npos) << a.text;
    EXPECT_TRUE(Files().empty());
  }
}

// Every refusal must answer 400 with its message and leave the queue empty, so no partial message
// is written.
TEST_F(ContentFamilyTest, RefusalsWriteNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"/?User=bob&Password=pw&PhoneNumber=&VoiceMail=Yes", "Invalid format for telephone number."},
      {"/?User=bob&Password=pw&PhoneNumber=1&EMSText=x&SMSCRoute=nowhere",
       "Unknown smscRoute=nowhere"},
      {"/?User=bob&Password=pw&PhoneNumber=1&WAPURL=http://x/&UDH=0G",
       "Invalid format for UDH (hexadecimal digit characters only)."},
      {"/?User=bob&Password=pw&PhoneNumber=1&RingToneDataText=x:d=4:a&RingToneOut=MIDI",
       "RingToneOut=MIDI is not supported by this gateway"},
      {"/?User=bob&Password=pw&PhoneNumber=1&RingToneDataText=x:d=4:a&RingToneOut=wav",
       "Invalid value for RingToneOut:  wav"},
      {"/?User=bob&Password=pw&PhoneNumber=1&RingToneDataText=no%20tune",
       "Invalid ring tone (RTTTL name:defaults:notes expected)"},
      {"/?User=bob&Password=pw&PhoneNumber=1&RingToneDataText=x:d=4,o=5:a,zz,b",
       "Invalid ring tone note: zz"},
      {"/?User=bob&Password=pw&PhoneNumber=1&RingToneDataText=x:d=3:a",
       "Invalid ring tone defaults: d=3"},
      {"/?User=bob&Password=pw&PhoneNumber=1&RingToneDataText=x:d=4:",
       "Invalid ring tone (no notes)"},
      {"/?User=bob&Password=pw&PhoneNumber=1&RingToneDataURL=http://x/t.txt",
       "RingToneDataURL is not supported by this gateway"},
      {"/?User=bob&Password=pw&PhoneNumber=1&RingToneDataFile=../RELAYCFG.INI",
       "Invalid Ring tone file name: ../RELAYCFG.INI"},
      {"/?User=bob&Password=pw&PhoneNumber=1&RingToneDataFile=nope",
       "Ring tone file not found: nope"},
      {"/?User=bob&Password=pw&PhoneNumber=1&RingToneDataText=x:o=4,d=32:" +
           [] {
             std::string notes;  // 180 octave changes: more instructions than one count holds
             // At o=4 each pair plays a, then a5, then back to a; the notes alone stay below 255,
             // but the octave changes between them raise the instruction count past it.
             for (int i = 0; i < 90; ++i) notes += "a,a5,";
             return notes;
           }(),
       "Ring tone too long (at most 255 notes and octave changes)"},
      {"/?User=bob&Password=pw&PhoneNumber=1&PictureMessageDataText=00&PictureMessageOut=EMS",
       "Invalid value for PictureMessageOut:  EMS"},
      {"/?User=bob&Password=pw&PhoneNumber=1&PictureMessageDataText=zz",
       "Invalid format for PictureMessageDataText (hexadecimal OTA bitmap expected)"},
      {"/?User=bob&Password=pw&PhoneNumber=1&PictureMessageDataText=00481C01FF",
       "Invalid picture (OTA bitmap too short)"},
      {"/?User=bob&Password=pw&PhoneNumber=1&PictureMessageDataText=00020201C0",
       "A picture message needs a picture of 72 x 28 pixels, not 2 x 2"},
      {"/?User=bob&Password=pw&PhoneNumber=1&PictureMessageDataURL=http://x/p.otb",
       "PictureMessageDataURL is not supported by this gateway"},
      {"/?User=bob&Password=pw&PhoneNumber=1&PictureMessageDataFile=none",
       "Picture file not found: none"},
      {"/?User=bob&Password=pw&PhoneNumber=1&RingToneOut=EMS&RingToneDataText=" +
           std::string(kSimpsons),
       "Ring tone too long for EMS (try RingToneOut=EMSShort)"},
  };
  // Each target is a full path with its own credentials, so recipient and parameters differ from
  // Send's fixed ones.
  for (const auto& [target, answer] : cases) {
    SCOPED_TRACE(target);
    HttpAnswer a = Get(port_->port(), target);
    EXPECT_EQ(a.status(), 400) << a.text;
    EXPECT_NE(a.text.find(answer), std::string::npos) << a.text;
    // Checked after each refusal, since TearDown only clears files once the whole test ends.
    EXPECT_TRUE(Files().empty());
  }
}

}  // namespace
}  // namespace kel::testing
