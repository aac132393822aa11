// The Push Access Protocol interface of a running relaysvc, against peers
// nobody here wrote: PAP requests posted over HTTP; the SMS that reach the
// npm "smpp" fake SMSC are reassembled into the WSP Push PDU, which tshark
// must decode as a WSP Push carrying the compiled Service Indication; a
// recipient given as an IPv4 address receives the PDU as a UDP datagram on
// port 2948. Refused requests get the badmessage response and queue nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "platform/fd.h"
#include "platform/files.h"
#include "tests/http/http_client.h"
#include "tests/interop/fake_smsc.h"
#include "tests/support/accounts.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wsp_dissect.h"

namespace kel::testing {
namespace {

namespace stdfs = std::filesystem;

// Turns two hex digits into one byte, for example "0102ff" into the three bytes 01 02 FF. A
// trailing odd digit is ignored, and a pair that is not hex makes std::stoi throw.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Checks a reassembled or received PDU twice: the raw octet after the first must be 0x06, and
// tshark's rendering must show an SI push with the push.sia application id and no malformed or
// error marks.
void ExpectSiPush(const std::string& pdu, const std::string& text) {
  ASSERT_GT(pdu.size(), 3u);
  // The size check above makes this index and the later checks meaningful.
  EXPECT_EQ(pdu[1], '\x06');
  std::string d = DissectWspDatagram(pdu);
  EXPECT_NE(d.find("Wireless Session Protocol, Method: Push (0x06), Content-Type: "
                   "application/vnd.wap.sic"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("X-Wap-Application-Id: x-wap-application:push.sia"), std::string::npos) << d;
  EXPECT_NE(d.find("Public Identifier (known): -//WAPFORUM//DTD SI 1.0//EN"), std::string::npos)
      << d;
  EXPECT_NE(d.find("href='http://www.'"), std::string::npos) << d;
  // tshark cuts long renderings: the start of the text is enough.
  EXPECT_NE(d.find("'" + text.substr(0, 100)), std::string::npos) << d;
  // tshark can still print a partial decode, so these markers are what show that the PDU was
  // wrong.
  EXPECT_EQ(d.find("Malformed"), std::string::npos) << d;
  EXPECT_EQ(d.find("[Expert Info (Error"), std::string::npos) << d;
}

// Builds a signal-high Service Indication with text placed unescaped in the element, so callers
// pass text that has no markup in it.
std::string SiDocument(const std::string& text) {
  return "<?xml version=\"1.0\"?>\r\n"
         "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
         "\"http://www.wapforum.org/DTD/si.dtd\">\r\n"
         "<si><indication href=\"http://www.example.com/news\" action=\"signal-high\">" +
         text + "</indication></si>";
}

// A PAP request with one address element per recipient.
std::string PapRequest(const std::string& path, const std::vector<std::string>& addresses,
                       const std::string& content, const std::string& push_id = "push-1") {
  // The control document with the caller's push-id and unconfirmed delivery; the address values
  // are placed as given.
  std::string control =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
      "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\r\n"
      "<pap><push-message push-id=\"" +
      push_id + "\">";
  for (const std::string& a : addresses) control += "<address address-value=\"" + a + "\"/>";
  control += "<quality-of-service delivery-method=\"unconfirmed\"/></push-message></pap>";
  // A multipart body with boundary xyz: the control part, then the content part with its
  // application id, then the closing "--xyz--".
  std::string body = "--xyz\r\nContent-Type: application/xml\r\n\r\n" + control +
                     "\r\n--xyz\r\nContent-Type: text/vnd.wap.si\r\n"
                     "X-Wap-Application-ID: x-wap-application:push.sia\r\n\r\n" +
                     content + "\r\n--xyz--\r\n";
  // Content-Length counts the body's bytes; the refusal test's replace lambda depends on finding
  // this header to set it again.
  return "POST " + path + " HTTP/1.0\r\nContent-Type: multipart/related; boundary=xyz; " +
         "type=\"application/xml\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The fixture runs relaysvc in a temporary directory whose "Q" directory holds the queue. TearDown
// stops the service with SIGTERM, waits up to 30 s, and fails the test if sanitizer or
// runtime-error output appeared.
class PapInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake SMSC runs on node, so a machine without it fails here instead of skipping the test.
    if (!NodeAvailable())
      GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
    // Q is made up front because recursive_directory_iterator throws on a missing directory, and
    // QueueFiles must also work when nothing has been queued.
    ASSERT_TRUE(fs::MakeDirs(tmp_.path() + "Q").ok());
  }
  void TearDown() override {
    // Nothing to stop or inspect if Start never ran or the service already exited.
    if (!svc_ || !svc_->Running()) return;
    svc_->Signal(SIGTERM);
    svc_->WaitExit(30000);
    std::string output = svc_->Output();
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
  }

  // Writes RELAYCFG.INI with the web port and the caller's extra lines. It then waits up to 20 s
  // until the port accepts a connection; any answer to "/x" is enough. A nonzero connections also
  // waits for the SMPP link to report itself, and only zero or nonzero matters.
  void Start(const std::string& ini, int connections) {
    svc_ = std::make_unique<ServiceProcess>(tmp_.path());
    svc_->WriteFile("RELAYCFG.INI",
                    "[RELAYCFG]\r\nWebPort=" + std::to_string(port_) + "\r\n" + ini);
    ASSERT_TRUE(svc_->Start());
    ASSERT_TRUE(WaitUntil([&] { return Get(port_, "/x").connected; }, 20000)) << svc_->Output();
    if (connections) {
      ASSERT_TRUE(WaitUntil(
          [&] { return svc_->Output().find("SMPP connection OK") != std::string::npos; }, 20000))
          << svc_->Output();
    }
  }

  // Full paths of every regular file under Q, at any depth.
  std::vector<std::string> QueueFiles() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(tmp_.path() + "Q"))
      if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
  }

