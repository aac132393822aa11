// relaysvc with one or two SMPP connections to the fake SMSC of the npm
// package "smpp": the test checks what the SMSC received and what the queue,
// the logs, the counters and the status files say afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <set>
#include <thread>

#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "pdulink/pdulink.h"
#include "service/core/counters.h"
#include "tests/connections/service_fixture.h"
#include "tests/http/http_client.h"

namespace kel::testing {
namespace {

// ---- Delivery ------------------------------------------------------------------

// A link with no submit in the last minute (every freshly bound one) waits a
// second at the end of each pass for the SMSC. A message queued meanwhile,
// over HTTP or as a file dropped by another program, ends that wait: nearly
// every first message after a start must reach the SMSC within a quarter of
// it. Without the wake-up each one waits a random part of the second, and
// most would be late.
TEST_F(ServiceInteropTest, QueuedMessageWakesAnIdleLinkAtOnce) {
  std::unique_ptr<FakeSmsc> smsc = Smsc();
  ASSERT_TRUE(smsc);
  WriteIni("Modem1=" + Conn(smsc->port()) + "\r\n");
  // Four starts per way with a 250 ms bound. Each first message is timed from the submit call
  // until the SMSC records it, and one of the four may be late.
  constexpr int kStarts = 4;
  constexpr auto kPrompt = std::chrono::milliseconds(250);
  struct Way {
    const char* name;
    std::function<void(int)> submit;
  };
  // Each way gives every start its own destination: HTTP uses 447700901000 onward and dropped
  // files use 447700911000 onward. So each submit the SMSC records is a new one.
  const Way ways[] = {
      {"HTTP",
       [&](int i) {
         std::string to = "44770090" + std::to_string(1000 + i);
         // An ASSERT inside this lambda returns only from the lambda, not from the test. The web
         // port is the one the fixture writes into RELAYCFG.INI.
         ASSERT_EQ(Get(web_port_, "/?PhoneNumber=" + to + "&Text=wake").status(), 200);
       }},
      {"dropped file",
       [&](int i) {
         Publish("DROP" + std::to_string(i) + ".req",
                 Text("44770091" + std::to_string(1000 + i), "x"));
       }},
  };
  // seen counts submits over both ways and every start, so WaitFor asks for 1, 2, up to 8 records
  // in turn.
  size_t seen = 0;
  int starts = 0;  // the output of every start stays: each adds one "connection OK"
  for (const Way& way : ways) {
    int prompt = 0;
    for (int i = 0; i < kStarts; ++i) {
      // The second start waits for two "connection OK" lines, and the eighth for eight, so the
      // count must grow by exactly one per start.
      StartService(++starts);
      // Let the link settle into its idle wait, at a different point each time.
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + 170 * i));
      Clock::time_point start = Clock::now();
      way.submit(i);
      ASSERT_TRUE(smsc->WaitFor("submit_sm", ++seen, 10000)) << way.name << " " << i;
      // Only the time from the submit call to the SMSC's record is measured; the start and the
      // sleep before it do not count.
      if (Clock::now() - start < kPrompt) ++prompt;
      StopService();
    }
    EXPECT_GE(prompt, kStarts - 1) << way.name << ": only " << prompt << " of " << kStarts
                                   << " came within " << kPrompt.count() << " ms";
  }
}

