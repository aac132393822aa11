// Status records through the writer thread: every stored change reaches the
// listeners in order with its report type, receipts for messages without a
// record change nothing, and a locked database never makes a Record* call
// wait.
#include "service/core/status_records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "userstore/userstore.h"

namespace kel::core {
namespace {

// One listener call as captured. The answer arrives as a string_view, which does not own its text,
// so it is copied into a std::string before the listener returns.
struct Heard {
  MessageStatus record;
  int report_type;
  std::string answer;
};

// The listener and the test bodies both touch g_heard, so every push and every read takes g_mu.
std::mutex g_mu;
std::vector<Heard> g_heard;  // guarded by g_mu

// Returns a copy of the calls heard for one message id, in the order they were pushed, so a test
// can check them without holding the lock. g_heard is shared by the whole suite and only grows, so
// each test uses its own ids (T1, T2, T3, D1, L0 to L200) and filters by them.
std::vector<Heard> HeardFor(const std::string& id) {
  std::lock_guard lock(g_mu);
  std::vector<Heard> out;
  for (const Heard& h : g_heard)
    if (h.record.id == id) out.push_back(h);
  return out;
}

// Setup and teardown are suite-wide: one listener and one writer serve every test, and the heard
// history builds up from test to test.
class StatusRecordsTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The listener is added before the writer starts and is not
  // removed, so every change of every test reaches g_heard.
  static void SetUpTestSuite() {
    AddStatusListener([](const MessageStatus& now, int report_type, std::string_view answer) {
      std::lock_guard lock(g_mu);
      g_heard.push_back({now, report_type, std::string(answer)});
    });
    StartStatusWriter();
  }
  // Stops the writer once, after the last test of the suite.
  static void TearDownTestSuite() { StopStatusWriter(); }

  // Builds a new record with fixed account, recipient, sender, reference, receipt URL and mask.
  // The tests later check that these fields are still present after the state changes.
  static MessageStatus Submission(const std::string& id) {
    MessageStatus s;
    s.id = id;
    s.account = "alice";
    s.recipient = "+447700900123";
    s.sender = "Shop";
    s.reference = "order-17";
    s.receipt_url = "http://app.example/receipt";
    s.report_mask = 31;
    return s;
  }
};

// Four Record* calls are followed by FlushStatusWriter, so every queued change has been handled
// before g_heard and the store are read.
TEST_F(StatusRecordsTest, ListenersHearEveryStoredChangeWithItsReportType) {
  RecordSubmitted(Submission("T1"));
  RecordSent("T1", "SMPP - Operator", "S1");
  // Both receipts quote the SMSC id S1. The ENROUTE text is classified with no flags set, and the
  // DELIVRD text with the delivered flag set.
  std::string enroute = "id:S1 sub:001 dlvrd:000 submit date:2612140700 stat:ENROUTE err:000";
  std::string delivered = "id:S1 sub:001 dlvrd:001 submit date:2612140700 stat:DELIVRD err:000";
  RecordReceipt("T1", ClassifyReceipt(enroute, false, false), enroute);
  RecordReceipt("T1", ClassifyReceipt(delivered, true, false), delivered);
  FlushStatusWriter();

  std::vector<Heard> heard = HeardFor("T1");
  // There is one listener call per Record* call, including the ENROUTE receipt, which is heard
  // although the state stays kSent.
  ASSERT_EQ(heard.size(), 4u);
  // The submission is heard with report type 0 and an empty answer. The sent change carries the
  // SMSC message id as its answer, and each receipt carries its full text.
  struct Expect {
    MessageState state;
    int report_type;
    std::string answer;
  } const expected[] = {
      {MessageState::kQueued, 0, ""},
      {MessageState::kSent, kReportAccepted, "S1"},
      {MessageState::kSent, kReportQueuedOnSmsc, enroute},  // no state change
      {MessageState::kDelivered, kReportDelivered, delivered},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard[i].record.state, expected[i].state);
    EXPECT_EQ(heard[i].report_type, expected[i].report_type);
    EXPECT_EQ(heard[i].answer, expected[i].answer);
    // Each listener call sees the whole record as it stands.
    EXPECT_EQ(heard[i].record.account, "alice");
    EXPECT_EQ(heard[i].record.receipt_url, "http://app.example/receipt");
    EXPECT_EQ(heard[i].record.report_mask, 31);
  }
  // By the last change, the record has picked up the SMSC id and the connection from RecordSent
  // and has a done time. The non-final ENROUTE change still has done_at at 0.
  EXPECT_EQ(heard[3].record.smsc_message_id, "S1");
  EXPECT_EQ(heard[3].record.connection, "SMPP - Operator");
  EXPECT_NE(heard[3].record.done_at, 0);
  EXPECT_EQ(heard[2].record.done_at, 0);