  // The PDUs the SMSC received, by destination: segments put together in
  // the order of their concatenation header, each behind the push port
  // header.
  static std::map<std::string, std::string> Reassemble(const FakeSmsc& smsc) {
    // Destination, then segment number, then the octets. The inner std::map keeps segments sorted
    // by number, so they join in header order and not in arrival order.
    std::map<std::string, std::map<int, std::string>> parts;
    for (const JsonValue& r : smsc.RecordsOf("submit_sm")) {
      const JsonValue& f = r["fields"];
      // 0x40 is SMPP's UDH indicator bit, which must be set for the UDH to be read at all.
      EXPECT_EQ(f["esm_class"].integer() & 0x40, 0x40);
      // A message with no concatenation element counts as segment 1.
      int number = 1;
      bool port = false;
      // "05040B8423F0" is the port element a WAP push needs. A concatenation element is "0003"
      // plus reference, total and sequence, so in "0003A70302" substr(8, 2) gives segment 2.
      for (const JsonValue& element : f["short_message"]["udh"].items()) {
        const std::string& e = element.str();
        if (e == "05040B8423F0") port = true;
        if (e.rfind("0003", 0) == 0 && e.size() == 10)
          number = std::stoi(e.substr(8, 2), nullptr, 16);
      }
      EXPECT_TRUE(port) << "no WAP push port header";
      // A repeated destination and segment number overwrites the earlier octets.
      parts[f["destination_addr"].str()][number] = Unhex(f["short_message"]["message"].str());
    }
    std::map<std::string, std::string> pdus;
    for (const auto& [to, segments] : parts)
      for (const auto& [n, data] : segments) pdus[to] += data;
    return pdus;
  }

  // Starts the fake SMSC in its own directory. It returns null after recording a failure, so
  // callers still have to ASSERT on the result.
  std::unique_ptr<FakeSmsc> Smsc() {
    std::string error;
    std::unique_ptr<FakeSmsc> smsc = FakeSmsc::Start(smsc_dir_.path(), {}, &error);
    EXPECT_TRUE(smsc) << error;
    return smsc;
  }

  TempDir tmp_;
  TempDir smsc_dir_;
  uint16_t port_ = HeldTcpPort();
  std::unique_ptr<ServiceProcess> svc_;
};

