// The inbound threads' work on real files: 2-way commands run as real
// programs (shell scripts), against python's http.server and as e-mail
// files; local delivery and routing; long messages recombined; MMS
// notifications handed to the MMS side.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/connection_names.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/inbound/command_threads.h"
#include "service/inbound/failure_receipt.h"
#include "service/inbound/inbound.h"
#include "service/inbound/inbound_routing.h"
#include "service/inbound/recombine.h"
#include "service/mms/wap_push.h"
#include "service/queue/queue.h"
#include "tests/inbound/inbound_fixture.h"
#include "tests/outbound/url_peer.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::inbound::testing {
namespace {

constexpr const char* kMain = "RELAYCFG";
constexpr const char* kSender = "447700900001";

class ProcessingTest : public InboundTest {
 protected:
  static void SetUpTestSuite() {
    scripts_ = new kel::testing::TempDir;
    Script("echo.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo");
    Script("hang.sh", "echo started; sleep 60; echo never");
    Script("blank.sh", "echo; echo '   '");
  }
  static void TearDownTestSuite() { delete scripts_; }

  void SetUp() override {
    InboundTest::SetUp();
    std::filesystem::remove_all(core::ProgramDataDir() + "MMSCOUT");
    std::filesystem::remove_all(core::PrivateDataDir() + "MMSINQ");
    std::filesystem::remove_all(core::MmsInboundDir());
    for (int n = 1; n <= 6; ++n)
      SetKey(kMain, ("ReceiveSMSCommand" + std::to_string(n)).c_str(), "");
    for (const char* key : {"ReceiveMMS", "2WayReplySameServer", "2WayReplyCopySMPPOptions"})
      SetKey(kMain, key, "");
    userstore::IniDeleteSection(userstore::IniFile::kMain, kRoutingSection);
    ForgetRoutingTable();
  }

  static void Script(const std::string& name, const std::string& body) {
    std::string path = scripts_->path() + name;
    ASSERT_TRUE(fs::ReplaceFile(path, "#!/bin/sh\n" + body + "\n").ok());
    chmod(path.c_str(), 0755);
  }
  static std::string ScriptPath(const std::string& name) { return scripts_->path() + name; }

  static void Commands(const std::vector<std::string>& entries) {
    for (size_t i = 0; i < entries.size(); ++i)
      SetKey(kMain, ("ReceiveSMSCommand" + std::to_string(i + 1)).c_str(), entries[i].c_str());
  }

  // An inbound file from kSender to 1234 with `text` (escaped as written).
  static std::string Inbound(const std::string& text, const std::string& extra = "") {
    std::string content =
        "[SMS-IN]\r\nModemName=SMPP - smsc.test:2775\r\nSender=" + std::string(kSender) +
        "\r\nPhoneNumber=1234\r\nData=" + text + "\r\n" + extra;
    std::string path = queue::CreateMessageFile(core::InboundDir(), "in", content);
    EXPECT_FALSE(path.empty());
    return path;
  }

  // Where the kept copy of inbound file `path` goes, with extension `ext`.
  static std::string Kept(const std::string& path, const std::string& ext) {
    std::string name(fs::BaseName(path));
    return queue::KeptInboundDir() + name.substr(0, name.rfind('.')) + ext;
  }
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The replies written so far, parsed.
  static std::vector<queue::SmsMessage> Replies() {
    std::vector<queue::SmsMessage> out;
    for (const std::string& p : Files(core::QueueDir(), "req"))
      out.push_back(queue::ParseMessage(Read(p)));
    return out;
  }