  // Reads back the stored row, not a listener copy, to show that the final state and the
  // submission fields were written.
  MessageStatus stored;
  ASSERT_TRUE(ReadMessageStatus("T1", &stored));
  EXPECT_EQ(stored.state, MessageState::kDelivered);
  EXPECT_EQ(stored.reference, "order-17");
  EXPECT_EQ(stored.sender, "Shop");
}

TEST_F(StatusRecordsTest, SendFailuresRetryRejectOrFail) {
  RecordSubmitted(Submission("T2"));
  RecordSendFailure("T2", "SMPP - Operator", "Throttled", SendEnd::kRetrying);
  RecordSendFailure("T2", "SMPP - Operator", "No route", SendEnd::kFailed);
  RecordSubmitted(Submission("T3"));
  RecordSendFailure("T3", "SMPP - Operator", "Invalid destination", SendEnd::kRejected);
  FlushStatusWriter();

  // T2 is heard three times: submitted, retried, failed. A retry keeps the state kQueued and
  // report type 0 but still stores its error text. The failure gives kFailed with
  // kReportNotDelivered, and T3's rejection gives kRejected with kReportRejected and the error as
  // answer.
  std::vector<Heard> t2 = HeardFor("T2");
  ASSERT_EQ(t2.size(), 3u);
  EXPECT_EQ(t2[1].record.state, MessageState::kQueued);  // a retry changes no state
  EXPECT_EQ(t2[1].record.error, "Throttled");
  EXPECT_EQ(t2[1].report_type, 0);
  EXPECT_EQ(t2[2].record.state, MessageState::kFailed);
  EXPECT_EQ(t2[2].record.error, "No route");
  EXPECT_EQ(t2[2].report_type, kReportNotDelivered);
  std::vector<Heard> t3 = HeardFor("T3");
  ASSERT_EQ(t3.size(), 2u);
  EXPECT_EQ(t3[1].record.state, MessageState::kRejected);
  EXPECT_EQ(t3[1].report_type, kReportRejected);
  EXPECT_EQ(t3[1].answer, "Invalid destination");
}

TEST_F(StatusRecordsTest, ReceiptForAMessageWithoutARecordChangesNothing) {
  std::string text = "id:FFFF stat:DELIVRD err:000";
  // A receipt alone neither creates a stored record nor reaches a listener. The next test shows
  // that such a receipt can still apply once a record with its id arrives.
  RecordReceipt("NO-SUCH-MESSAGE", ClassifyReceipt(text, true, false), text);
  FlushStatusWriter();
  EXPECT_TRUE(HeardFor("NO-SUCH-MESSAGE").empty());
  MessageStatus s;
  EXPECT_FALSE(ReadMessageStatus("NO-SUCH-MESSAGE", &s));
}