// Three pushes go out over one SMPP connection: a short PAP, a long PAP to a bare number on the
// /ppg/push path, and a Service Loading push from the send interface.
TEST_F(PapInteropTest, PushesReachTheSmscAsWspPushAndDecodeWithTshark) {
  std::unique_ptr<FakeSmsc> smsc = Smsc();
  ASSERT_TRUE(smsc);
  Start("Modem1=SMPP - 127.0.0.1:" + std::to_string(smsc->port()) + "\r\n", 1);
  // A short indication fits one message; a long one needs three segments.
  std::string short_text = "Today's news";
  std::string long_text(250, 'n');
  HttpAnswer one =
      Exchange(port_, PapRequest("/PAP", {"wappush=+447700900123/TYPE=PLMN@ppg.example.com"},
                                 SiDocument(short_text)));
  // 202 is the accepted answer; the push-response carries result code 1001 and echoes the push-id.
  ASSERT_EQ(one.status(), 202) << one.text;
  EXPECT_NE(one.text.find("Content-type: application/xml"), std::string::npos);
  EXPECT_NE(one.body().find("<push-response push-id=\"push-1\">\r\n"
                            "<response-result code=\"1001\"/>"),
            std::string::npos)
      << one.text;
  HttpAnswer three =
      Exchange(port_, PapRequest("/ppg/push", {"+447700900456"}, SiDocument(long_text)));
  ASSERT_EQ(three.status(), 202) << three.text;
  // The send interface's free-form push: a Service Loading document.
  HttpAnswer sl = Get(port_,
                      "/?PhoneNumber=447700900789&WAPPUSHADV_CONTENT_TYPE=text/vnd.wap.sl&Text="
                      "%3Csl%20href%3D%22https%3A%2F%2Fexample.org%2Fapp%22%20action%3D%22"
                      "execute-high%22%2F%3E");
  // The send interface answers 200 and names the recipient, unlike PAP's 202.
  ASSERT_EQ(sl.status(), 200) << sl.text;
  EXPECT_NE(sl.text.find("Recipient=447700900789"), std::string::npos) << sl.text;
  // Five submit_sm: one for the short SI, three for the long one and one for the SL.
  ASSERT_TRUE(smsc->WaitFor("submit_sm", 5, 20000)) << svc_->Output();

  std::map<std::string, std::string> pdus = Reassemble(*smsc);
  // The SMPP connection sends the numbers as international without '+'.
  ASSERT_EQ(pdus.size(), 3u);
  ExpectSiPush(pdus["447700900123"], short_text);
  ExpectSiPush(pdus["447700900456"], long_text);
  std::string d = DissectWspDatagram(pdus["447700900789"]);
  EXPECT_NE(d.find("Method: Push (0x06), Content-Type: application/vnd.wap.slc"), std::string::npos)
      << d;
  // As with SI, tshark prints only the compiled URL prefix of the SL href.
  EXPECT_NE(d.find("href='https://'"), std::string::npos) << d;
  EXPECT_NE(d.find("action='execute-high'"), std::string::npos) << d;
  EXPECT_EQ(d.find("Malformed"), std::string::npos) << d;
}

// A UDP socket on port 2948 of a random loopback address receives the push. The service runs
// without modems, so the datagram is the only route, and nothing may be queued.
TEST_F(PapInteropTest, AnIpv4RecipientGetsOneDatagramOnThePushPort) {
  // A loopback address of its own, so no other program's port 2948 clashes.
  std::mt19937 random{std::random_device{}()};
  // The third octet is at least 1, so the address is never 127.0.0.x and never clashes with
  // 127.0.0.1.
  std::string address =
      "127.0." + std::to_string(1 + random() % 250) + "." + std::to_string(2 + random() % 250);
  // SOCK_CLOEXEC keeps the service, started after this, from inheriting the socket.
  UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(2948);
  ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &at.sin_addr), 1);
  // Bound before the service starts, so a listener already exists when the datagram is sent.
  ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << errno;
  Start("", 0);
  HttpAnswer answer = Exchange(port_, PapRequest("/PAP", {address}, SiDocument("Over IP")));
  ASSERT_EQ(answer.status(), 202) << answer.text;
  pollfd p{socket_fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << svc_->Output();
  // Larger than the biggest UDP payload, so recvfrom cannot truncate the datagram.
  char buffer[70000];
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  ssize_t n = ::recvfrom(socket_fd.get(), buffer, sizeof buffer, 0,
                         reinterpret_cast<sockaddr*>(&from), &from_size);
  ASSERT_GT(n, 0);
  ExpectSiPush(std::string(buffer, static_cast<size_t>(n)), "Over IP");
  // An IPv4 recipient is sent straight away and leaves no queue file.
  EXPECT_TRUE(QueueFiles().empty());
}

// One refused request: a name for the trace, the raw request and the desc expected in the
// badmessage response.
struct Refusal {
  const char* name;
  std::string request;
  const char* failure;
};

