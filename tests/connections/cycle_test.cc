// The send cycle of an SMPP connection, in process, against a scripted
// driver: real queue files, logs, counters and status files under the test
// data root; only the SMSC is fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/files.h"
#include "service/connections/config_view.h"
#include "service/connections/hooks.h"
#include "service/connections/smpp_session.h"
#include "service/connections/status_file.h"
#include "service/core/bindings.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/queue/message_file.h"
#include "service/queue/queue_claim.h"
#include "service/queue/queue_files.h"
#include "service/queue/retry.h"
#include "tests/connections/fake_driver.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace kel::connections {
namespace {

using testing::FakeDriver;

// Records failure receipts; recipients beginning "local:" are local users.
class RecordingHandOff : public MessageHandOff {
 public:
  // rfind with position 0 only matches at the start, so this is a prefix test. "local:ann" gives
  // "ann" after the six-character prefix.
  std::optional<std::string> LocalUserFor(const queue::SmsMessage& m) override {
    if (m.phone_number.rfind("local:", 0) == 0) return m.phone_number.substr(6);
    return std::nullopt;
  }
  // Reporting success lets the session treat the message as handled with no submit, as
  // LocalUserTakesItsMessage expects.
  bool DeliverLocally(const queue::SmsMessage&, std::string_view user, std::string_view) override {
    delivered.push_back(std::string(user));
    return true;
  }
  // Keeps the id, code and reason so tests can inspect the receipts after Run has returned.
  void WriteFailureReceipt(const FailureReceipt& r) override {
    receipts.push_back({std::string(r.message_id), r.error_code, std::string(r.reason)});
  }
  struct Receipt {
    std::string id;
    int32_t code;
    std::string reason;
  };
  std::vector<Receipt> receipts;
  std::vector<std::string> delivered;
};

// The main INI is shared by every test. SetUp deletes these RELAYCFG keys so a value set by an
// earlier test cannot change a later one.
const char* const kResetKeys[] = {
    "RetryMaxAttempts", "RetryDelay",         "SMPPThrottleErrorDelay",     "SMPPRejectErrorCodes",
    "AlertEMailRecip",  "UserQueueThreshold", "DisableLongMessageSMSCCheck"};

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static counter gives each test its own port in the connection name, starting at 30000.
    // Its INI section, status and log lines therefore never mix with those of earlier tests in the
    // same daily log.
    static std::atomic<int> next{30000};
    name_ = "SMPP - 127.0.0.1:" + std::to_string(next++);
    qdir_ = tmp_.path() + "Q/";
    for (const char* key : kResetKeys) userstore::IniDeleteKey(Ini(), "RELAYCFG", key);
    Main("QDir", qdir_);
    Main("Modem1", name_);
    // Zero delays let a retried message be sent again within the same Run instead of waiting.
    Main("InitRetryDelay", "0");
    Main("RetryDelay", "0");
    core::InitialiseCounters();
    // The hand-off is global; TearDown clears it so the fixture's member is not pointed to after
    // the fixture is gone.
    SetMessageHandOff(&hand_off_);
    driver_.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  }
  // Removes this connection's section and status; the queue goes with the temporary directory.
  void TearDown() override {
    SetMessageHandOff(nullptr);
    userstore::IniDeleteSection(Ini(), name_);
    ClearConnectionStatus(name_);
  }

  static userstore::IniFile Ini() { return userstore::IniFile::kMain; }
  static void Main(const std::string& key, const std::string& value) {
    // ASSERT_TRUE in a void helper returns only from the helper, so a failed write is reported but
    // the test body carries on.
    ASSERT_TRUE(userstore::IniSet(Ini(), "RELAYCFG", key, value));
  }
  void Key(const std::string& key, const std::string& value) {
    ASSERT_TRUE(userstore::IniSet(Ini(), name_, key, value));
  }

  // A message file in the queue (or a sub-queue); returns its path.
  std::string Queue(const std::string& body, const std::string& sub = "",
                    const std::string& name = "") {
    // A sub-queue is a subdirectory, for example "u1" gives qdir_ + "u1/".
    std::string dir = qdir_ + (sub.empty() ? "" : sub + "/");
    EXPECT_TRUE(fs::MakeDirs(dir).ok());
    // An explicit name is used where the file name carries meaning, as for the WDP segment files.
    // Otherwise CreateMessageFile chooses a new name.
    if (!name.empty()) {
      EXPECT_TRUE(fs::ReplaceFile(dir + name, body).ok());
      return dir + name;
    }
    return queue::CreateMessageFile(dir, "req", body);
  }
  static std::string Text(const std::string& to, const std::string& text,
                          const std::string& extra = "") {
    // `extra` follows the Data line, so it can add keys or start another section such as
    // [ErrorDetail].
    return "[SMS]\r\nPhoneNumber=" + to + "\r\nData=" + text + "\r\n" + extra;
  }

  // Runs the session until `done` holds (checked at each pass end).
  void Run(std::function<bool()> done) {
    // A fresh view and state per Run mean settings written by Key beforehand are picked up by
    // ReadRunTimeSettings.
    IniConfigView config;
    ConnectionState state(config, 1);
    state.name = name_;
    state.kind = core::ConnectionKind::kSmpp;
    state.ReadRunTimeSettings();
    // The fake driver holds the state, which is how it records the connection status at each
    // connect.
    driver_.state = &state;
    driver_.done = std::move(done);
    SmppSession session(state, driver_);
    RunSessionLoop(state, session);
    // The skip count is taken before the state is destroyed at the end of Run.
    last_skip_count_ = state.skip.count();
  }
  // Counts only files ending in .req, in the queue and every sub-queue. Error copies and other
  // files do not keep a test running.
  size_t QueuedFiles() {
    size_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(qdir_))
      if (e.is_regular_file() && EndsWithNoCase(e.path().string(), ".req")) ++n;
    return n;
  }
  std::function<bool()> QueueEmpty() {
    return [this] { return QueuedFiles() == 0; };
  }
  std::function<bool()> Submits(size_t n) {
    return [this, n] { return driver_.submits.size() >= n; };
  }
  // Every daily outbound log in date order (a run may cross midnight).
  static std::string OutLog() {
    std::vector<std::string> names;
    (void)fs::ListDir(core::LogDir(), "SMSOUT-*.LOG", fs::EntryKind::kFile, &names);
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += Read(core::LogDir() + name);
    return text;
  }
  static std::string Read(const std::string& path) {
    std::string text;
    (void)fs::ReadFile(path, &text);
    return text;
  }
  // Lines of the outbound log that mention this connection.
  std::vector<std::string> LogLines(const std::string& needle) {
    // Filtering on this connection's name skips lines from other tests in the same daily log.
    std::vector<std::string> out;
    std::istringstream in(OutLog());
    std::string line;
    while (std::getline(in, line))
      if (line.find(name_) != std::string::npos && line.find(needle) != std::string::npos)
        out.push_back(line);
    return out;
  }

  ::kel::testing::TempDir tmp_;
  std::string name_;
  std::string qdir_;
  FakeDriver driver_;
  RecordingHandOff hand_off_;
  size_t last_skip_count_ = 0;
};