TEST_F(ServiceInteropTest, DeliversEveryKindOfMessageAndCountsIt) {
  std::unique_ptr<FakeSmsc> smsc = Smsc();
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteIni("Modem1=" + name + "\r\n");
  std::vector<std::string> files;
  files.push_back(Publish("00000001.req", Text("447700900001", "Hello world", "Sender=Kel\r\n")));
  // The UCS-2 file carries its text as hex octets, and the SMSC record is expected to hold the
  // same text as UTF-8 bytes.
  files.push_back(Publish("00000002.req",
                          "[SMS]\r\nPhoneNumber=447700900002\r\nBinary=1\r\nDCS=08\r\n"
                          "Data=041F04400438043204350442\r\n"));
  files.push_back(Publish("00000003.req",
                          "[SMS]\r\nPhoneNumber=447700900003\r\nBinary=1\r\nDCS=F5\r\n"
                          "UDH=0605040B8423F0\r\nData=0102030405\r\n"));
  // A long text the way the send interface splits it: 7-bit packed segments
  // behind a concatenation header, one file per segment.
  for (int part = 1; part <= 2; ++part) {
    std::string data;
    // FillPhase gets 6, the octet count of the UDH 050003A702xx that these segment files carry in
    // front of the packed text.
    gsm::PackSeptetsHex(gsm::GsmFromUtf8(part == 1 ? "first half, " : "second half"),
                        gsm::FillPhase(6), &data);
    files.push_back(
        Publish("SAR-447700900004-a7-2-" + std::to_string(part) + ".req",
                "[SMS]\r\nPhoneNumber=447700900004\r\nBinary=1\r\nDCS=0\r\nUDH=050003A702" +
                    std::string(part == 1 ? "01" : "02") + "\r\nData=" + data + "\r\n"));
  }
  StartService(1);
  // A file being gone does not prove it was delivered, so the five submit_sm records are awaited
  // as well.
  ASSERT_TRUE(Gone(files)) << svc_->Output();
  ASSERT_TRUE(smsc->WaitFor("submit_sm", 5));

  // by_dest keys the three single messages by destination. The two segments share 447700900004 and
  // would overwrite each other, so they are checked apart below.
  std::map<std::string, JsonValue> by_dest;
  std::vector<JsonValue> submits = smsc->RecordsOf("submit_sm");
  ASSERT_EQ(submits.size(), 5u);
  for (const JsonValue& r : submits)
    if (r["fields"]["destination_addr"].str() != "447700900004")
      by_dest[r["fields"]["destination_addr"].str()] = r;
  const JsonValue& text = by_dest["447700900001"]["fields"];
  EXPECT_EQ(text["source_addr"].str(), "Kel");
  EXPECT_EQ(text["short_message"]["message"].str(), "Hello world");
  const JsonValue& ucs2 = by_dest["447700900002"]["fields"];
  EXPECT_EQ(ucs2["data_coding"].integer(), 8);
  EXPECT_EQ(ucs2["short_message"]["message"].str(),
            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  const JsonValue& binary = by_dest["447700900003"]["fields"];
  // 0x40 in esm_class is the SMPP UDH-indicator bit, which every message carrying a header must
  // set.
  EXPECT_EQ(binary["esm_class"].integer() & 0x40, 0x40);
  ASSERT_EQ(binary["short_message"]["udh"].items().size(), 1u);
  // The recorded header is the file's UDH without its first octet: 0605040B8423F0 becomes
  // 05040B8423F0, as 050003A70201 becomes 0003A70201 below.
  EXPECT_EQ(binary["short_message"]["udh"][0].str(), "05040B8423F0");
  EXPECT_EQ(binary["short_message"]["message"].str(), "0102030405");
  std::set<std::string> segment_headers;
  for (const JsonValue& r : submits)
    if (r["fields"]["destination_addr"].str() == "447700900004") {
      EXPECT_EQ(r["fields"]["esm_class"].integer() & 0x40, 0x40);
      segment_headers.insert(r["fields"]["short_message"]["udh"][0].str());
    }
  // Both segments keep their own part number under the one reference, so the set must hold both
  // headers.
  EXPECT_EQ(segment_headers, (std::set<std::string>{"0003A70201", "0003A70202"}));

  // The leading comma and the connection name keep lines of other results or other connections out
  // of the match.
  std::vector<std::string> ok = OutLinesWhen(",OK -- " + name, 5);
  ASSERT_EQ(ok.size(), 5u);
  std::set<std::string> ids;
  for (const std::string& line : ok) {
    size_t at = line.find("SMSCMsgId=");
    ASSERT_NE(at, std::string::npos) << line;
    // "SMSCMsgId=" is ten characters, so the id starts at at + 10. The fake SMSC's ids are ten
    // characters too, FAKE000001 to FAKE000005, one per submit.
    ids.insert(line.substr(at + 10, 10));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"FAKE000001", "FAKE000002", "FAKE000003", "FAKE000004",
                                        "FAKE000005"}));
  StopService();  // writes the counters
  // Summed over every day and year file, so that a run crossing midnight
  // (or New Year) counts the same.
  auto total = [&](const std::string& dir, const std::string& pattern) {
    std::vector<std::string> names;
    (void)fs::ListDir(dir, pattern, fs::EntryKind::kFile, &names);
    uint64_t sum = 0;
    for (const std::string& n : names)
      for (uint32_t day : core::ReadCounterFile(dir + n)) sum += day;
    return sum;
  };
  EXPECT_EQ(total(home() + "STATS/", "SMSSENT-*.CTR"), 5u);
  std::string counter = StatusFileName(name);
  EXPECT_EQ(total(home(), counter.substr(0, counter.size() - 4) + "-*.CTR"), 5u);
}