  static kel::testing::TempDir* scripts_;
  InboundScanner scanner_;
};
kel::testing::TempDir* ProcessingTest::scripts_ = nullptr;

TEST_F(ProcessingTest, AProgramGetsHostileTextAsOneArgumentAndItsOutputIsTheReply) {
  Commands({"OTHER\t" + ScriptPath("echo.sh") + " other\tYes",
            "ECHO\t" + ScriptPath("echo.sh") + " @@SENDER@@ @@SMS@@\tYes"});
  SetKey(kMain, "2WayReplySameServer", "Yes");
  SetKey(kMain, "2WayReplyCopySMPPOptions", "b");
  // Harmless canaries: if the text ever reached a shell, it would only
  // create files in the test's own folder.
  kel::testing::TempDir dir;
  std::string canary = dir / "canary";
  std::string hostile = "; touch " + canary + " $(touch " + canary + ") \"a b\"";
  std::string path = Inbound("echo " + hostile, "SMPPOptions=SMPPOption_a=1; SMPPOption_b=2\r\n");
  EXPECT_EQ(scanner_.ProcessFile(path), InboundOutcome::kProcessed);
  EXPECT_FALSE(fs::Exists(canary));
  EXPECT_FALSE(fs::Exists(path));
  std::vector<queue::SmsMessage> replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  const queue::SmsMessage& r = replies[0];
  EXPECT_EQ(r.data, "[447700900001][" + hostile + "]\n");
  EXPECT_EQ(r.phone_number, kSender);
  EXPECT_EQ(r.sender, "1234");
  EXPECT_EQ(r.submit_user, "localsystem-2way");
  EXPECT_EQ(r.submitted_by, "Auto-response to 447700900001");
  EXPECT_EQ(r.smsc_route, "SMPP - smsc.test:2775");  // back the way it came
  EXPECT_EQ(r.smpp_options, "SMPPOption_b=2");
}

TEST_F(ProcessingTest, AHangingProgramIsCutOffWithoutHoldingOtherMessages) {
  Commands({"HANG\t" + ScriptPath("hang.sh") + "\tYes",
            "ECHO\t" + ScriptPath("echo.sh") + " @@SMS@@\tYes"});
  std::string hanging = Inbound("hang");
  std::string quick = Inbound("echo quick");
  InboundScanner other;
  scanner_.set_program_limit_ms(3000);
  std::atomic<bool> hang_done{false};
  InboundOutcome hang_outcome = InboundOutcome::kSkipped;
  std::thread slow([&] {
    hang_outcome = scanner_.ProcessFile(hanging);
    hang_done = true;
  });
  EXPECT_EQ(other.ProcessFile(quick), InboundOutcome::kProcessed);
  EXPECT_FALSE(hang_done.load());  // the quick message did not wait for it
  slow.join();
  EXPECT_EQ(hang_outcome, InboundOutcome::kProcessed);
  std::vector<queue::SmsMessage> replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  std::set<std::string> texts{replies[0].data, replies[1].data};
  // The output so far is the reply; the rest never came.
  EXPECT_EQ(texts, (std::set<std::string>{"[quick]\n", "started\n"}));
}

// On command threads at most "2WayMaxRunningCommands" commands run; a
// command's file past that waits for a later scan, unclaimed.
TEST_F(ProcessingTest, CommandThreadsRunAtMostTheirCapAtOnce) {
  Commands({"HANG\t" + ScriptPath("hang.sh") + "\tYes"});
  SetKey(kMain, "2WayMaxRunningCommands", "1");
  scanner_.set_command_threads(true);
  scanner_.set_program_limit_ms(2000);
  std::string first = Inbound("hang");
  std::string second = Inbound("hang");
  EXPECT_EQ(scanner_.ProcessFile(first), InboundOutcome::kStarted);
  EXPECT_EQ(RunningCommandThreads(), 1u);
  EXPECT_EQ(scanner_.ProcessFile(first), InboundOutcome::kSkipped);  // still claimed
  EXPECT_EQ(scanner_.ProcessFile(second), InboundOutcome::kLeft);
  EXPECT_TRUE(kel::testing::WaitUntil([&] { return !fs::Exists(first); }, 20000));
  EXPECT_TRUE(kel::testing::WaitUntil([&] { return RunningCommandThreads() == 0; }, 20000));
  EXPECT_EQ(scanner_.ProcessFile(second), InboundOutcome::kStarted);
  EXPECT_TRUE(kel::testing::WaitUntil([&] { return !fs::Exists(second); }, 20000));
  EXPECT_TRUE(kel::testing::WaitUntil([&] { return RunningCommandThreads() == 0; }, 20000));
  EXPECT_EQ(Replies().size(), 2u);  // each ended at its limit with its output so far
  SetKey(kMain, "2WayMaxRunningCommands", "");
}

TEST_F(ProcessingTest, BlankOutputNoCommandAndUnstartableProgram) {
  Commands({"BLANK\t" + ScriptPath("blank.sh") + "\tYes", "GONE\t/nonexistent/prog\tNo"});
  EXPECT_EQ(scanner_.ProcessFile(Inbound("blank")), InboundOutcome::kProcessed);
  EXPECT_TRUE(Replies().empty());

  std::string unwanted = Inbound("nothing matches");
  std::string text = Read(unwanted);
  ino_t inode = Inode(unwanted);
  EXPECT_EQ(scanner_.ProcessFile(unwanted), InboundOutcome::kUnwanted);
  EXPECT_FALSE(fs::Exists(unwanted));
  EXPECT_EQ(Read(Kept(unwanted, ".SMS")), text);
  EXPECT_EQ(Inode(Kept(unwanted, ".SMS")), inode) << "moved by rename, not copied";

  // The error reply goes back even though the entry sends no replies.
  EXPECT_EQ(scanner_.ProcessFile(Inbound("gone")), InboundOutcome::kProcessed);
  std::vector<queue::SmsMessage> replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].data, "Command not completed.  System error executing associated command.");
}

