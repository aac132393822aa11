// The pure pieces of SMPP submissions and logins.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/files.h"
#include "service/core/forced_sender.h"
#include "service/core/paths.h"
#include "service/core/status_records.h"
#include "service/queue/message_file.h"
#include "service/smppserver/admission.h"
#include "service/smppserver/delivery.h"
#include "service/smppserver/message_index.h"
#include "service/smppserver/smpp_server.h"
#include "service/smppserver/submit_text.h"
#include "tests/support/service_process_inl.h"

namespace kel::smppserver {
namespace {

TEST(ThrottleSpeed, GivesIntervalAndSessionLimit) {
  struct Case {
    const char* text;
    uint32_t interval_ms, max_sessions;
  } cases[] = {
      {"", 0, 0},      {"10", 100, 0},  {"10/1/8", 100, 8}, {"1/5", 5000, 0},
      {"0/5/2", 0, 2}, {"3/0", 333, 0}, {"x/y", 0, 0},
  };
  for (const Case& c : cases) {
    Throttle t = ParseThrottleSpeed(c.text);
    EXPECT_EQ(t.interval_ms, c.interval_ms) << c.text;
    EXPECT_EQ(t.max_sessions, c.max_sessions) << c.text;
  }
}

// The unbound share ends the connection that has waited longest to make
// room; one that has left the share is never ended; bound sessions are capped.
TEST(SmppAdmission, EndsTheLongestWaitingToMakeRoomAndCapsBoundSessions) {
  SmppAdmission admission(8);  // a share of 2
  ASSERT_EQ(admission.share(), 2u);
  int pairs[4][2];
  for (auto& p : pairs) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  auto ended = [](int peer) {
    char c;
    return recv(peer, &c, 1, MSG_DONTWAIT) == 0;  // the server side was shut down
  };
  admission.Enter(pairs[0][0]);
  admission.Enter(pairs[1][0]);
  EXPECT_TRUE(admission.Leave(pairs[1][0]));  // bound: out of the share
  admission.Enter(pairs[2][0]);
  admission.Enter(pairs[3][0]);  // full: the oldest waiting (0) makes room
  EXPECT_TRUE(ended(pairs[0][1]));
  EXPECT_FALSE(ended(pairs[1][1]));
  EXPECT_FALSE(ended(pairs[2][1]));
  EXPECT_FALSE(admission.Leave(pairs[0][0]));  // ended: its owner only closes it
  EXPECT_EQ(admission.unbound(), 2u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(admission.TakeSession());
  EXPECT_FALSE(admission.TakeSession());
  admission.EndSession();
  EXPECT_TRUE(admission.TakeSession());
  for (auto& p : pairs) {
    close(p[0]);
    close(p[1]);
  }
}

TEST(ConcatOf, FindsEightAndSixteenBitElementsAndRejectsBrokenHeaders) {
  struct Case {
    const char* udh;
    bool found;
    uint32_t reference, count, number;
  } cases[] = {
      {"0500034A0201", true, 0x4A, 2, 1},
      {"060804BEEF0302", true, 0xEF, 3, 2},
      {"0B0504158A00000003120301", true, 0x12, 3, 1},  // after a port element
      {"0504158A0000", false, 0, 0, 0},                // ports only
      {"0500034A", false, 0, 0, 0},                    // truncated
      {"0500034A0000", false, 0, 0, 0},                // count 0
      {"ZZ", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::optional<Concat> got = ConcatOf(c.udh);
    ASSERT_EQ(got.has_value(), c.found) << c.udh;
    if (!got) continue;
    EXPECT_EQ(got->reference, c.reference) << c.udh;
    EXPECT_EQ(got->count, c.count) << c.udh;
    EXPECT_EQ(got->number, c.number) << c.udh;
  }
}

TEST(SubmissionFile, CarriesTheSubmissionAndItsExtrasAndCannotBeInjected) {
  Submission s;
  s.peer = "10.0.0.5";
  s.user = "alice";
  s.sender = "Shop";
  s.recipient = "4479\r\n[SMS]";
  s.data = "line one\r\nline two";
  s.dcs = 8;
  s.flags = 0x04 | 0x20;
  s.receipted_id = "GW-9";
  SubmitExtras x = ReadExtras(
      "ServiceType= CMT; SMPPOption_1403=77; Validity=10; SMSCRouteInfo=routeA; Bogus=1");
  EXPECT_EQ(x.service_type, "CMT");
  EXPECT_EQ(x.smpp_options, "SMPPOption_1403=77");
  std::string text = SubmissionFileText(s, x);
  queue::SmsMessage m = queue::ParseMessage(text);
  EXPECT_EQ(m.submitted_by, "10.0.0.5");
  EXPECT_EQ(m.submit_user, "alice");
  EXPECT_EQ(m.phone_number, "4479  [SMS]");
  EXPECT_EQ(m.data, "line one\r\nline two");
  EXPECT_EQ(m.dcs, 8);
  EXPECT_EQ(m.option_flags, queue::kFlagReceiptFailed);
  EXPECT_EQ(m.receipt_message_id, "GW-9");
  EXPECT_EQ(m.service_type, "CMT");
  EXPECT_EQ(m.validity, "10");
  EXPECT_EQ(m.smsc_route, "routeA");
  EXPECT_EQ(m.smpp_options, "SMPPOption_1403=77");
}

TEST(ForcedSender, KeepsAListedSenderElseTakesTheFirst) {
  EXPECT_EQ(core::ApplyForcedSender("shop", "Info, Shop"), "shop");
  EXPECT_EQ(core::ApplyForcedSender("Other", "Info, Shop"), "Info");
  EXPECT_EQ(MessageIdOfPath("/q/Q/SAR-ABC-1-2-1.req"), "SAR-ABC-1-2-1");
}

TEST(DeliveryExtraParms, JoinsOptionsServiceTypeAndRoute) {
  queue::SmsMessage m;
  EXPECT_EQ(DeliveryExtraParms(m), "");
  m.smpp_options = "SMPPOption_1403=77";
  m.service_type = "CMT";
  m.smsc_route = "r1";
  EXPECT_EQ(DeliveryExtraParms(m), "SMPPOption_1403=77; ServiceType=CMT; SMSCRouteInfo=r1");
}

}  // namespace
}  // namespace kel::smppserver

namespace kel::smppserver {
namespace {

Submission Text(size_t length) {
  Submission s;
  s.data = std::string(length, 'a');
  return s;
}

Submission Binary(std::string udh, size_t data_octets) {
  Submission s;
  s.binary = true;
  s.dcs = 4;
  s.udh = std::move(udh);
  s.data.assign(2 * data_octets, 'B');
  return s;
}

// Where a long submission is cut and which header each segment carries.
TEST(SplitSubmission, CutsLongTextAndDataKeepingTheOtherHeaderElements) {
  const struct {
    Submission in;
    bool alt;
    std::vector<std::string> udhs;  // empty: kept whole
    std::vector<size_t> data_hex;   // each segment's data hex length
  } cases[] = {
      {Text(160), false, {}, {}},
      {Text(161), false, {"0500032A0201", "0500032A0202"}, {268, 16}},  // 153 + 8 septets
      // 152 septets each behind a padding septet.
      {Text(306), true, {"0500032A0301", "0500032A0302", "0500032A0303"}, {268, 268, 6}},
      {Binary("", 140), false, {}, {}},
      {Binary("", 141), false, {"0500032A0201", "0500032A0202"}, {268, 14}},
      // A port element stays in every segment; the old concatenation element goes.
      {Binary("0C0504158A00000003FF0301", 200),
       false,
       {"0B0003"
        "2A0201"
        "0504158A0000",
        "0B0003"
        "2A0202"
        "0504158A0000"},
       {256, 144}},
  };
  for (const auto& c : cases) {
    std::vector<Submission> parts = SplitSubmission(c.in, c.alt, 0xF1, 0x2A);
    if (c.udhs.empty()) {
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_EQ(parts[0].data, c.in.data);
      EXPECT_EQ(parts[0].udh, c.in.udh);
      continue;
    }
    ASSERT_EQ(parts.size(), c.udhs.size()) << c.in.data.size();
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_TRUE(parts[i].binary);
      EXPECT_EQ(parts[i].udh, c.udhs[i]);
      EXPECT_EQ(parts[i].data.size(), c.data_hex[i]) << i;
      EXPECT_EQ(parts[i].dcs, c.in.binary ? 4 : 0xF1);  // LongTextDCS for a DCS of 0
    }
  }
  // 256 segments cannot be numbered: refused rather than written wrongly.
  EXPECT_EQ(SplitSubmission(Binary("", 134 * 255), false, 0, 1).size(), 255u);
  EXPECT_TRUE(SplitSubmission(Binary("", 134 * 255 + 1), false, 0, 1).empty());
}

// Ids come from clients: only plain names reach the file system, and an
// entry never hands back a path that leaves the queue.
TEST(MessageIndex, KeepsPlainIdsAndNeverAPathOutOfTheQueue) {
  for (std::string_view bad : {"", ".hidden", "../../RELAYCFG.INI", "a/b", "a\\b", "x y",
                               "0123456789012345678901234567890123456789012345678901234567890123X"})
    EXPECT_FALSE(IndexableId(bad)) << bad;
  EXPECT_TRUE(IndexableId("GW-0000ABCD"));
  EXPECT_FALSE(SaveIndexedMessage("../escape", IndexedMessage{"alice", {"X.req"}, 0}));

  IndexedMessage m{"alice", {"DELAYQ/20261213/1000/alice/A1.req", "alice/A2.req"}, 0};
  ASSERT_TRUE(SaveIndexedMessage("A1", m));
  std::optional<IndexedMessage> back = FindIndexedMessage("A1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->account, "alice");
  EXPECT_EQ(back->files, m.files);
  EXPECT_EQ(back->cancelled_at, 0);
  m.cancelled_at = 1800000000;
  m.files.push_back("../../RELAYCFG.INI");
  m.files.push_back("/etc/passwd");
  ASSERT_TRUE(SaveIndexedMessage("A1", m));
  back = FindIndexedMessage("A1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cancelled_at, 1800000000);
  EXPECT_EQ(back->files.size(), 2u) << "a path out of the queue was handed back";
  EXPECT_FALSE(FindIndexedMessage("NEVER"));
}

// A new message's place is kept with its status record, no entry file: it
// is found at once after it was recorded, still after the writer has
// stopped and started again, and an entry file (a cancel's, or one an
// older version wrote for every message) comes first.
TEST(MessageIndex, KeepsANewMessagesPlaceWithItsStatusRecord) {
  core::StartStatusWriter();
  core::MessageStatus record;
  record.id = "GW-00000B01";
  record.account = "alice";
  core::RecordSubmitted(record);
  IndexedMessage m{"alice", {"alice/GW-00000B01.req", "alice/GW-00000B02.req"}, 0};
  ASSERT_TRUE(IndexNewMessage("GW-00000B01", m));
  std::optional<IndexedMessage> back = FindIndexedMessage("GW-00000B01");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->account, "alice");
  EXPECT_EQ(back->files, m.files);
  EXPECT_FALSE(fs::Exists(core::ProgramDataDir() + "SMPPData/MessageIndex/GW-00000B01"))
      << "an entry file was written for a new message";

  core::StopStatusWriter();
  core::StartStatusWriter();
  back = FindIndexedMessage("GW-00000B01");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files, m.files);
  EXPECT_FALSE(FindIndexedMessage("GW-00000B09"));

  m.cancelled_at = 1800000000;
  ASSERT_TRUE(SaveIndexedMessage("GW-00000B01", m));
  back = FindIndexedMessage("GW-00000B01");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cancelled_at, 1800000000);
  core::StopStatusWriter();
}

// A message whose place was never stored (the process killed before the
// status writer stored its record) is still found by its own queue file,
// wherever a submission of its account can be, and cancelled by that
// account only.
TEST(MessageIndex, FindsAMessageWhosePlaceWasNeverStoredByItsQueueFile) {
  std::string q = core::QueueDir();
  struct Case {
    const char* id;
    const char* dir;
  };
  Submission alice;
  alice.user = "alice";
  alice.recipient = "+447700900123";
  alice.data = "Hi";
  Submission bob = alice;
  bob.user = "bob";
  auto request = [](const char* user, const char* id) {
    MessageRequest r;
    r.user = user;
    r.message_id = id;
    return r;
  };
  const Case cases[] = {
      {"GW-00000C01", ""},
      {"GW-00000C02", "alice/"},
      {"GW-00000C03", "alice###0001/"},
      {"GW-00000C04", "###0002/"},
      {"GW-00000C05", "DELAYQ/20991231/2359/alice/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(fs::MakeDirs(q + c.dir).ok());
    std::string file = std::string(c.dir) + c.id + ".req";
    ASSERT_TRUE(fs::ReplaceFile(q + file, SubmissionFileText(alice, SubmitExtras{})).ok());
    // A folder made a moment ago is searched once the kept list of the
    // queue's folders is renewed, within a second.
    std::optional<IndexedMessage> m;
    ASSERT_TRUE(kel::testing::WaitUntil(
        [&] { return (m = FindIndexedMessage(c.id, "alice")).has_value(); }, 5000));
    EXPECT_EQ(m->account, "alice");
    EXPECT_EQ(m->files, std::vector<std::string>{file});
    EXPECT_NE(CancelFromClient(request("bob", c.id)), 0);
    EXPECT_TRUE(fs::Exists(q + file)) << "another account cancelled it";
    EXPECT_EQ(CancelFromClient(request("alice", c.id)), 0);
    EXPECT_FALSE(fs::Exists(q + file)) << "still queued after its cancel";
  }
  // Another account's sub-queue is not searched, nor a path given as an id.
  ASSERT_TRUE(fs::MakeDirs(q + "bob/").ok());
  ASSERT_TRUE(
      fs::ReplaceFile(q + "bob/GW-00000C09.req", SubmissionFileText(bob, SubmitExtras{})).ok());
  EXPECT_FALSE(FindIndexedMessage("GW-00000C09", "alice"));
  EXPECT_TRUE(FindIndexedMessage("GW-00000C09", "bob"));
  EXPECT_FALSE(FindIndexedMessage("../bob/GW-00000C09", "alice"));
  EXPECT_FALSE(FindIndexedMessage("GW-00000C99", "alice"));
}

TEST(QueryAnswer, SpeaksTheProtocolsStatesDatesAndErrorCodes) {
  struct Case {
    core::MessageState state;
    uint8_t smpp;
  } cases[] = {
      {core::MessageState::kQueued, kSmppEnroute},
      {core::MessageState::kSent, kSmppEnroute},
      {core::MessageState::kDelivered, kSmppDelivered},
      {core::MessageState::kUndeliverable, kSmppUndeliverable},
      {core::MessageState::kExpired, kSmppExpired},
      {core::MessageState::kRejected, kSmppRejected},
      {core::MessageState::kFailed, kSmppUndeliverable},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SmppMessageStateOf(c.state), c.smpp) << core::MessageStateName(c.state);
  EXPECT_EQ(SmppFinalDate(1800000000), "270115080000000+");  // 2027-01-15 08:00:00 UTC
  EXPECT_EQ(SmppFinalDate(0), "");
  EXPECT_EQ(NetworkErrorCode("id:GW1 sub:001 dlvrd:000 stat:UNDELIV err:034 text:x"), 34);
  EXPECT_EQ(NetworkErrorCode("17 no route"), 17);
  EXPECT_EQ(NetworkErrorCode("SMSC refused"), 0);
  EXPECT_EQ(NetworkErrorCode("err:999"), 255);
}

}  // namespace
}  // namespace kel::smppserver