TEST_F(ServiceInteropTest, DeliversOverTlsWithTheServerVerified) {
  std::string cert = smsc_dir_.path() + "smsc.crt", key = smsc_dir_.path() + "smsc.key";
  std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  // system returns 0 only when openssl exits with status 0. Its output is discarded, so a failure
  // shows only through this assertion.
  ASSERT_EQ(system(make_cert.c_str()), 0) << "openssl cannot make a certificate";
  FakeSmscConfig config;
  config.tls_cert = cert;
  config.tls_key = key;
  std::unique_ptr<FakeSmsc> smsc = Smsc(config);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  WriteIni("Modem1=" + name + "\r\nSSLCAFile=" + cert + "\r\n[" + name +
           "]\r\nUseSSL=Yes\r\nPassword=secret\r\n");
  std::string path = Publish("00000001.req", Text("15550001", "over TLS"));
  StartService(1);
  ASSERT_TRUE(Gone({path}));
  // Exactly one bind, carrying the configured password, means the first TLS session bound and
  // needed no second attempt.
  ASSERT_EQ(smsc->RecordsOf("bind_transmitter").size(), 1u);
  EXPECT_EQ(smsc->RecordsOf("bind_transmitter")[0]["fields"]["password"].str(), "secret");
  EXPECT_EQ(Destinations(*smsc), std::vector<std::string>{"15550001"});
}

// A peer that takes one read of whatever comes and hangs up.
class HangUpPeer {
 public:
  // Binds a loopback port with sin_port left zero, so the system picks one, then learns it back
  // with getsockname. If any step fails, port_ stays 0 and no thread starts, which the test
  // checks.
  HangUpPeer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    // The accept loop ends only when accept fails, which the destructor's shutdown of the listener
    // brings about.
    thread_ = std::thread([this] {
      for (;;) {
        UniqueFd peer(::accept(listener_.get(), nullptr, nullptr));
        if (!peer.valid()) return;
        char first = 0;
        // Only the first octet of each connection is kept, and at most 16 of them, so frequent
        // reconnects cannot grow the string without bound.
        if (::read(peer.get(), &first, 1) == 1 && first_octets_.size() < 16)
          first_octets_.push_back(first);
      }
    });
  }
  // Shutting down the listening socket wakes the blocked accept, so the join below can finish.
  ~HangUpPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string first_octets() const { return first_octets_; }

 private:
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::string first_octets_;  // written by the thread, read after the wait
};

TEST_F(ServiceInteropTest, TlsFailureIsReportedAndNeverFallsBackToPlain) {
  HangUpPeer peer;
  ASSERT_NE(peer.port(), 0);
  std::string name = Conn(peer.port());
  // InitRetryDelay=1 makes the service retry quickly, so the peer sees repeated connection
  // attempts while the test waits.
  WriteIni("Modem1=" + name + "\r\nInitRetryDelay=1\r\n[" + name +
           "]\r\nUseSSL=Yes\r\nPassword=secret\r\n");
  // The service is started directly, not through StartService, because no "connection OK" line
  // ever comes here.
  svc_ = std::make_unique<ServiceProcess>(home());
  ASSERT_TRUE(svc_->Start());
  std::string failure =
      "SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at 127.0.0.1:" +
      std::to_string(peer.port());
  ASSERT_TRUE(WaitUntil([&] { return Read(StatusFileName(name)) == failure; }, 20000))
      << svc_->Output();
  svc_->Signal(SIGTERM);
  // Waiting for the exit means no new connection reaches the peer while its first octets are read.
  svc_->WaitExit(30000);
  // Every connection opened with a TLS handshake record (0x16), never with
  // a bind PDU, whose first octet is the high byte of its length (0x00).
  std::string first = peer.first_octets();
  ASSERT_FALSE(first.empty());
  for (char c : first) EXPECT_EQ(c, '\x16');
}

// ---- Routes --------------------------------------------------------------------