// The inbound scan never lists the kept copies: a file there is left alone
// even when its name matches the scan's pattern.
TEST_F(ProcessingTest, KeptCopiesStayOutOfTheScan) {
  std::string stray = queue::KeptInboundDir() + "0000FFFF.IN";
  ASSERT_TRUE(fs::MakeDirs(queue::KeptInboundDir()).ok());
  ASSERT_TRUE(fs::ReplaceFile(stray, "[SMS-IN]\r\nSender=1\r\nData=x\r\n").ok());
  std::string unwanted = Inbound("nothing matches");
  EXPECT_EQ(scanner_.ScanRound("*.IN"), 1u);
  EXPECT_TRUE(fs::Exists(Kept(unwanted, ".SMS")));
  EXPECT_EQ(scanner_.ScanRound("*.IN"), 0u);
  EXPECT_TRUE(fs::Exists(stray));
}

// Copies kept among the new files by an earlier version are moved aside at
// start; a name already taken in the kept folder is left alone.
TEST_F(ProcessingTest, OldKeptCopiesAreMovedAside) {
  std::string in = core::InboundDir();
  for (const char* name : {"A.SMS", "B.BAD", "00001234/C.SMS", "D.SMS", "E.IN"})
    ASSERT_TRUE(fs::MakeDirs(fs::DirName(in + name)).ok() && fs::ReplaceFile(in + name, name).ok());
  ASSERT_TRUE(fs::MakeDirs(queue::KeptInboundDir()).ok());
  ASSERT_TRUE(fs::ReplaceFile(queue::KeptInboundDir() + "D.SMS", "newer").ok());
  EXPECT_EQ(MoveKeptCopiesAside(), 3u);
  for (const char* name : {"A.SMS", "B.BAD", "C.SMS"})
    EXPECT_EQ(Read(queue::KeptInboundDir() + name),
              name == std::string("C.SMS") ? "00001234/C.SMS" : name);
  EXPECT_EQ(Read(queue::KeptInboundDir() + "D.SMS"), "newer");
  EXPECT_EQ(Read(in + "D.SMS"), "D.SMS");
  EXPECT_EQ(Read(in + "E.IN"), "E.IN");
}

TEST_F(ProcessingTest, ALongReplyIsSplitIntoSegments) {
  Commands({"LONG\t/usr/bin/printf %0200d 0\tYes"});
  EXPECT_EQ(scanner_.ProcessFile(Inbound("long")), InboundOutcome::kProcessed);
  std::vector<queue::SmsMessage> replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i].udh.substr(0, 6), "050003");
    EXPECT_EQ(replies[i].udh.substr(8), i == 0 ? "0201" : "0202");
    EXPECT_TRUE(replies[i].binary);
  }
}

// A program that floods its output is read up to 10240 bytes and then
// ended (it never gets to its last line); its reply is cut to
// "2WayReplyMaxSegments" messages (10 by default, 67 without the cap).
TEST_F(ProcessingTest, AFloodingProgramIsEndedAtTheOutputLimitAndItsReplyCapped) {
  std::string finished = scripts_->path() + "flood-finished";
  Script("flood.sh",
         "i=0; while [ $i -lt 20000 ]; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
         "i=$((i+1)); done; touch '" +
             finished + "'");
  Commands({"FLOOD\t" + ScriptPath("flood.sh") + "\tYes"});
  scanner_.set_program_limit_ms(120000);
  for (const char* cap : {"", "3"}) {
    SCOPED_TRACE(cap);
    for (const std::string& old : Files(core::QueueDir(), "req")) std::filesystem::remove(old);
    SetKey(kMain, "2WayReplyMaxSegments", cap);
    EXPECT_EQ(scanner_.ProcessFile(Inbound("flood")), InboundOutcome::kProcessed);
    std::vector<queue::SmsMessage> replies = Replies();
    EXPECT_EQ(replies.size(), *cap ? 3u : 10u);
    for (const queue::SmsMessage& r : replies)
      EXPECT_EQ(r.udh.substr(8, 2), *cap ? "03" : "0A");  // the count says what was sent
  }
  SetKey(kMain, "2WayReplyMaxSegments", "");
  EXPECT_FALSE(fs::Exists(finished));
}