TEST_F(CycleTest, SendsMessagesWithTheirFieldsAndCountsThem) {
  // With override off, a message's Sender is kept only if it is one of the connection's addresses
  // (4001); otherwise the first, 4000, is used.
  Key("SenderAddress", "4000,4001");
  Key("SenderAddressOverride", "No");
  std::string text = Queue(Text("+44 7700-900123", "Hello", "Sender=4001\r\nSubmitUser=ann\r\n"));
  std::string binary = Queue(
      "[SMS]\r\nPhoneNumber=+447700900124\r\nSender=999\r\nBinary=1\r\nUDH=0605040B8423F0\r\n"
      "Data=0102\r\nPID=7F\r\nDCS=F5\r\nReceiptRequested=Yes\r\nServiceType=WAP\r\n");
  Run(QueueEmpty());

  ASSERT_EQ(driver_.submits.size(), 2u);
  // The queue is listed in directory order.
  bool text_first = driver_.submits[0].recipient == "+447700900123";
  const testing::SubmitRecord& a = driver_.submits[text_first ? 0 : 1];
  EXPECT_EQ(a.recipient, "+447700900123");
  EXPECT_EQ(a.sender, "4001");  // one of the connection's own
  EXPECT_EQ(a.data, "Hello");
  EXPECT_FALSE(a.binary);
  // The message's SubmitUser reaches the driver as LocalUser.
  EXPECT_EQ(a.extra, "LocalUser=ann");
  // The local id is the queue file name without ".req".
  EXPECT_EQ(a.local_id + ".req", std::string(fs::BaseName(text)));
  const testing::SubmitRecord& b = driver_.submits[text_first ? 1 : 0];
  EXPECT_EQ(b.sender, "4000");  // not allowed to choose its own
  EXPECT_TRUE(b.binary);
  EXPECT_EQ(b.udh, "0605040B8423F0");
  EXPECT_EQ(b.data, "0102");
  EXPECT_EQ(b.pid, 0x7F);
  EXPECT_EQ(b.dcs, 0xF5);
  EXPECT_EQ(b.flags & queue::kFlagReceiptRequested, queue::kFlagReceiptRequested);
  EXPECT_EQ(b.extra, "ServiceType=WAP");

  EXPECT_FALSE(fs::Exists(text));
  EXPECT_FALSE(fs::Exists(binary));
  std::vector<std::string> ok = LogLines("OK -- " + name_);
  ASSERT_EQ(ok.size(), 2u);
  // The fake numbers its answers ID1, ID2 in submit order, and the log lines appear in the same
  // order.
  EXPECT_NE(ok[0].find("SMSCMsgId=ID1"), std::string::npos);
  EXPECT_NE(ok[1].find("SMSCMsgId=ID2"), std::string::npos);
  std::string text_line = ok[text_first ? 0 : 1];
  EXPECT_NE(text_line.find("," + std::string(fs::BaseName(text)) + ",,+44 7700-900123,OK -- "),
            std::string::npos)
      << text_line;
  EXPECT_NE(text_line.find("SubmitUser=ann;Sender=4001;"), std::string::npos) << text_line;
  core::FlushCounters();
  // The connection counter is exact because its name is unique. SMSSENT is shared with other
  // tests, hence only at least 2.
  EXPECT_EQ(core::ReadConnectionCounter(name_).today, 2u);
  EXPECT_GE(core::ReadCounter("SMSSENT").today, 2u);
  EXPECT_EQ(driver_.connects, 1);
  EXPECT_EQ(driver_.binds.at(0).type, kBindTransmitter);
}