TEST_F(ServiceInteropTest, LongestPrefixAndBlocksChooseTheConnection) {
  std::unique_ptr<FakeSmsc> a = Smsc(), b = Smsc();
  ASSERT_TRUE(a && b);
  std::string ca = Conn(a->port()), cb = Conn(b->port());
  // A routes +44* and blocks +1900*; B routes the longer +447*. So +447712345678 goes to B by
  // length, +441234567890 matches only A, and +19005551234 is expected on B because A blocks it.
  WriteIni("Modem1=" + ca + "\r\nModem2=" + cb + "\r\n[" + ca +
           "]\r\nRoute1=+44*\r\nRoute2=!+1900*\r\n[" + cb + "]\r\nRoute1=+447*\r\n");
  std::vector<std::string> files = {
      Publish("00000001.req", Text("+447712345678", "to B by the longer prefix")),
      Publish("00000002.req", Text("+441234567890", "to A")),
      Publish("00000003.req", Text("+19005551234", "blocked on A")),
  };
  StartService(2);
  ASSERT_TRUE(Gone(files));
  // The SMSC records destinations without the leading plus.
  EXPECT_EQ(Destinations(*a), std::vector<std::string>{"441234567890"});
  std::vector<std::string> via_b = Destinations(*b);
  std::sort(via_b.begin(), via_b.end());
  EXPECT_EQ(via_b, (std::vector<std::string>{"19005551234", "447712345678"}));
}

TEST_F(ServiceInteropTest, EqualRoutesBothAcceptAndLongMessagesStayTogether) {
  std::unique_ptr<FakeSmsc> a = Smsc(), b = Smsc();
  ASSERT_TRUE(a && b);
  std::string ca = Conn(a->port()), cb = Conn(b->port());
  // Both connections route +33* with two threads each, so StartService waits for four OK lines.
  WriteIni("Modem1=" + ca + "\r\nModem2=" + cb + "\r\n[" + ca +
           "]\r\nRoute1=+33*\r\nThreadCount=2\r\n[" + cb + "]\r\nRoute1=+33*\r\nThreadCount=2\r\n");
  StartService(4);
  std::vector<std::string> files;
  for (int m = 0; m < 6; ++m) {
    // For message m, the file name and the UDH share reference 1m. For example, m = 2 and part 3
    // give SAR-+33612345672-12-3-3.req with UDH 050003120303 and Data=03.
    for (int part = 1; part <= 3; ++part)
      files.push_back(Publish("SAR-+3361234567" + std::to_string(m) + "-1" + std::to_string(m) +
                                  "-3-" + std::to_string(part) + ".req",
                              "[SMS]\r\nPhoneNumber=+3361234567" + std::to_string(m) +
                                  "\r\nBinary=1\r\nDCS=F5\r\nUDH=0500031" + std::to_string(m) +
                                  "030" + std::to_string(part) + "\r\nData=0" +
                                  std::to_string(part) + "\r\n"));
  }
  // Twenty single messages, 00000110.req to 00000129.req, go to +337000010 to +337000029. Either
  // connection may take each one, but exactly once.
  for (int i = 0; i < 20; ++i)
    files.push_back(Publish("000001" + std::to_string(10 + i) + ".req",
                            Text("+3370000" + std::to_string(10 + i), "single")));
  ASSERT_TRUE(Gone(files));
  std::vector<std::string> via_a = Destinations(*a), via_b = Destinations(*b);
  std::map<std::string, int> count_a, count_b;
  for (const std::string& d : via_a) ++count_a[d];
  for (const std::string& d : via_b) ++count_b[d];
  for (int m = 0; m < 6; ++m) {
    std::string dest = "3361234567" + std::to_string(m);
    // All three parts of one message must leave by the same connection, whichever that is.
    EXPECT_TRUE((count_a[dest] == 3 && count_b[dest] == 0) ||
                (count_a[dest] == 0 && count_b[dest] == 3))
        << dest << ": " << count_a[dest] << " via A, " << count_b[dest] << " via B";
  }
  for (int i = 0; i < 20; ++i) {
    std::string dest = "3370000" + std::to_string(10 + i);
    EXPECT_EQ(count_a[dest] + count_b[dest], 1) << dest;
  }
  std::vector<std::string> locks;
  (void)fs::ListDir(Queue(), "*.LCK", fs::EntryKind::kFile, &locks);
  // No lock file may remain in the queue once every message is handled.
  EXPECT_TRUE(locks.empty());
}