// A program sees PATH, LANG and RELAY_HOME, nothing else of the service's
// environment.
TEST_F(ProcessingTest, AProgramStartsWithAMinimalEnvironment) {
  std::string seen = scripts_->path() + "env.txt";
  Script("env.sh", "env > '" + seen + "'");
  Commands({"ENV\t" + ScriptPath("env.sh") + "\tNo"});
  setenv("KEL_SERVICE_ONLY_CANARY", "secret", 1);
  EXPECT_EQ(scanner_.ProcessFile(Inbound("env")), InboundOutcome::kProcessed);
  unsetenv("KEL_SERVICE_ONLY_CANARY");
  std::string env = Read(seen);
  std::set<std::string> names;
  for (std::string_view line : Split(env, "\n"))
    if (!line.empty()) names.insert(std::string(line.substr(0, line.find('='))));
  // What the shell adds of its own is left aside.
  for (const char* shell : {"PWD", "OLDPWD", "SHLVL", "_"}) names.erase(shell);
  EXPECT_EQ(names, (std::set<std::string>{"LANG", "PATH", "RELAY_HOME"})) << env;
  EXPECT_NE(env.find("RELAY_HOME=" + core::ProgramDataDir() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=" + std::string(getenv("PATH")) + "\n"), std::string::npos) << env;
}

TEST_F(ProcessingTest, UrlCommandsReplyWithTheBodyAndErrorsLeaveABadCopy) {
  kel::testing::TempDir dir;
  std::string error;
  std::unique_ptr<kel::testing::UrlPeer> peer =
      kel::testing::UrlPeer::Start(dir.path(), false, "", &error);
  ASSERT_TRUE(peer) << error;
  Commands({"ASK\t" + peer->Http("/echo?from=@@SENDER@@&q=@@SMS@@") + "\tYes",
            "FAIL\t" + peer->Http("/status/500") + "\tYes", "DOWN\thttp://127.0.0.1:1/x\tYes"});
  EXPECT_EQ(scanner_.ProcessFile(Inbound("ask a&b c")), InboundOutcome::kProcessed);
  std::vector<queue::SmsMessage> replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].data, "/echo?from=447700900001&q=a%26b%20c");

  std::string failing = Inbound("fail");
  std::string text = Read(failing);
  EXPECT_EQ(scanner_.ProcessFile(failing), InboundOutcome::kBad);
  EXPECT_FALSE(fs::Exists(failing));
  EXPECT_EQ(Read(Kept(failing, ".BAD")), text);
  EXPECT_EQ(Replies().size(), 1u);  // no reply for the error

  std::string down = Inbound("down");
  EXPECT_EQ(scanner_.ProcessFile(down), InboundOutcome::kLeft);
  EXPECT_TRUE(fs::Exists(down));  // tried again at the next scan
}

TEST_F(ProcessingTest, MailtoCommandsWriteTheEmailFile) {
  Commands({"*@*\tmailto:@@SMSPREFIX@@\tNo"});
  ASSERT_TRUE(userstore::IniSet(userstore::IniFile::kMmsc, "MMSC", "SMSDomainName", "sms.example"));
  EXPECT_EQ(scanner_.ProcessFile(Inbound("bob@example.com see you at 8")),
            InboundOutcome::kProcessed);
  std::vector<std::string> mails = Files(core::ProgramDataDir() + "MMSCOUT", "RFC");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Read(mails[0]),
            "From: 447700900001@sms.example\r\nTo: bob@example.com\r\nSubject: SMS\r\n"
            "Content-type: text/plain; charset=\"utf-8\"\r\n\r\nsee you at 8");
  EXPECT_TRUE(Replies().empty());

  Commands({"MAIL\tmailto:@@SMS@@\tNo"});
  EXPECT_EQ(scanner_.ProcessFile(Inbound("mail nobody")), InboundOutcome::kProcessed);
  std::vector<queue::SmsMessage> replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].data,
            "Invalid e-mail recipient: nobody.  Please specify a valid e-mail address to start "
            "the text of your message.");
}

TEST_F(ProcessingTest, RoutedMessagesReachTheUsersQueue) {
  SetKey(std::string(kRoutingSection).c_str(), "alice", "12*");
  ForgetRoutingTable();
  std::string routed = Inbound("for alice", "ReceiptRequested=Yes\r\nServiceType=WAP\r\n");
  EXPECT_EQ(scanner_.ProcessFile(routed), InboundOutcome::kDelivered);
  std::vector<std::string> files = Files(core::AccountQueueDir("alice"), "req");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Read(files[0]),
            "[SMS]\r\nSender=447700900001\r\nPhoneNumber=1234\r\nData=for alice\r\npid=00\r\n"
            "dcs=00\r\nBinary=0\r\nReceiptRequested=Yes\r\nServiceType=WAP\r\n"
            "ModemName=SMPP - smsc.test:2775\r\n");

  // "RouteToLocalUser" counts only for accounts that take inbound messages.
  ASSERT_TRUE(fs::MakeDirs(core::AccountDir("bob")).ok());
  ASSERT_TRUE(fs::TouchFile(core::AccountDir("bob") + "RECV.FLG").ok());
  EXPECT_EQ(scanner_.ProcessFile(Inbound("to bob", "RouteToLocalUser=bob\r\n")),
            InboundOutcome::kDelivered);
  EXPECT_EQ(Files(core::AccountQueueDir("bob"), "req").size(), 1u);
  EXPECT_EQ(scanner_.ProcessFile(Inbound("to carol", "RouteToLocalUser=carol\r\n")),
            InboundOutcome::kDelivered);  // the table still sends it to alice
  EXPECT_EQ(Files(core::AccountQueueDir("alice"), "req").size(), 2u);
}