TEST_F(CycleTest, RetryRecordThenSentOnTheSameSession) {
  // The first submit is answered 0x45, and later submits succeed.
  driver_.submit_results = {0x45};
  std::string path = Queue(Text("+1555", "again"));
  bool retried_file_seen = false;
  // The check runs at each pass end, so it sees the file after the failed first submit, when it
  // carries the retry record, and before it is sent again.
  Run([&] {
    if (driver_.submits.size() == 1) {
      std::string content = Read(path);
      retried_file_seen =
          content.find("[ErrorDetail]\r\nRetryCount=1\r\n") != std::string::npos &&
          content.find("LastErrorInfo=Fake error 0x45 -- " + name_) != std::string::npos;
    }
    return driver_.submits.size() >= 2 && !fs::Exists(path);
  });
  EXPECT_TRUE(retried_file_seen);
  ASSERT_EQ(driver_.submits.size(), 2u);
  EXPECT_EQ(driver_.connects, 1);  // the enquire_link after the failure was answered
  EXPECT_GE(driver_.enquires, 1);
  EXPECT_EQ(LogLines("Retry Pending - Fake error 0x45 -- " + name_).size(), 1u);
  EXPECT_EQ(LogLines("OK -- " + name_).size(), 1u);
}

TEST_F(CycleTest, BadDestinationFailsAtOnceWithErrorCopyAndReceipt) {
  // 0x0B must fail on this attempt even though the file already has retry history. The error copy
  // must drop that [ErrorDetail] section.
  driver_.submit_results = {0x0B};
  std::string body = Text("+1555", "x", "ReceiptRequested=Yes\r\n");
  std::string path =
      Queue(body + "[ErrorDetail]\r\nRetryCount=1\r\nLastRetryTime=20000101000000\r\n");
  Run(QueueEmpty());
  EXPECT_FALSE(fs::Exists(path));
  std::string copy = Read(queue::ErrorCopyPath(path));
  EXPECT_EQ(copy, body);  // the old failure record is cut off
  // The log writes the code in hex without leading zeros, so 0x0B appears as 0xB.
  EXPECT_EQ(LogLines("Fake error 0xB -- " + name_).size(), 1u);
  ASSERT_EQ(hand_off_.receipts.size(), 1u);
  EXPECT_EQ(hand_off_.receipts[0].code, 0x0B);
  EXPECT_EQ(hand_off_.receipts[0].reason, "Fake error 0xB");
  core::FlushCounters();
  EXPECT_GE(core::ReadCounter("SMSFAILED").today, 1u);
  EXPECT_EQ(driver_.connects, 1);  // a permanent failure does not doubt the link
}