TEST_F(ServiceInteropTest, MessageForAnotherConnectionIsOpenedOnceThenSkipped) {
  std::unique_ptr<FakeSmsc> a = Smsc();
  ASSERT_TRUE(a);
  std::string ca = Conn(a->port());
  // Nothing listens on the reserved port, so the second connection stays down, and
  // InitRetryDelay=60 keeps it from retrying during the test.
  ReservedTcpPort closed;
  std::string absent = Conn(closed.port());  // nothing listens there
  WriteIni("Modem1=" + ca + "\r\nModem2=" + absent + "\r\nInitRetryDelay=60\r\n");
  // SMSCRoute pins this message to the absent connection, so A must leave it in the queue.
  std::string other =
      Publish("00000001.req", Text("+15550001", "not for A", "SMSCRoute=" + absent + "\r\n"));
  UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  // The watch is set before the service starts, so every open of that file by the service is
  // counted, including the first one.
  ASSERT_GE(inotify_add_watch(watch.get(), other.c_str(), IN_OPEN), 0);
  std::string mine = Publish("00000002.req", Text("+15550002", "for A"));
  StartService(1);
  ASSERT_TRUE(Gone({mine}));
  // A now scans without pause for a while; the file is never opened again.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int opens = 0;
  char buffer[4096];
  // The descriptor is nonblocking, so the loop stops at the first empty read instead of waiting.
  // Each event takes sizeof(inotify_event) plus its name length in bytes.
  for (ssize_t n; (n = read(watch.get(), buffer, sizeof buffer)) > 0;)
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->mask & IN_OPEN) ++opens;
      p += sizeof(inotify_event) + event->len;
    }
  // Exactly one open: A reads the file once, finds it is for another connection, and skips it on
  // every later scan.
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(fs::Exists(other));
  EXPECT_EQ(Destinations(*a), std::vector<std::string>{"15550002"});
}

TEST_F(ServiceInteropTest, NoConnectionForTheRouteFailsTheMessage) {
  std::unique_ptr<FakeSmsc> a = Smsc(), b = Smsc();
  ASSERT_TRUE(a && b);
  std::string ca = Conn(a->port()), cb = Conn(b->port());
  // With RoutePrefOnly on both connections, only +44* and +33* have a route, so +15550001 matches
  // neither.
  WriteIni("Modem1=" + ca + "\r\nModem2=" + cb + "\r\n[" + ca +
           "]\r\nRoutePrefOnly=Yes\r\nRoute1=+44*\r\n[" + cb +
           "]\r\nRoutePrefOnly=Yes\r\nRoute1=+33*\r\n");
  std::string path = Publish("00000001.req", Text("+15550001", "nowhere"));
  StartService(2);
  ASSERT_TRUE(Gone({path}));
  // The failed message leaves a file with the same base name and .ERR in the queue.
  EXPECT_TRUE(fs::Exists(Queue() + "00000001.ERR"));
  EXPECT_EQ(
      OutLinesWhen(",+15550001,Error:  No SMSC defined to route message -- SMPP - ", 1).size(), 1u);
  EXPECT_TRUE(Destinations(*a).empty());
  EXPECT_TRUE(Destinations(*b).empty());
}

// ---- Failures ----------------------------------------------------------------------

TEST_F(ServiceInteropTest, ThrottledPausesAndRetriesWithoutUsingAttempts) {
  FakeSmscConfig config;
  // status_sequence answers the first two submits with 0x58; the test expects the third to
  // succeed.
  config.status_sequence = {0x58, 0x58};
  std::unique_ptr<FakeSmsc> smsc = Smsc(config);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  // RetryMaxAttempts=0 allows no retries, so three submits can happen only if these pauses use no
  // attempts. SMPPThrottleErrorDelay=2 gives the 2000 ms gaps checked below.
  WriteIni("Modem1=" + name +
           "\r\nSMPPThrottleErrorDelay=2\r\nRetryMaxAttempts=0\r\nRetryDelay=1\r\n");
  std::string path = Publish("00000001.req", Text("15550001", "throttled"));
  StartService(1);
  ASSERT_TRUE(Gone({path}, 30000));
  std::vector<JsonValue> submits = smsc->RecordsOf("submit_sm");
  ASSERT_EQ(submits.size(), 3u);
  EXPECT_GE(submits[1]["at_ms"].num() - submits[0]["at_ms"].num(), 2000);
  EXPECT_GE(submits[2]["at_ms"].num() - submits[1]["at_ms"].num(), 2000);
  // No .ERR file: the message ended delivered, not failed.
  EXPECT_FALSE(fs::Exists(Queue() + "00000001.ERR"));
  EXPECT_EQ(
      OutLinesWhen("Retry Pending - " + std::string(SMPPErrorText(0x58)) + " -- " + name, 2).size(),
      2u);
  EXPECT_EQ(OutLinesWhen("OK -- " + name, 1).size(), 1u);
}