// A receipt of an account's own message goes to that account whether or not
// it takes inbound messages: a failure receipt written for a rejected
// message, and a receipt of each kind resolved to its submitter.
TEST_F(ProcessingTest, ReceiptsReachTheirAccountWithoutReceiveFlag) {
  ForgetRoutingTable();
  ASSERT_FALSE(fs::Exists(core::AccountDir("dave") + "RECV.FLG"));
  connections::FailureReceipt rejected;
  rejected.message_id = "M1";
  rejected.local_user = "dave";
  rejected.sender = "447700900009";
  rejected.recipient = "447700900002";
  rejected.reason = "rejected";
  ASSERT_TRUE(WriteFailureReceipt(rejected));
  std::vector<std::string> written = Files(core::InboundDir(), "in");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(scanner_.ProcessFile(written[0]), InboundOutcome::kDelivered);
  std::vector<std::string> queued = Files(core::AccountQueueDir("dave"), "req");
  ASSERT_EQ(queued.size(), 1u);
  queue::SmsMessage receipt = queue::ParseMessage(Read(queued[0]));
  EXPECT_EQ(receipt.phone_number, "447700900009");
  EXPECT_EQ(receipt.receipt_message_id, "M1");
  EXPECT_EQ(receipt.option_flags & queue::kFlagReceiptFailed, queue::kFlagReceiptFailed);

  for (const char* flag : {"ReceiptDelivered", "ReceiptIntransit"}) {
    EXPECT_EQ(
        scanner_.ProcessFile(Inbound("id:M2 stat:DELIVRD",
                                     std::string("RouteToLocalUser=dave\r\n") + flag + "=Yes\r\n")),
        InboundOutcome::kDelivered)
        << flag;
  }
  EXPECT_EQ(Files(core::AccountQueueDir("dave"), "req").size(), 3u);

  // An inbound message naming the account is still the account's only with
  // the flag.
  EXPECT_NE(scanner_.ProcessFile(Inbound("plain", "RouteToLocalUser=dave\r\n")),
            InboundOutcome::kDelivered);
  EXPECT_EQ(Files(core::AccountQueueDir("dave"), "req").size(), 3u);
}

TEST_F(ProcessingTest, OutboundMessagesToLocalUsersAreDeliveredByTheHandOff) {
  SetKey(std::string(kRoutingSection).c_str(), "alice", "4477*");
  ForgetRoutingTable();
  InboundHandOff hand_off;
  queue::SmsMessage m;
  m.phone_number = "447700900002";
  m.sender = "web";
  m.data = "A long one. ";
  while (m.data.size() < 2000) m.data += m.data;  // longer than any one line used to hold
  std::optional<std::string> user = hand_off.LocalUserFor(m);
  ASSERT_EQ(user.value_or(""), "alice");
  EXPECT_TRUE(hand_off.DeliverLocally(m, *user, "X1"));
  std::vector<std::string> delivered = Files(core::AccountQueueDir("alice"), "req");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(queue::ParseMessage(Read(delivered[0])).data, m.data) << "the text arrives whole";
  m.phone_number = "99";
  EXPECT_FALSE(hand_off.LocalUserFor(m));
  // "~SMSIN" hands the message to the inbound processing.
  m.route_to_local_user = "~SMSIN";
  ASSERT_EQ(hand_off.LocalUserFor(m).value_or(""), "~SMSIN");
  EXPECT_TRUE(hand_off.DeliverLocally(m, "~SMSIN", "X2"));
  std::vector<std::string> in = Files(core::InboundDir(), "in");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(queue::ParseMessage(Read(in[0])).kind, queue::MessageKind::kInbound);
}

// ---- Long messages -----------------------------------------------------------

std::string Segment(const std::string& sender, int ref, int count, int number,
                    const std::string& text) {
  char udh[32];
  std::snprintf(udh, sizeof udh, "050003%02X%02X%02X", ref, count, number);
  return "[SMS-IN]\r\nModemName=SMPP - smsc.test:2775\r\nSender=" + sender +
         "\r\nPhoneNumber=1234\r\nUDH=" + udh + "\r\nData=" + text + "\r\n";
}