TEST_F(CycleTest, UnusableFilesAreSetAsideAndOverlongRecipientsFailForGood) {
  // A UTF-8 byte-order mark before the body is accepted and not sent as text.
  std::string bom = Queue("\xEF\xBB\xBF" + Text("+1555", "with a byte-order mark"));
  const std::string unusable[] = {"", "garbage\r\n", "[SMS]\r\nData=no recipient\r\n",
                                  Text(std::string(150, '1'), "too long to keep")};
  std::vector<std::string> paths;
  for (const std::string& body : unusable) paths.push_back(Queue(body));
  // A 21-digit recipient parses, but SMPP takes at most 20 characters, so it fails for good with
  // that reason in the log.
  std::string over_smpp = Queue(Text("+" + std::string(21, '2'), "21 digits"));
  Run(QueueEmpty());
  ASSERT_EQ(driver_.submits.size(), 1u);  // only the file with the mark
  EXPECT_EQ(driver_.submits[0].data, "with a byte-order mark");
  EXPECT_FALSE(fs::Exists(bom));
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_FALSE(fs::Exists(paths[i]));
    EXPECT_EQ(Read(queue::ErrorCopyPath(paths[i])), unusable[i]) << i;  // kept byte for byte
  }
  EXPECT_TRUE(fs::Exists(core::PrivateMarker("QUEUEFILE.ERR")));
  // Never cut to fit, never sent over-long: a permanent failure that says why.
  EXPECT_FALSE(fs::Exists(over_smpp));
  EXPECT_TRUE(fs::Exists(queue::ErrorCopyPath(over_smpp)));
  EXPECT_EQ(LogLines("Recipient longer than 20 characters").size(), 1u) << OutLog();
}

TEST_F(CycleTest, ThrottledPausesAndRetriesWithoutCountingAttempts) {
  // RetryMaxAttempts 1 against RetryCount 5 would fail at once for an ordinary error. A throttled
  // answer must instead wait the 1 s delay and be retried, with no error copy.
  Main("SMPPThrottleErrorDelay", "1");
  Main("RetryMaxAttempts", "1");
  driver_.submit_results = {0x58};
  std::string first = Queue(Text("+1001", "one", "[ErrorDetail]\r\nRetryCount=5\r\n"));
  Run(QueueEmpty());
  EXPECT_FALSE(fs::Exists(first));
  EXPECT_FALSE(fs::Exists(queue::ErrorCopyPath(first)));
  ASSERT_EQ(driver_.submits.size(), 2u);
  // The gap between the two submits must be at least the one-second delay, which is 1000 ms.
  EXPECT_GE(driver_.submits[1].at_ms - driver_.submits[0].at_ms, 1000);
  EXPECT_EQ(LogLines("Retry Pending - Fake error 0x58").size(), 1u);
}