TEST_F(ServiceInteropTest, BadDestinationFailsAtOnceOtherErrorsUseTheAttempts) {
  FakeSmscConfig config;
  // Each submit to 15550001 is answered with 0x0B, and each to 15550002 with 0x45.
  config.reject = {{"15550001", 0x0B}, {"15550002", 0x45}};
  std::unique_ptr<FakeSmsc> smsc = Smsc(config);
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  // RetryMaxAttempts=2 gives 15550002 one first try and two retries.
  WriteIni("Modem1=" + name + "\r\nRetryMaxAttempts=2\r\nRetryDelay=2\r\n");
  std::string bad = Publish("00000001.req", Text("15550001", "bad destination"));
  std::string retried = Publish("00000002.req", Text("15550002", "submit failed"));
  StartService(1);
  ASSERT_TRUE(Gone({bad, retried}, 30000));
  std::string copy = Read("Q/00000001.ERR");
  // The error copy holds the message exactly as published, with nothing added.
  EXPECT_EQ(copy, Text("15550001", "bad destination"));
  EXPECT_EQ(OutLinesWhen(",15550001," + std::string(SMPPErrorText(0x0B)) + " -- " + name, 1).size(),
            1u);
  std::vector<JsonValue> tries;
  for (const JsonValue& r : smsc->RecordsOf("submit_sm"))
    if (r["fields"]["destination_addr"].str() == "15550002") tries.push_back(r);
  ASSERT_EQ(tries.size(), 3u);  // the first try and two retries
  EXPECT_GE(tries[2]["at_ms"].num() - tries[1]["at_ms"].num(), 1000);
  EXPECT_EQ(OutLinesWhen(",15550002,Retry Pending - ", 2).size(), 2u);
  // After its last retry, the message also ends as an .ERR file, and that copy has no
  // [ErrorDetail] section.
  EXPECT_TRUE(fs::Exists(Queue() + "00000002.ERR"));
  EXPECT_EQ(Count(Read("Q/00000002.ERR"), "[ErrorDetail]"), 0);
}

TEST_F(ServiceInteropTest, DroppedLinkIsReconnectedAndReported) {
  std::unique_ptr<FakeSmsc> smsc = Smsc();
  ASSERT_TRUE(smsc);
  int port = smsc->port();
  std::string name = Conn(port);
  // Both retry delays at one second make failed connect attempts come about once a second.
  // AlertEMailRecip makes the alert mails that Alerts reads.
  WriteIni("Modem1=" + name +
           "\r\nInitRetryDelay=1\r\nInitRetryDelayMax=1\r\n"
           "AlertEMailRecip=ops@example.com\r\n");
  StartService(1);
  smsc.reset();  // the SMSC goes away
  std::string failure =
      "SMPP Failure -- Unable to connect to SMPP server at 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(WaitUntil([&] { return Read(StatusFileName(name)) == failure; }, 20000));
  std::string path = Publish("00000001.req", Text("15550001", "after the outage"));
  std::string unavailable =
      "Error initializing SMSC Interface '" + name + "'.  Interface is not available.";
  ASSERT_TRUE(WaitUntil([&] { return Alerts(unavailable) == 1; }, 20000));
  // Two more seconds of failed retries must not produce the unavailable alert a second time.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(Alerts(unavailable), 1);
  // Each failed attempt writes a log line with Sender=System, and at least three are expected.
  EXPECT_GE(OutLinesWhen("," + failure + ",Sender=System", 3).size(), 3u);
  EXPECT_TRUE(fs::Exists(path));

  FakeSmscConfig again;
  // Restarting on the same port makes the configured connection reachable again.
  again.port = port;
  smsc = Smsc(again);
  ASSERT_TRUE(smsc);
  ASSERT_TRUE(Gone({path}));
  // Recovery removes the status file and sends one resolved alert, while the unavailable alert
  // count stays at one.
  EXPECT_FALSE(fs::Exists(home() + StatusFileName(name)));
  std::string resolved =
      "SMSC Interface '" + name + "' successfully initiaized.  Error condition resolved.";
  ASSERT_TRUE(WaitUntil([&] { return Alerts(resolved) == 1; }, 5000));
  EXPECT_EQ(Alerts(unavailable), 1);
}