class LongMessageTest : public ProcessingTest {
 protected:
  std::string Park(const std::string& content) {
    std::string path = queue::CreateMessageFile(core::InboundDir(), "in", content);
    EXPECT_EQ(scanner_.ProcessFile(path), InboundOutcome::kParked);
    return path;
  }
  static std::vector<queue::SmsMessage> Joined() {
    std::vector<queue::SmsMessage> out;
    for (const std::string& p : Files(core::InboundDir(), "in"))
      out.push_back(queue::ParseMessage(Read(p)));
    return out;
  }
};

TEST_F(LongMessageTest, OutOfOrderWithADuplicateIsJoinedOnceInOrder) {
  int64_t now = UnixNow();
  Park(Segment("ACME-INFO", 0xA7, 3, 3, "three"));
  Park(Segment("ACME-INFO", 0xA7, 3, 1, "one "));
  EXPECT_EQ(RecombineSARMessages(now), 0u);
  EXPECT_TRUE(fs::Exists(core::InboundDir() + "ACME_INFO-A7-3-1.SAR"));
  Park(Segment("ACME-INFO", 0xA7, 3, 1, "one again "));  // a duplicate keeps the first
  Park(Segment("ACME-INFO", 0xA7, 3, 2, "two "));
  EXPECT_EQ(RecombineSARMessages(now), 1u);
  std::vector<queue::SmsMessage> joined = Joined();
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].data, "one two three");
  EXPECT_EQ(joined[0].sender, "ACME_INFO");
  EXPECT_EQ(joined[0].phone_number, "1234");
  EXPECT_EQ(joined[0].udh, "");
  EXPECT_TRUE(Files(core::InboundDir(), "SAR").empty());
  EXPECT_EQ(RecombineSARMessages(now), 0u);
}

// A segment file whose name can never make a set (part 0, part beyond the
// count, no count) is kept as ".SMS" with the other kept copies.
TEST_F(LongMessageTest, SegmentsThatCanNeverBeJoinedAreKept) {
  ASSERT_TRUE(fs::MakeDirs(core::InboundDir()).ok());
  for (const char* name : {"X-A7-3-0.SAR", "X-A7-2-3.SAR", "X-A7-0-0.SAR"})
    ASSERT_TRUE(fs::ReplaceFile(core::InboundDir() + name, name).ok());
  // Files another program leaves are found by the periodic re-read of the
  // folder, ten minutes on.
  EXPECT_EQ(RecombineSARMessages(UnixNow() + 11 * 60), 0u);
  EXPECT_TRUE(Files(core::InboundDir(), "SAR").empty());
  for (const char* stem : {"X-A7-3-0", "X-A7-2-3", "X-A7-0-0"})
    EXPECT_EQ(Read(queue::KeptInboundDir() + stem + ".SMS"), std::string(stem) + ".SAR");
}

TEST_F(LongMessageTest, AMissingPartIsGivenUpAfterThirtyMinutes) {
  Park(Segment(kSender, 0x10, 3, 1, "one "));
  Park(Segment(kSender, 0x10, 3, 3, "three"));
  int64_t now = UnixNow();
  EXPECT_EQ(RecombineSARMessages(now + 29 * 60), 0u);
  EXPECT_EQ(RecombineSARMessages(now + 31 * 60), 1u);
  std::vector<queue::SmsMessage> joined = Joined();
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].data, "one three");
  EXPECT_TRUE(Files(core::InboundDir(), "SAR").empty());
}

TEST_F(LongMessageTest, WaitingSetsAreBoundedPerSenderAndInAllByGivingUpTheOldest) {
  core::GlobalSettings saved = core::Settings();
  core::MutableSettings().long_message_max_waiting_per_sender = 2;
  core::MutableSettings().long_message_max_waiting = 3;
  Park(Segment("111", 1, 3, 1, "first "));
  Park(Segment("111", 1, 3, 2, "set"));
  Park(Segment("111", 2, 3, 1, "second"));
  EXPECT_TRUE(Joined().empty());
  // A third set of the same sender: its oldest is given up at once and
  // reaches the queue with what had arrived.
  Park(Segment("111", 3, 3, 1, "third"));
  std::vector<queue::SmsMessage> joined = Joined();
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].data, "first set");
  // Two more senders make four sets in all: the oldest of all goes.
  Park(Segment("222", 1, 2, 1, "of 222"));
  Park(Segment("333", 1, 2, 1, "of 333"));
  joined = Joined();
  ASSERT_EQ(joined.size(), 2u);
  std::set<std::string> data;
  for (const queue::SmsMessage& m : joined) data.insert(m.data);
  EXPECT_EQ(data, (std::set<std::string>{"first set", "second"}));
  EXPECT_EQ(Files(core::InboundDir(), "SAR").size(), 3u);
  // Completing a waiting set still joins it whole.
  Park(Segment("333", 1, 2, 2, " whole"));
  EXPECT_EQ(RecombineSARMessages(UnixNow()), 1u);
  data.clear();
  for (const queue::SmsMessage& m : Joined()) data.insert(m.data);
  EXPECT_TRUE(data.count("of 333 whole"));
  core::MutableSettings() = saved;
}