TEST_F(CycleTest, AttemptsUsedUpFailForGood) {
  // RetryCount 2 has already reached the maximum of 2, so this one failure makes it permanent
  // after a single submit.
  Main("RetryMaxAttempts", "2");
  driver_.submit_results = {0x45};
  std::string path = Queue(Text("+1001", "one", "[ErrorDetail]\r\nRetryCount=2\r\n"));
  Run(QueueEmpty());
  EXPECT_TRUE(fs::Exists(queue::ErrorCopyPath(path)));
  EXPECT_EQ(driver_.submits.size(), 1u);
}

TEST_F(CycleTest, RejectListMakesACodePermanent) {
  // 0x45 is otherwise retried (see RetryRecordThenSentOnTheSameSession). The list entry is written
  // with a prefix and leading zeros.
  Main("SMPPRejectErrorCodes", "0x0045");
  driver_.submit_results = {0x45};
  std::string path = Queue(Text("+1001", "one"));
  Run(QueueEmpty());
  EXPECT_TRUE(fs::Exists(queue::ErrorCopyPath(path)));
}

TEST_F(CycleTest, NoConnectionForTheRouteFailsAtOnce) {
  // With RoutePrefOnly set and no route for the message, it fails at once without a submit. A
  // receipt with code 11 is written because a non-delivery receipt was requested.
  Key("RoutePrefOnly", "Yes");
  std::string path = Queue(Text("+1001", "one", "NonDelReceiptRequested=Yes\r\n"));
  Run(QueueEmpty());
  EXPECT_TRUE(driver_.submits.empty());
  EXPECT_TRUE(fs::Exists(queue::ErrorCopyPath(path)));
  EXPECT_EQ(LogLines("Error:  No SMSC defined to route message -- " + name_).size(), 1u);
  ASSERT_EQ(hand_off_.receipts.size(), 1u);
  EXPECT_EQ(hand_off_.receipts[0].code, 11);
}

TEST_F(CycleTest, OtherConnectionsRouteIsSkippedAndRemembered) {
  std::string path = Queue(Text("+1001", "one", "SMSCRoute=SMPP - elsewhere:1\r\n"));
  std::string mine = Queue(Text("+1002", "two", "SMSCRoute=" + name_ + "\r\n"));
  // The other connection's message never leaves the queue, so the run ends after five yields
  // instead of on an empty queue.
  Run([&] { return driver_.yields >= 5; });
  EXPECT_TRUE(fs::Exists(path));
  ASSERT_EQ(driver_.submits.size(), 1u);
  EXPECT_EQ(driver_.submits[0].recipient, "+1002");
  // The skipped file is remembered once, not counted again on each pass.
  EXPECT_EQ(last_skip_count_, 1u);
}

TEST_F(CycleTest, LocalUserTakesItsMessage) {
  std::string path = Queue(Text("local:ann", "hi"));
  Run(QueueEmpty());
  EXPECT_TRUE(driver_.submits.empty());
  ASSERT_EQ(hand_off_.delivered.size(), 1u);
  EXPECT_EQ(hand_off_.delivered[0], "ann");
}

TEST_F(CycleTest, FailedConnectsWriteStatusAndOneEventEachWay) {
  Main("AlertEMailRecip", "ops@example.com");
  // Four failed connects, then the fifth succeeds, so exactly five connects happen.
  driver_.connect_results = {-1, -1, -1, -1};
  std::string path = Queue(Text("+1001", "one"));
  Run(QueueEmpty());
  ASSERT_EQ(driver_.connects, 5);
  std::string failure = "SMPP Failure -- Unable to connect to SMPP server at 127.0.0.1:" +
                        name_.substr(name_.rfind(':') + 1);
  // Status is empty at the first connect. Before each reconnect it holds the failure text, and
  // after success it is cleared.
  EXPECT_EQ(driver_.status_at_connect[0], "");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(driver_.status_at_connect[i], failure);
  EXPECT_EQ(ReadConnectionStatus(name_), "");  // up again
  EXPECT_EQ(driver_.submits.size(), 1u);

  int unavailable = 0, resolved = 0;
  for (auto& e : std::filesystem::directory_iterator(core::ProgramDataDir() + "MMSCOUT")) {
    std::string mail = Read(e.path().string());
    if (mail.find("Error initializing SMSC Interface '" + name_ +
                  "'.  Interface is not available.") != std::string::npos)
      ++unavailable;
    if (mail.find("SMSC Interface '" + name_ +
                  "' successfully initiaized.  Error condition resolved.") != std::string::npos)
      ++resolved;
  }
  // Four failures still give one unavailable mail, and recovery gives one resolved mail.
  EXPECT_EQ(unavailable, 1);
  EXPECT_EQ(resolved, 1);
  std::string log = OutLog();
  EXPECT_NE(log.find("," + failure + ",Sender=System"), std::string::npos);
}