// A receipt resolved before its record was stored (on another node, or
// while that node's record waited for the shared store) is applied once
// the record is there.
TEST_F(StatusRecordsTest, ReceiptAheadOfItsRecordIsAppliedWhenTheRecordComes) {
  std::string text = "id:S9 stat:DELIVRD err:000";
  RecordReceipt("D1", ClassifyReceipt(text, true, false), text);
  FlushStatusWriter();
  EXPECT_TRUE(HeardFor("D1").empty());
  RecordSubmitted(Submission("D1"));
  FlushStatusWriter();
  std::vector<Heard> heard;
  // The delivered change may come only after the flush returns, so the test polls every 20 ms, up
  // to 500 times (10 s), until both calls are heard.
  for (int i = 0; i < 500 && heard.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    heard = HeardFor("D1");
  }
  ASSERT_EQ(heard.size(), 2u);
  // The queued submission is heard first, then the held receipt. That receipt is applied onto the
  // full record, so it carries the submission's account.
  EXPECT_EQ(heard[0].record.state, MessageState::kQueued);
  EXPECT_EQ(heard[1].record.state, MessageState::kDelivered);
  EXPECT_EQ(heard[1].report_type, kReportDelivered);
  EXPECT_EQ(heard[1].record.account, "alice");
}

TEST_F(StatusRecordsTest, ReceiptWordsGiveTheState) {
  // Each case gives receipt text and two flags. A stat word in the text decides the outcome even
  // against the flags (ACCEPTD with the delivered flag stays non-final), and key and word match in
  // any letter case. With empty text the flags decide, and with neither flag set the report is
  // non-final. REJECTD maps to kUndeliverable, not kRejected.
  struct Case {
    const char* text;
    bool delivered_flag, failed_flag;
    bool final;
    MessageState state;
    int report;
  } const cases[] = {
      {"id:1 stat:DELIVRD err:000", false, false, true, MessageState::kDelivered, 1},
      {"id:1 STAT:delivrd", false, false, true, MessageState::kDelivered, 1},
      {"id:1 stat:EXPIRED err:000", false, true, true, MessageState::kExpired, 2},
      {"id:1 stat:UNDELIV err:00B", false, true, true, MessageState::kUndeliverable, 2},
      {"id:1 stat:REJECTD err:00B", false, true, true, MessageState::kUndeliverable, 2},
      {"id:1 stat:ENROUTE err:000", false, false, false, MessageState::kSent, 4},
      {"id:1 stat:ACCEPTD err:000", true, false, false, MessageState::kSent, 4},
      {"", true, false, true, MessageState::kDelivered, 1},  // no text: the flags
      {"", false, true, true, MessageState::kUndeliverable, 2},
      {"", false, false, false, MessageState::kSent, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ReceiptReport r = ClassifyReceipt(c.text, c.delivered_flag, c.failed_flag);
    EXPECT_EQ(r.final, c.final);
    // The state is compared only for final reports, so the kSent listed for the non-final cases is
    // not checked.
    if (c.final) {
      EXPECT_EQ(r.state, c.state);
    }
    EXPECT_EQ(r.report_type, c.report);
  }
}

// While another process holds the database locked, changes are only
// queued: the calls return, and everything is stored once the lock goes.
TEST_F(StatusRecordsTest, LockedDatabaseNeverHoldsUpTheCaller) {
  // L0 is stored and flushed first so the database file exists before it is opened directly.
  RecordSubmitted(Submission("L0"));
  FlushStatusWriter();  // the file exists
  sqlite3* db = nullptr;
  // Opens the store's file as a second, independent SQLite connection.
  ASSERT_EQ(sqlite3_open((userstore::PrivateDataDir() + "MSGID.DB").c_str(), &db), SQLITE_OK);
  // BEGIN EXCLUSIVE takes the write lock at once, so the writer's inserts cannot succeed until the
  // COMMIT below.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 1; i <= 200; ++i) RecordSubmitted(Submission("L" + std::to_string(i)));
  // Every call above has returned although nothing could be written.
  MessageStatus s;
  // Nothing for L200 is heard while the lock is held: a listener hears a change only once it has
  // been stored.
  EXPECT_TRUE(HeardFor("L200").empty());
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // After COMMIT and close, the flush lets the writer store the queued backlog. The first and last
  // of the 200 are then readable, and L200 is heard exactly once despite the earlier failed
  // attempts.
  FlushStatusWriter();
  EXPECT_TRUE(ReadMessageStatus("L1", &s));
  EXPECT_TRUE(ReadMessageStatus("L200", &s));
  EXPECT_EQ(HeardFor("L200").size(), 1u);
}

}  // namespace
}  // namespace kel::core