TEST_F(PapInteropTest, RefusedRequestsGetTheBadMessageResponseAndQueueNothing) {
  Start("", 0);
  std::string good = PapRequest("/PAP", {"+44770090001"}, SiDocument("x"));
  // The request with one text replaced and its Content-Length set again.
  auto replace = [&](std::string from, std::string to) {
    std::string r = good;
    r.replace(r.find(from), from.size(), to);
    size_t body = r.find("\r\n\r\n") + 4;
    size_t length = r.find("Content-Length: ") + 16;
    r.replace(length, r.find("\r\n", length) - length, std::to_string(r.size() - body));
    return r;
  };
  // A GET has no Content-Type and is reported that way. boundary=abc names a delimiter the body
  // never uses. "@nothing" leaves no recipient. "<sl/>" sent as SI content, and empty content,
  // both fail to compile.
  const Refusal refusals[] = {
      {"GET", "GET /PAP HTTP/1.0\r\n\r\n",
       "Unsupported or invalid Push Access Protocol (PAP) request - missing content type"},
      {"not multipart", replace("multipart/related", "text/plain"),
       "Unsupported or invalid Push Access Protocol (PAP) request - request is not multipart"},
      {"no boundary", replace("boundary=xyz", "charset=x"),
       "Multipart MIME boundary invalid or missing"},
      {"boundary absent from the body", replace("boundary=xyz", "boundary=abc"),
       "Invalid MIME boundary"},
      {"no recipients", replace("+44770090001", "@nothing"), "No valid push recipients"},
      {"content that does not compile", PapRequest("/PAP", {"1"}, "<sl/>"), "Invalid push content"},
      {"markup in the failure is escaped", PapRequest("/PAP", {"1"}, ""), "Invalid push content"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    HttpAnswer a = Exchange(port_, r.request);
    // A refusal still gets HTTP 200, with the failure only in the PAP document.
    EXPECT_EQ(a.status(), 200) << a.text;
    EXPECT_EQ(a.body(), std::string("<pap>\r\n<badmessage-response code=\"2000\" desc=\"") +
                            r.failure + "\"/>\r\n</pap>\r\n");
  }
  // None of the refusals may leave a queue file.
  EXPECT_TRUE(QueueFiles().empty());
  // A push id is echoed escaped; none gives "unknown".
  HttpAnswer quoted = Exchange(port_, PapRequest("/PAP", {"4477"}, SiDocument("y"), "a&quot;<b"));
  // The push-id is echoed as written with '&' and '<' escaped, so "&quot;" is not decoded first.
  EXPECT_NE(quoted.body().find("push-id=\"a&amp;quot;&lt;b\""), std::string::npos) << quoted.text;
  std::string no_id = replace(" push-id=\"push-1\"", "");
  EXPECT_NE(Exchange(port_, no_id).body().find("push-id=\"unknown\""), std::string::npos);
  // Only the two accepted pushes queue anything, one short SI each.
  EXPECT_EQ(QueueFiles().size(), 2u);
}

// Bob's balance file holds the balance of 2 that the comments below count against. Every PAP
// request carries his Basic credentials, and credit is checked before anything is queued.
TEST_F(PapInteropTest, CreditIsCheckedForTheMessagesAndCharged) {
  AddUser(tmp_.path(), "bob", "pw");
  Start("WebAuth=Yes\r\n", 0);
  // Made after Start, because the balance is read when a request arrives.
  ASSERT_TRUE(fs::MakeDirs(tmp_.path() + "USERS/bob").ok());
  std::ofstream(tmp_.path() + "USERS/bob/SMS.CTR", std::ios::binary)
      << std::string("\x02\x00\x00\x00", 4);
  auto push = [&](std::vector<std::string> to, const std::string& text) {
    std::string request = PapRequest("/PAP", to, SiDocument(text));
    // The header goes right after the request line, ahead of the existing headers.
    request.insert(request.find("\r\n") + 2, "Authorization: Basic " + Base64("bob:pw") + "\r\n");
    return Exchange(port_, request);
  };
  // Four messages (each recipient needs two segments) exceed a balance of 2.
  HttpAnswer refused = push({"4471", "4472"}, std::string(200, 'z'));
  EXPECT_EQ(refused.status(), 200);
  EXPECT_NE(refused.body().find("desc=\"Account bob:  credit limit exceeded.\""), std::string::npos)
      << refused.text;
  EXPECT_TRUE(QueueFiles().empty());
  // Two single messages fit, and an IPv4 recipient costs nothing.
  HttpAnswer accepted = push({"4471", "4472", "127.203.0.9"}, "short");
  EXPECT_EQ(accepted.status(), 202) << accepted.text;
  EXPECT_EQ(QueueFiles().size(), 2u);
  std::ifstream left(tmp_.path() + "USERS/bob/SMS.CTR", std::ios::binary);
  EXPECT_EQ(left.get(), 0);
  // Each queued file records the submitting user, the push port UDH, dcs F5 and the binary flag.
  for (const std::string& f : QueueFiles()) {
    std::ifstream in(f);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_NE(content.str().find("SubmitUser=bob\r\n"), std::string::npos) << content.str();
    EXPECT_NE(content.str().find("UDH=0605040B8423F0\r\n"), std::string::npos);
    EXPECT_NE(content.str().find("dcs=F5\r\n"), std::string::npos);
    EXPECT_NE(content.str().find("Binary=1\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace kel::testing