TEST_F(CycleTest, UseSslWithoutTheTlsLibraryNeverBindsInClear) {
  // UseSSL is set but no TLS library is loaded, so the connection must never bind and send the
  // password in clear.
  ASSERT_FALSE(core::Libraries().tls_available);  // no bridge in this process
  Key("UseSSL", "Yes");
  Key("Password", "secret");
  driver_.connect_results = {0, 0};
  Run([&] { return driver_.connects >= 2; });
  EXPECT_TRUE(driver_.binds.empty());
  EXPECT_EQ(driver_.status_at_connect.at(1),
            "SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at "
            "127.0.0.1:" +
                name_.substr(name_.rfind(':') + 1));
}

TEST_F(CycleTest, LinkLossReconnectsAndRetries) {
  // -2 makes the fake drop the link on the first submit. The session reconnects and sends the same
  // file again.
  driver_.submit_results = {-2};
  std::string path = Queue(Text("+1001", "one"));
  Run(QueueEmpty());
  EXPECT_EQ(driver_.connects, 2);
  EXPECT_EQ(driver_.submits.size(), 2u);
  EXPECT_EQ(driver_.unbinds, 1);  // only the session that ended cleanly
}

TEST_F(CycleTest, ReloadCheckSplitsReconnectFromTakeOver) {
  IniConfigView config;
  ConnectionState state(config, 1);
  state.name = name_;
  state.kind = core::ConnectionKind::kSmpp;
  Key("SenderAddress", "111");
  Key("Password", "one");
  SmppSession session(state, driver_);
  // A change to the sender address is applied in place with no restart; only the password change
  // sets restart.
  session.ReloadCheck();
  EXPECT_FALSE(state.restart);
  Key("SenderAddress", "222");
  session.ReloadCheck();
  EXPECT_FALSE(state.restart);
  EXPECT_EQ(session.settings().sender_address.first, "222");
  Key("Password", "two");
  session.ReloadCheck();
  EXPECT_TRUE(state.restart);
}

TEST_F(CycleTest, SendLimitSpacesSubmits) {
  // The test expects a limit of 5 to space submits by 1000 / 5 = 200 ms, and 195 leaves a few ms
  // of timing slack.
  Key("SMSCSendLimit", "5");
  for (int i = 0; i < 3; ++i) Queue(Text("+100" + std::to_string(i), "x"));
  Run(QueueEmpty());
  ASSERT_EQ(driver_.submits.size(), 3u);
  for (int i = 1; i < 3; ++i)
    EXPECT_GE(driver_.submits[i].at_ms - driver_.submits[i - 1].at_ms, 195);
}

TEST_F(CycleTest, ConnectionDefaultsApplyToMessages) {
  // The connection's 2d validity applies only where the message sets none; the message's own 1h
  // wins. DisableDeliveryReceipt clears the requested bits in mask 0x42.
  Key("Validity", "2d");
  Key("DisableDeliveryReceipt", "Yes");
  Queue(Text("+1001", "x", "ReceiptRequested=Yes\r\nNonDelReceiptRequested=Yes\r\n"));
  Queue(Text("+1002", "y", "Validity=1h\r\n"));
  Run(QueueEmpty());
  ASSERT_EQ(driver_.submits.size(), 2u);
  std::set<std::string> extras = {driver_.submits[0].extra, driver_.submits[1].extra};
  EXPECT_TRUE(extras.count("Validity=2d"));
  EXPECT_TRUE(extras.count("Validity=1h"));
  for (const auto& s : driver_.submits) EXPECT_EQ(s.flags & 0x42u, 0u);
}