// ---- Reload and backup ---------------------------------------------------------------

TEST_F(ServiceInteropTest, PasswordChangeRebindsSenderAddressChangeDoesNot) {
  std::unique_ptr<FakeSmsc> smsc = Smsc();
  ASSERT_TRUE(smsc);
  std::string name = Conn(smsc->port());
  // ini rewrites the whole file each time; UserName stays esme while the password and sender vary.
  auto ini = [&](const std::string& password, const std::string& sender) {
    WriteIni("Modem1=" + name + "\r\n[" + name + "]\r\nUserName=esme\r\nPassword=" + password +
             "\r\nSenderAddress=" + sender + "\r\n");
  };
  int sent = 0;
  // send_one publishes the next numbered file, 00000001.req onward, to 1555000 followed by that
  // number, and waits for the file to go.
  auto send_one = [&] {
    char file[16];
    snprintf(file, sizeof file, "%08d.req", ++sent);
    return Gone({Publish(file, Text("1555000" + std::to_string(sent), "m"))});
  };
  auto last_sender = [&] {
    std::vector<JsonValue> submits = smsc->RecordsOf("submit_sm");
    return submits.empty() ? std::string() : submits.back()["fields"]["source_addr"].str();
  };
  ini("one", "1111");
  StartService(1);
  ASSERT_TRUE(send_one());
  ini("one", "2222");
  // An idle connection looks at its settings once a second: messages go out
  // with the old sender until it has, then with the new one.
  ASSERT_TRUE(WaitUntil([&] { return send_one() && last_sender() == "2222"; }, 20000));
  ini("two", "2222");
  // A password change makes the connection bind again, so the SMSC sees a second bind_transmitter.
  ASSERT_TRUE(smsc->WaitFor("bind_transmitter", 2, 10000));
  ASSERT_TRUE(send_one());

  std::vector<JsonValue> binds = smsc->RecordsOf("bind_transmitter");
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0]["fields"]["password"].str(), "one");
  EXPECT_EQ(binds[1]["fields"]["password"].str(), "two");
  std::vector<JsonValue> submits = smsc->RecordsOf("submit_sm");
  ASSERT_EQ(submits.size(), static_cast<size_t>(sent));
  EXPECT_EQ(submits[0]["fields"]["source_addr"].str(), "1111");
  EXPECT_EQ(submits.back()["fields"]["source_addr"].str(), "2222");
  // The sender change came before the second bind.
  EXPECT_LT(submits[sent - 2]["at_ms"].num(), binds[1]["at_ms"].num());
  // submits[sent - 2] is the last message of the wait loop, the first with sender 2222. It left
  // before the second bind, so the sender change needed no reconnection.
  EXPECT_EQ(submits[sent - 2]["fields"]["source_addr"].str(), "2222");
  EXPECT_NE(svc_->Output().find("Connection settings have changed, requiring a reconnection"),
            std::string::npos);
}

TEST_F(ServiceInteropTest, BackupTakesOverWhilePrimaryIsDown) {
  std::unique_ptr<FakeSmsc> a = Smsc(), b = Smsc();
  ASSERT_TRUE(a && b);
  int port_a = a->port();
  std::string ca = Conn(port_a), cb = Conn(b->port());
  // B is named as backup for A's route, and one-second retry delays make the switch quick.
  WriteIni("Modem1=" + ca + "\r\nModem2=" + cb +
           "\r\nInitRetryDelay=1\r\nInitRetryDelayMax=1\r\n[" + cb + "]\r\nBackupForRoute=" + ca +
           "\r\n");
  // Only A binds at start, so StartService waits for a single connection OK.
  StartService(1);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(b->RecordsOf("bind_transmitter").empty());  // standing by

  a.reset();  // the primary's SMSC goes down
  ASSERT_TRUE(b->WaitFor("bind_transmitter", 1, 20000)) << svc_->Output();
  std::string during = Publish("00000001.req", Text("15550001", "via the backup"));
  ASSERT_TRUE(Gone({during}));
  EXPECT_EQ(Destinations(*b), std::vector<std::string>{"15550001"});

  FakeSmscConfig again;
  again.port = port_a;
  a = Smsc(again);
  ASSERT_TRUE(a);
  // Once A's SMSC is back, B unbinds and new messages go through A.
  ASSERT_TRUE(b->WaitFor("unbind", 1, 20000)) << svc_->Output();  // steps back
  std::string after = Publish("00000002.req", Text("15550002", "via the primary"));
  ASSERT_TRUE(Gone({after}));
  EXPECT_EQ(Destinations(*a), std::vector<std::string>{"15550002"});
  // B still holds only the one message sent during the outage.
  EXPECT_EQ(Destinations(*b).size(), 1u);
}