TEST_F(LongMessageTest, TwentyThousandNeverCompletedSetsStayBoundedAndLoseNothing) {
  constexpr int kSets = 20000;
  const uint32_t bound = core::Settings().long_message_max_waiting;
  ASSERT_LT(bound, static_cast<uint32_t>(kSets));
  for (int i = 0; i < kSets; ++i) {
    UdhInfo udh;
    udh.concatenated = true;
    udh.reference = 7;
    udh.count = 255;
    udh.number = 1;
    std::string sender = std::to_string(447700000000LL + i);
    ASSERT_EQ(ParkSegment(Segment(sender, 7, 255, 1, "part 1 of " + sender), sender, udh),
              ParkResult::kParked);
  }
  EXPECT_EQ(RecombineSARMessages(UnixNow()), 0u);
  EXPECT_EQ(Files(core::InboundDir(), "SAR").size(), bound);
  // Every set given up reached the queue as a message of its own, and no
  // file was made for a missing part.
  EXPECT_EQ(Files(core::InboundDir(), "in").size(), kSets - bound);
  // Thirty minutes on, the rest is given up the same way.
  EXPECT_EQ(RecombineSARMessages(UnixNow() + 31 * 60), bound);
  EXPECT_TRUE(Files(core::InboundDir(), "SAR").empty());
  EXPECT_EQ(Files(core::InboundDir(), "in").size(), size_t{kSets});
}

TEST_F(LongMessageTest, InterleavedSetsOfTwoSendersWithOneReferenceStayApart) {
  Park(Segment("111", 0x42, 2, 2, "world"));
  Park(Segment("222", 0x42, 2, 1, "good "));
  Park(Segment("111", 0x42, 2, 1, "hello "));
  Park(Segment("222", 0x42, 2, 2, "bye"));
  EXPECT_EQ(RecombineSARMessages(UnixNow()), 2u);
  std::map<std::string, std::string> by_sender;
  for (const queue::SmsMessage& m : Joined()) by_sender[m.sender] = m.data;
  EXPECT_EQ(by_sender,
            (std::map<std::string, std::string>{{"111", "hello world"}, {"222", "good bye"}}));
}

TEST_F(LongMessageTest, SevenBitPartsAreUnpackedAndPortsKept) {
  // 16-bit reference, 7-bit packed text behind a 7-octet header.
  for (int n = 1; n <= 2; ++n) {
    std::string hex;
    gsm::PackSeptetsHex(gsm::GsmFromUtf8(n == 1 ? "long " : "text"), gsm::FillPhase(7), &hex);
    char udh[32];
    std::snprintf(udh, sizeof udh, "0608040102020%d", n);
    Park("[SMS-IN]\r\nSender=5\r\nPhoneNumber=1234\r\nUDH=" + std::string(udh) + "\r\nData=" + hex +
         "\r\nBinary=1\r\n");
  }
  // 8-bit data with a port element: the header and the binary flag stay.
  for (int n = 1; n <= 2; ++n)
    Park("[SMS-IN]\r\nSender=6\r\nPhoneNumber=1234\r\nUDH=0B000309020" + std::to_string(n) +
         "050413880000\r\ndcs=4\r\nData=" + (n == 1 ? "CAFE" : "BABE") + "\r\nBinary=1\r\n");
  EXPECT_EQ(RecombineSARMessages(UnixNow()), 2u);
  std::map<std::string, std::string> files;
  for (const std::string& p : Files(core::InboundDir(), "in")) {
    queue::SmsMessage m = queue::ParseMessage(Read(p));
    files[m.sender] = Read(p);
  }
  EXPECT_EQ(files["5"], "[SMS-IN]\r\nSender=5\r\nPhoneNumber=1234\r\nData=long text\r\n");
  EXPECT_EQ(files["6"],
            "[SMS-IN]\r\nSender=6\r\nPhoneNumber=1234\r\nUDH=06050413880000\r\ndcs=4\r\n"
            "Binary=1\r\nData=CAFEBABE\r\n");
}

// ---- MMS notifications --------------------------------------------------------