TEST_F(CycleTest, BusyAccountDoesNotStarveTheOthers) {
  // With a threshold of 2, at most two of u1's messages go before u2 gets a turn. +2000 is
  // therefore expected at index 0 if u2 goes first, or about 2 if not; 3 leaves one place of
  // slack.
  Main("UserQueueThreshold", "2");
  for (int i = 0; i < 5; ++i) Queue(Text("+1" + std::to_string(i), "x"), "u1");
  Queue(Text("+2000", "y"), "u2");
  Run(QueueEmpty());
  ASSERT_EQ(driver_.submits.size(), 6u);
  // u2's message goes out before the last two of u1, whichever comes first.
  size_t at = 0;
  while (at < 6 && driver_.submits[at].recipient != "+2000") ++at;
  EXPECT_LE(at, 3u);
}

TEST_F(CycleTest, WdpAdaptationSendsTheSegmentsAsOne) {
  // Three segment files, named by recipient, reference, count and index, go out as one submit with
  // the data joined in index order. The per-segment tail is removed from the UDH, and each file
  // still gets its own OK line.
  Key("WDPAdaptation", "Yes");
  for (int n = 1; n <= 3; ++n)
    Queue(
        "[SMS]\r\nPhoneNumber=+1001\r\nBinary=1\r\nDCS=4\r\nUDH=0B0504239F0000"
        "0003AA030" +
            std::to_string(n) + "\r\nData=0" + std::to_string(n) + "\r\n",
        "", "SAR-+1001-aa-3-" + std::to_string(n) + ".req");
  Run(QueueEmpty());
  ASSERT_EQ(driver_.submits.size(), 1u);
  EXPECT_EQ(driver_.submits[0].data, "010203");
  EXPECT_EQ(driver_.submits[0].udh, "060504239F0000");
  EXPECT_EQ(LogLines("OK -- " + name_).size(), 3u);
}

// ---- Windowed cycle --------------------------------------------------------------

TEST_F(CycleTest, WindowedFilesAreFinishedByTheirOwnAnswers) {
  // Up to three submits may be in flight. The second fails when it is sent, with 0x01, and an
  // answer of 0x45 fails another. Each is retried once, so the six files take 8 submits.
  Key("WindowSize", "3");
  driver_.async = true;
  driver_.async_results = {0, 0x01, 0, 0, 0, 0};  // the second cannot be sent at all
  driver_.submit_results = {0, 0x45};             // answers, newest first
  std::vector<std::string> files;
  for (int i = 0; i < 6; ++i) files.push_back(Queue(Text("+4477009001" + std::to_string(i), "w")));
  Run(QueueEmpty());

  EXPECT_EQ(driver_.most_in_flight, 3u);
  for (const std::string& f : files) EXPECT_FALSE(fs::Exists(f)) << f;
  // Both failures were retried once and then went through.
  ASSERT_EQ(driver_.submits.size(), 8u);
  EXPECT_EQ(LogLines("Retry Pending - Fake error 0x1 -- ").size(), 1u);
  EXPECT_EQ(LogLines("Retry Pending - Fake error 0x45 -- ").size(), 1u);
  std::vector<std::string> ok = LogLines("OK -- " + name_);
  ASSERT_EQ(ok.size(), 6u);
  // Each file is logged with the id of its own answer.
  ASSERT_EQ(driver_.answered_ids.size(), 6u);
  for (const std::string& line : ok) {
    // The local id sits between the first comma and ".req,"; answered_ids maps it to the SMSC id
    // the fake gave that file's answer.
    std::string local_id = line.substr(line.find(',') + 1, line.find(".req,") - line.find(',') - 1);
    EXPECT_NE(line.find("SMSCMsgId=" + driver_.answered_ids[local_id] + ";"), std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace kel::connections
