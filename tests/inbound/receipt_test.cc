// Receipt resolution over real receipt files and the message-id store, and
// the failure receipt of a rejected message.
#include <regex>

#include "platform/clock.h"
#include "service/inbound/inbound.h"
#include "tests/inbound/inbound_fixture.h"

namespace kel::inbound::testing {
namespace {

constexpr const char* kConn = "SMPP - receipts.test:2775";

class ReceiptTest : public InboundTest {
 protected:
  // A receipt that the library could not resolve on arrival.
  static std::string ArriveUnresolved(const char* smsc_id, const char* text) {
    ReceivedMessage m;
    m.connection = kConn;
    m.sender = "+4422";
    m.recipient = "+4411";
    m.data = text;
    m.flags = kIsReceipt | 0x08;
    m.smsc_message_id = smsc_id;
    m.extra = "ResolveReceiptID=Yes";
    StoreResult r = Store(m);
    EXPECT_EQ(r.target, StoreTarget::kReceipt);
    return r.path;
  }

  // Moves the receipt's last attempt `minutes` into the past.
  static void AgeLastAttempt(const std::string& path, int minutes) {
    std::string text = Read(path);
    LocalTime t = ToLocal(UnixNow() - minutes * 60);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    text = std::regex_replace(text, std::regex("LastRetryTime=\\d+"),
                              std::string("LastRetryTime=") + stamp);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  static std::string OnlyStatusReport() {
    std::vector<std::string> rec = Files(core::InboundDir(), "rec");
    EXPECT_EQ(rec.size(), 1u);
    return rec.empty() ? "" : Read(rec[0]);
  }

  // The one file in the queue of `account` (where its SMPP session and
  // inbox take messages from).
  static std::string OnlyQueuedFor(const char* account) {
    std::vector<std::string> req = Files(core::AccountQueueDir(account), "req");
    EXPECT_EQ(req.size(), 1u);
    return req.empty() ? "" : Read(req[0]);
  }
};

// The submitting account gets its receipt whether or not it takes inbound
// messages (no RECV.FLG here), exactly as when the library resolves the id on
// arrival; the inbound routing is not asked.
TEST_F(ReceiptTest, KnownIdOfALocalUsersMessageGoesToThatAccount) {
  ASSERT_TRUE(SMSCMessageIdAdd(kConn, "ABC123", "GW-7", "alice", "+4411", "+4422"));
  std::string path = ArriveUnresolved("ABC123", "id:ABC123 sub:001 dlvrd:001 stat:DELIVRD");
  EXPECT_EQ(ProcessReceiptFile(path), ReceiptOutcome::kHandedOn);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(core::AccountDir("alice") + "RECV.FLG"));
  EXPECT_EQ(Files(core::InboundDir(), "rec"), std::vector<std::string>{});
  std::string queued = OnlyQueuedFor("alice");
  for (const char* line :
       {"[SMS]\r\n", "\r\nSender=+4422\r\n", "\r\nPhoneNumber=+4411\r\n",
        "\r\nData=id:GW-7 sub:001 dlvrd:001 stat:DELIVRD\r\n", "\r\nReceiptDelivered=Yes\r\n",
        "\r\nReceiptMessageId=GW-7\r\n", "\r\nModemName=SMPP - receipts.test:2775\r\n"})
    EXPECT_NE(queued.find(line), std::string::npos) << line << queued;
  EXPECT_EQ(queued.find("ErrorDetail"), std::string::npos) << queued;
}

// An SMSC may send the receipt before the submit_sm_resp that carries the id:
// the receipt is looked up again every round until its first retry is due,
// and goes to its submitter as soon as the record is there, without its retry
// state (which would hold it back in the account's queue).
TEST_F(ReceiptTest, ReceiptThatOvertookItsSubmissionIsDeliveredOnceTheIdIsRecorded) {
  std::string path = ArriveUnresolved("EARLY1", "id:EARLY1 dlvrd:001");
  EXPECT_EQ(ProcessReceiptFile(path), ReceiptOutcome::kRetry);
  std::string waiting = Read(path);
  EXPECT_EQ(ProcessReceiptFile(path), ReceiptOutcome::kNotDue);
  EXPECT_EQ(Read(path), waiting) << "a look ahead of the retry time uses up no attempt";
  ASSERT_TRUE(SMSCMessageIdAdd(kConn, "EARLY1", "GW-9", "bob", "+4411", "+4422"));
  EXPECT_EQ(ProcessReceiptRound(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
  std::string queued = OnlyQueuedFor("bob");
  EXPECT_NE(queued.find("\r\nData=id:GW-9 dlvrd:001\r\n"), std::string::npos) << queued;
  EXPECT_NE(queued.find("\r\nReceiptMessageId=GW-9\r\n"), std::string::npos) << queued;
  EXPECT_EQ(queued.find("RetryCount"), std::string::npos) << queued;
}

// Later retries keep their schedule: a receipt on its second retry is not
// looked at before its time, even when its id has turned up meanwhile.
TEST_F(ReceiptTest, OnlyTheFirstRetryIsLookedUpAheadOfItsTime) {
  std::string path = ArriveUnresolved("SLOW1", "id:SLOW1 dlvrd:001");
  EXPECT_EQ(ProcessReceiptFile(path), ReceiptOutcome::kRetry);
  AgeLastAttempt(path, 1);
  EXPECT_EQ(ProcessReceiptFile(path), ReceiptOutcome::kRetry);
  ASSERT_TRUE(SMSCMessageIdAdd(kConn, "SLOW1", "GW-10", "", "+4411", "+4422"));
  EXPECT_EQ(ProcessReceiptFile(path), ReceiptOutcome::kNotDue);
  AgeLastAttempt(path, 2);
  EXPECT_EQ(ProcessReceiptFile(path), ReceiptOutcome::kHandedOn);
  EXPECT_NE(OnlyStatusReport().find("ReceiptMessageId=GW-10\r\n"), std::string::npos);
}

TEST_F(ReceiptTest, UnknownIdIsRetriedAfterOneTwoAndThreeMinutesThenHandedOnAsItCame) {
  std::string path = ArriveUnresolved("LATE1", "id:LATE1 dlvrd:001");
  for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(ProcessReceiptFile(path), ReceiptOutcome::kRetry) << attempt;
    std::string text = Read(path);
    EXPECT_NE(text.find("[ErrorDetail]\r\nRetryCount=" + std::to_string(attempt) + "\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("[ErrorDetail]"), text.rfind("[ErrorDetail]")) << "one section only";
    AgeLastAttempt(path, static_cast<int>(attempt) - 1);
    EXPECT_EQ(ProcessReceiptFile(path), ReceiptOutcome::kNotDue) << attempt;
    AgeLastAttempt(path, static_cast<int>(attempt));
  }
  EXPECT_EQ(ProcessReceiptFile(path), ReceiptOutcome::kHandedOn);
  std::string report = OnlyStatusReport();
  EXPECT_NE(report.find("ReceiptMessageId=LATE1\r\n"), std::string::npos);
  EXPECT_EQ(report.find("[ErrorDetail]"), std::string::npos);
}

TEST_F(ReceiptTest, SubmissionRecordedDuringTheRetriesIsFound) {
  std::string path = ArriveUnresolved("LATE2", "id:LATE2 dlvrd:001");
  EXPECT_EQ(ProcessReceiptFile(path), ReceiptOutcome::kRetry);
  ASSERT_TRUE(SMSCMessageIdAdd(kConn, "LATE2", "GW-8", "", "+4411", "+4422"));
  AgeLastAttempt(path, 1);
  EXPECT_EQ(ProcessReceiptRound(), 1u);
  std::string report = OnlyStatusReport();
  EXPECT_NE(report.find("Data=id:GW-8 dlvrd:001\r\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("RouteToLocalUser"), std::string::npos);
}

TEST_F(ReceiptTest, TextEdits) {
  EXPECT_EQ(ReplaceReceiptTextId("id:ABC123 sub:001", "G1"), "id:G1 sub:001");
  EXPECT_EQ(ReplaceReceiptTextId("ID:abc", "G1"), "ID:G1");
  EXPECT_EQ(ReplaceReceiptTextId("hello id:x", "G1"), "hello id:x");
  std::string text = "[SMS-IN]\r\nSender=a\r\n[ErrorDetail]\r\nRetryCount=1\r\n";
  EXPECT_EQ(SetMessageKey(text, "sender", "b\r\nX=1"),
            "[SMS-IN]\r\nsender=b  X=1\r\n[ErrorDetail]\r\nRetryCount=1\r\n");
  EXPECT_EQ(SetMessageKey(text, "PhoneNumber", "1"),
            "[SMS-IN]\r\nSender=a\r\nPhoneNumber=1\r\n[ErrorDetail]\r\nRetryCount=1\r\n");
}

TEST_F(ReceiptTest, FailureReceiptOfARejectedMessage) {
  connections::FailureReceipt r;
  r.message_id = "20261213-0001";
  r.created = FromLocal(2026, 12, 13, 9, 5, 7);
  r.connection = "SMPP - x";
  r.local_user = "alice";
  r.recipient = "+4422";
  r.sender = "+4411";
  r.error_code = 0x40B;
  r.reason = "ERROR: Invalid destination address - ESME_RINVDSTADR";
  EXPECT_EQ(FailureReceiptContent(r, LocalTime{2026, 12, 13, 10, 30, 0}),
            "[SMS-IN]\r\nModemName=SMPP - x\r\nRouteToLocalUser=alice\r\nSender=+4422\r\n"
            "PhoneNumber=+4411\r\nData=id:20261213-0001 sub:001 dlvrd:000 submit date:2612130905 "
            "done date:2612131030 stat:REJECTD err:40B text:ERROR: Invalid dest\r\nBinary=0\r\n"
            "ReceiptFailed=Yes\r\nReceiptMessageId=20261213-0001\r\n");
  ASSERT_TRUE(WriteFailureReceipt(r));
  EXPECT_EQ(Files(core::InboundDir(), "in").size(), 1u);
}

}  // namespace
}  // namespace kel::inbound::testing