// ---- Crash safety --------------------------------------------------------------------

TEST_F(ServiceInteropTest, KilledMidRunLosesNothingAndRepeatsOnlyWhatWasInFlight) {
  std::unique_ptr<FakeSmsc> smsc = Smsc();
  ASSERT_TRUE(smsc);
  WriteIni("Modem1=" + Conn(smsc->port()) + "\r\n");
  constexpr int kMessages = 2000;
  for (int i = 0; i < kMessages; ++i) {
    char name[32], to[32];
    // File names run in hex from 00000001.req to 000007D0.req, and each destination is 4477
    // followed by i in eight digits. So every message is told apart by destination.
    snprintf(name, sizeof name, "%08X.req", i + 1);
    snprintf(to, sizeof to, "4477%08d", i);
    Publish(name, Text(to, "crash test"));
  }
  StartService(1);
  // kMessages / 3 is 666; the service is killed once the SMSC has recorded at least that many.
  ASSERT_TRUE(smsc->WaitFor("submit_sm", kMessages / 3, 60000));
  // SIGKILL ends the service without the orderly stop that SIGTERM gives in StopService.
  svc_->Signal(SIGKILL);
  svc_->WaitExit(10000);
  size_t at_kill = smsc->RecordsOf("submit_sm").size();

  // The second start must deliver the rest from the queue as the kill left it.
  StartService(1);
  std::vector<std::string> left;
  ASSERT_TRUE(WaitUntil(
      [&] {
        left.clear();
        (void)fs::ListDir(Queue(), "*.req", fs::EntryKind::kFile, &left);
        return left.empty();
      },
      120000))
      << left.size() << " files left";
  std::vector<std::string> sent = Destinations(*smsc);
  std::set<std::string> unique(sent.begin(), sent.end());
  // A duplicate is a submit whose destination was already sent, as happens when a message is
  // resent after the restart.
  size_t duplicates = sent.size() - unique.size();
  printf("killed after %zu submits; %zu submits in all, %zu distinct, %zu duplicate(s)\n", at_kill,
         sent.size(), unique.size(), duplicates);
  // Every one of the 2000 destinations must reach the SMSC at least once.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kMessages));
  EXPECT_LE(duplicates, 1u);  // one connection thread: at most one submit in flight
}

// A connection whose SMSC cannot be reached says so where an operator looks:
// the status file (the status page shows the connection down), the outbound
// log and, from the third failure in a row, the "not available" event; its
// messages stay queued. (Every configured kind has a session now, so a CIMD
// connection to a closed port stands for any link that is down.)
TEST_F(ServiceInteropTest, UnreachableConnectionIsReportedUnavailable) {
  std::string name = "CIMD - 127.0.0.1:9";
  WriteIni("Modem1=" + name + "\r\nAlertEMailRecip=ops@example.com\r\nInitRetryDelay=1\r\n");
  std::string path =
      Publish("00000001.req", Text("15550001", "for CIMD", "SMSCRoute=" + name + "\r\n"));
  // No SMPP connection is configured, so StartService(0) returns as soon as the process has
  // started.
  StartService(0);
  std::string text = "CIMD Failure -- Unable to connect to CIMD server at 127.0.0.1:9";
  ASSERT_TRUE(WaitUntil([&] { return Read(StatusFileName(name)) == text; }, 20000))
      << svc_->Output();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Alerts("Error initializing SMSC Interface '" + name +
                      "'.  Interface is not available.") == 1;
      },
      30000));
  // At least three outbound log lines carry the same failure text as the status file.
  EXPECT_GE(OutLines(text).size(), 3u);
  // The message stays queued while its only route is down.
  EXPECT_TRUE(fs::Exists(path));
}

}  // namespace
}  // namespace kel::testing