TEST_F(ProcessingTest, MmsNotificationsWaitForTheMmsSideOnce) {
  SetKey(kMain, "ReceiveMMS", "Yes");
  // WSP push (TID 01, PDU type 06, 1 header octet: content type 0xBE), then
  // m-notification-ind with a transaction id, version and content location.
  std::string location = "http://mmsc.test/m1";
  std::string pdu =
      "8C82"
      "98" +
      HexEncode("T1") +
      "00"
      "8D90"
      "83" +
      HexEncode(location) + "00";
  std::string push = "010601BE" + pdu;
  std::string message = "UDH=0605040B8423F0\r\nBinary=1\r\n";
  EXPECT_EQ(scanner_.ProcessFile(Inbound(push, message)), InboundOutcome::kPush);
  std::vector<std::string> queued =
      Files(core::PrivateDataDir() + "MMSINQ/SMPP - smsc.test-2775", "Q");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(Read(queued[0]),
            "[MMSINQ]\r\nTo=1234/TYPE=PLMN\r\nModemName=SMPP - smsc.test:2775\r\n"
            "Notification=" +
                pdu + "\r\nContentLocation=" + location + "\r\n");
  EXPECT_EQ(scanner_.ProcessFile(Inbound(push, message)), InboundOutcome::kPush);
  EXPECT_EQ(Files(core::PrivateDataDir() + "MMSINQ", "Q").size(), 1u);  // duplicate dropped

  // Another content type is ordinary text: here nothing wants it.
  EXPECT_EQ(scanner_.ProcessFile(Inbound("010601B0" + pdu, message)), InboundOutcome::kUnwanted);
}

TEST_F(ProcessingTest, MmsDeliveryAndReadReportsBecomeMmsInFiles) {
  SetKey(kMain, "ReceiveMMS", "Yes");
  std::string tail = "8B" + HexEncode("MSG-7") + "0097" + HexEncode("+4413/TYPE=PLMN") + "00";
  struct Case {
    std::string pdu;
    std::string header_file;
  } cases[] = {
      {"8C868D92" + tail + "9581",
       "Message-type: m-delivery-ind\r\nMMS-version: 1.2\r\nMessage-id: MSG-7\r\n"
       "Status: Retrieved\r\nTo: +4413/TYPE=PLMN\r\n"},
      {"8C888D92" + tail + "9B80",
       "Message-type: m-read-orig-ind\r\nMMS-version: 1.2\r\nMessage-id: MSG-7\r\n"
       "To: +4413/TYPE=PLMN\r\nX-Mms-Read-Status: Read\r\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(core::MmsInboundDir());
    EXPECT_EQ(
        scanner_.ProcessFile(Inbound("010601BE" + c.pdu, "UDH=0605040B8423F0\r\nBinary=1\r\n")),
        InboundOutcome::kPush);
    std::vector<std::string> hdrs = Files(core::MmsInboundDir(), "hdr");
    ASSERT_EQ(hdrs.size(), 1u);
    EXPECT_EQ(Read(hdrs[0]), c.header_file);
  }
  EXPECT_TRUE(Files(core::PrivateDataDir() + "MMSINQ", "Q").empty());
}

TEST_F(ProcessingTest, MmsReportsGoToTheConnectionsVaspRoute) {
  SetKey(kMain, "ReceiveMMS", "Yes");
  std::string section = core::SectionForConnection("SMPP - smsc.test:2775");
  std::string vaspq = core::ProgramDataDir() + "VASPQ";
  std::filesystem::remove_all(vaspq);
  ASSERT_TRUE(fs::MakeDirs(core::ProgramDataDir() + "VASPOUT/acme").ok());
  ASSERT_TRUE(fs::ReplaceFile(core::ProgramDataDir() + "VASPOUT/acme/VASP.INI",
                              "[VASP]\r\nProtocol=MM7\r\n")
                  .ok());
  std::string report =
      "8C868D928B" + HexEncode("MSG-8") + "0097" + HexEncode("+4414/TYPE=PLMN") + "009581";
  // An unknown VASP, or one that names a folder outside VASPOUT/, is no route.
  for (const char* target : {"nobody", "../VASPOUT/acme", "acme"}) {
    SetKey(section.c_str(), "MMSRouting", target);
    std::filesystem::remove_all(core::MmsInboundDir());
    EXPECT_EQ(
        scanner_.ProcessFile(Inbound("010601BE" + report, "UDH=0605040B8423F0\r\nBinary=1\r\n")),
        InboundOutcome::kPush);
    EXPECT_EQ(Files(core::MmsInboundDir(), "hdr").size(), std::string(target) == "acme" ? 0u : 1u)
        << target;
  }
  SetKey(section.c_str(), "MMSRouting", "");
  std::vector<std::string> queued = Files(vaspq, "mms");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(HexEncode(Read(queued[0])), report);
  EXPECT_EQ(Read(queued[0].substr(0, queued[0].size() - 4) + ".ini"),
            "[Recipients]\r\nRecip1=+4414/TYPE=VASP:acme\r\n[Routing]\r\n"
            "SenderAddress=+4414/TYPE=PLMN\r\nMessageID=MSG-8\r\n");
}

}  // namespace
}  // namespace kel::inbound::testing
