// The SMSC message-id store and MMS notification records.

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "tests/userstore/fixture.h"
#include "userstore/status_store.h"

namespace userstore::testing {
namespace {

// Seconds added to the real clock; atomic because store calls from several threads read the clock.
std::atomic<int64_t> g_clock_offset{0};

// Real time plus the offset, with milliseconds taken from the nanoseconds.
kel::WallTime ShiftedClock() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kel::WallTime{ts.tv_sec + g_clock_offset.load(), static_cast<int>(ts.tv_nsec / 1000000)};
}

// Store tests whose wall clock can be moved forward, to make records expire without waiting.
class MessageIdTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_clock_offset = 0;
    // Installed after the base SetUp, so every store call in the test reads the shifted clock.
    kel::SetWallClockForTesting(&ShiftedClock);
  }
  void TearDown() override {
    // Removed before the base TearDown, the reverse of the order in SetUp.
    kel::SetWallClockForTesting(nullptr);
    StoreTest::TearDown();
  }
  // One day is 86400 seconds, so AdvanceDays(14) moves the clock forward by 1209600 seconds.
  static void AdvanceDays(int days) { g_clock_offset += int64_t{days} * 86400; }

  struct Found {
    bool ok = false;
    std::string gateway_id, account, sender, recipient;
    SMSDateTime time{};
  };
  // Looks an id up with every output given, each buffer US_ID_SIZE long; ok is set when the call
  // returns non-zero.
  static Found Get(const char* connection, const char* smsc_id) {
    char g[US_ID_SIZE], a[US_ID_SIZE], s[US_ID_SIZE], r[US_ID_SIZE];
    Found f;
    f.ok = SMSCMessageIdGet2(connection, smsc_id, g, a, s, r, &f.time) != 0;
    f.gateway_id = g;
    f.account = a;
    f.sender = s;
    f.recipient = r;
    return f;
  }
  std::string db_path() const { return home_.path() + "MSGID.DB"; }
};

TEST_F(MessageIdTest, AddedIdsAreFoundAfterReopen) {
  kel::LocalTime before = kel::LocalNow();
  ASSERT_TRUE(
      SMSCMessageIdAdd("SMPP - Operator", "0A1B2C", "20090608-0001", "alice", "+4411", "+4422"))
      << UserStoreLastError();
  // Ids are compared by case, so the lower-case id is a second record beside the upper-case one.
  ASSERT_TRUE(SMSCMessageIdAdd("SMPP - Operator", "0a1b2c", "lower-case id", "", "", ""));
  // The same id under another connection is a separate record too.
  ASSERT_TRUE(SMSCMessageIdAdd("HTTP", "0A1B2C", "other connection", "bob", "", ""));
  Restart();  // the pool and its connections are gone

  Found f = Get("smpp - operator", "0A1B2C");  // connection names ignore case, ids do not
  ASSERT_TRUE(f.ok) << UserStoreLastError();
  EXPECT_EQ(f.gateway_id, "20090608-0001");
  EXPECT_EQ(f.account, "alice");
  EXPECT_EQ(f.sender, "+4411");
  EXPECT_EQ(f.recipient, "+4422");
  // Stored as local time, between the moments before and after adding (a
  // run may cross midnight in between).
  int64_t stored = kel::FromLocal(f.time.wYear, f.time.wMonth, f.time.wDay, f.time.wHour,
                                  f.time.wMinute, f.time.wSecond);
  EXPECT_GE(stored, kel::FromLocal(before.year, before.month, before.day, before.hour,
                                   before.minute, before.second));
  EXPECT_LE(stored, kel::UnixNow());
  // The weekday stored must be the one of the stored date.
  EXPECT_EQ(f.time.wDayOfWeek, kel::ToLocal(stored).weekday);
  EXPECT_EQ(Get("SMPP - Operator", "0a1b2c").gateway_id, "lower-case id");
  EXPECT_EQ(Get("HTTP", "0A1B2C").gateway_id, "other connection");

  char g[US_ID_SIZE], a[US_ID_SIZE], r[US_ID_SIZE];
  // Preset to "stale" so the later miss shows that the outputs are cleared.
  strcpy(g, "stale");
  // A null output is allowed; only the others are filled.
  EXPECT_TRUE(SMSCMessageIdGet("SMPP - Operator", "0A1B2C", g, a, nullptr, r));
  EXPECT_STREQ(g, "20090608-0001");
  EXPECT_STREQ(r, "+4422");
  EXPECT_FALSE(SMSCMessageIdGet("SMPP - Operator", "unknown", g, a, nullptr, r));
  EXPECT_STREQ(g, "") << "outputs are cleared on a miss";
  // A call with every output null still reports whether the id is there.
  EXPECT_TRUE(SMSCMessageIdGet2("HTTP", "0A1B2C", nullptr, nullptr, nullptr, nullptr, nullptr));
  // Neither hits nor misses are reported as errors.
  EXPECT_TRUE(ErrorLines::Take().empty());
}

TEST_F(MessageIdTest, SecondAddReplacesAndLongTextIsCut) {
  ASSERT_TRUE(SMSCMessageIdAdd("c", "id", "first", "u", "s", "r"));
  std::string huge(1000, 'g');
  // Null account, sender and recipient are stored as empty texts.
  ASSERT_TRUE(SMSCMessageIdAdd("c", "id", huge.c_str(), nullptr, nullptr, nullptr));
  Found f = Get("c", "id");
  ASSERT_TRUE(f.ok);
  // The 1000-character gateway id is cut to US_ID_SIZE - 1 characters, which fits a buffer of
  // US_ID_SIZE with its terminator.
  EXPECT_EQ(f.gateway_id, std::string(US_ID_SIZE - 1, 'g'));
  EXPECT_EQ(f.account, "");
  // An over-long SMSC id is cut the same way when stored and when looked up.
  std::string long_id(400, '7');
  ASSERT_TRUE(SMSCMessageIdAdd("c", long_id.c_str(), "x", "", "", ""));
  // Only an id cut the same way on lookup as on storing is found again.
  EXPECT_TRUE(Get("c", long_id.c_str()).ok);
}

TEST_F(MessageIdTest, RecordsExpireAfterTheRetentionDays) {
  ASSERT_TRUE(SMSCMessageIdAdd("c", "old", "g-old", "", "", ""));
  ASSERT_TRUE(MMSNotificationAdd("c", "http://mmsc/old"));
  AdvanceDays(14);
  // After 14 days the record is still inside the default retention.
  EXPECT_TRUE(Get("c", "old").ok);
  EXPECT_TRUE(MMSNotificationExist("c", "http://mmsc/old"));
  AdvanceDays(2);  // past the default of 15 days
  EXPECT_FALSE(Get("c", "old").ok);
  EXPECT_FALSE(MMSNotificationExist("c", "http://mmsc/old"));
  // A longer retention brings back what is still stored...
  ASSERT_TRUE(SMSIniWriteProfileString("RELAYCFG", "SMPPDataRetainDays", "30"));
  EXPECT_TRUE(Get("c", "old").ok);
  // ...until the hourly clean-up after a write has deleted it for good.
  ASSERT_TRUE(SMSIniWriteProfileString("RELAYCFG", "SMPPDataRetainDays", "0"));  // 0: 15 days
  // This write, made under the 15-day limit, is what runs the clean-up and deletes the old record.
  ASSERT_TRUE(SMSCMessageIdAdd("c", "new", "g-new", "", "", ""));
  ASSERT_TRUE(SMSIniWriteProfileString("RELAYCFG", "SMPPDataRetainDays", "30"));
  // Back at 30 days, the old record stays gone: it was deleted, not just hidden.
  EXPECT_FALSE(Get("c", "old").ok);
  EXPECT_FALSE(MMSNotificationExist("c", "http://mmsc/old"));
  EXPECT_TRUE(Get("c", "new").ok);
}

TEST_F(MessageIdTest, MmsNotificationsAreRememberedPerConnection) {
  EXPECT_FALSE(MMSNotificationExist("Modem - COM1", "http://mmsc/a?id=1"));
  ASSERT_TRUE(MMSNotificationAdd("Modem - COM1", "http://mmsc/a?id=1"));
  EXPECT_TRUE(MMSNotificationExist("modem - com1", "http://mmsc/a?id=1"));
  EXPECT_FALSE(MMSNotificationExist("Modem - COM2", "http://mmsc/a?id=1"));
  EXPECT_FALSE(MMSNotificationExist("Modem - COM1", "http://mmsc/a?id=2"));
  // Adding the same notification again succeeds instead of failing as a duplicate.
  ASSERT_TRUE(MMSNotificationAdd("Modem - COM1", "http://mmsc/a?id=1"));  // again: fine
  Restart();
  // The notification is in the file, so it is still found after a restart.
  EXPECT_TRUE(MMSNotificationExist("Modem - COM1", "http://mmsc/a?id=1"));
}

// One error line for each of the five refused calls.
TEST_F(MessageIdTest, MissingArgumentsAreErrors) {
  EXPECT_FALSE(SMSCMessageIdAdd(nullptr, "id", "g", "", "", ""));
  // An empty id is refused like a missing one.
  EXPECT_FALSE(SMSCMessageIdAdd("c", "", "g", "", "", ""));
  EXPECT_FALSE(SMSCMessageIdGet2("c", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(MMSNotificationAdd("c", nullptr));
  EXPECT_FALSE(MMSNotificationExist(nullptr, "x"));
  std::vector<std::string> lines = ErrorLines::Take();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "user store: no connection name given");
  EXPECT_EQ(lines[1], "user store: no SMSC message id given");
}

TEST_F(MessageIdTest, DamagedStoreFailsCleanlyAndRecoversWhenReplaced) {
  // 300 records with 100-character gateway ids make the file large enough that half of it is still
  // more than its header.
  for (int i = 0; i < 300; ++i) {
    std::string id = "id" + std::to_string(i);
    ASSERT_TRUE(SMSCMessageIdAdd("c", id.c_str(), std::string(100, 'g').c_str(), "", "", ""));
  }
  Restart();  // closes the store, folding the journal into the file
  std::string good = Read(db_path());
  ASSERT_GT(good.size(), 16384u);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"garbage", std::string(5000, '\x01')},
      {"truncated", good.substr(0, good.size() / 2)},
      {"truncated header", good.substr(0, 60)},
  };
  for (const Case& c : cases) {
    // Each case restarts first, so no pooled connection keeps the file that is about to be
    // overwritten.
    Restart();
    Write(db_path(), c.content);
    ErrorLines::Take();
    // The add, the lookup and the notification check must each fail and report the damage.
    EXPECT_FALSE(SMSCMessageIdAdd("c", "id2", "g", "", "", "")) << c.name;
    EXPECT_FALSE(Get("c", "id1").ok) << c.name;
    EXPECT_FALSE(MMSNotificationExist("c", "x")) << c.name;
    std::vector<std::string> lines = ErrorLines::Take();
    // Three calls, three error lines, each naming the file and the reason.
    ASSERT_EQ(lines.size(), 3u) << c.name;
    for (const std::string& line : lines) {
      EXPECT_NE(line.find(db_path()), std::string::npos) << line;
      EXPECT_NE(line.find("damaged or is not a database"), std::string::npos) << line;
    }
  }
  // The administrator moves the damaged file away: the next call starts afresh.
  ASSERT_EQ(unlink(db_path().c_str()), 0);
  // Once the file is removed, the next add creates a new store.
  EXPECT_TRUE(SMSCMessageIdAdd("c", "id3", "g3", "", "", "")) << UserStoreLastError();
  EXPECT_EQ(Get("c", "id3").gateway_id, "g3");
}

TEST_F(MessageIdTest, ReceiptIdMatchAutoFindsOtherFormsOfANumericId) {
  // Recorded as the SMSC answered the submit; looked up as its receipts name it.
  const struct {
    const char* submitted;
    const char* receipt;
    bool found_with_auto;
  } cases[] = {
      {"1F", "31", true},
      {"31", "1F", true},
      {"0000001F", "1f", true},
      {"00123", "123", true},
      {"FFFFFFFF", "4294967295", true},
      {"1F", "32", false},
      {"25", "1F", false},  // "1F" is no decimal number: it is not 25
      {"ABC-1", "abc-1", false},
      {"99999999999999999999", "0", false},
  };
  // Numbers the cases; the number also serves as the expected gateway id.
  int n = 0;
  for (const auto& c : cases) {
    // A connection of each kind per case, so the cases do not see each other.
    std::string number = std::to_string(++n);
    std::string on = "SMPP - Auto " + number, off = "SMPP - Off " + number;
    // ReceiptIdMatch is read per connection from that connection's own section.
    ASSERT_TRUE(SMSIniWriteProfileString(on.c_str(), "ReceiptIdMatch", "Auto"));
    ASSERT_TRUE(SMSIniWriteProfileString(off.c_str(), "ReceiptIdMatch", "Off"));
    for (const std::string& connection : {on, off})
      ASSERT_TRUE(SMSCMessageIdAdd(connection.c_str(), c.submitted, number.c_str(), "u", "s", "r"));
    Found f = Get(on.c_str(), c.receipt);
    EXPECT_EQ(f.ok, c.found_with_auto) << c.submitted << " / " << c.receipt;
    EXPECT_EQ(f.gateway_id, c.found_with_auto ? number : "") << c.submitted;
    // With Off, only the exact text of the submitted id is found.
    EXPECT_EQ(Get(off.c_str(), c.receipt).ok, std::string(c.submitted) == c.receipt);
    EXPECT_EQ(Get(on.c_str(), c.submitted).gateway_id, number) << "the exact id still matches";
  }
  // The aliases live in the file: they survive a restart.
  Restart();
  // Case 2 stored "31"; "0031" is the same number with leading zeros.
  EXPECT_EQ(Get("SMPP - Auto 2", "0031").gateway_id, "2");
  // Case 1 stored "1F"; "001F" finds it, but a "0x" prefix is not read as the same number.
  EXPECT_EQ(Get("SMPP - Auto 1", "001F").gateway_id, "1");
  EXPECT_FALSE(Get("SMPP - Auto 1", "0x1F").ok);
}

// Threads whose first call finds no file yet all create it at the same
// moment; none may take the half-made file for a damaged one.
TEST_F(MessageIdTest, ThreadsCreatingTheFileTogetherAllSucceed) {
  // 50 rounds of 8 threads, each round starting from no database file.
  constexpr int kRounds = 50, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    Restart();
    // The database and its WAL side files are removed, so the first call of each round has to
    // create the file.
    for (const char* suffix : {"", "-wal", "-shm"}) (void)kel::fs::RemoveFile(db_path() + suffix);
    std::atomic<int> ready{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        std::string id = std::to_string(round) + "-" + std::to_string(t);
        if (!SMSCMessageIdAdd("c", id.c_str(), id.c_str(), "", "", "")) ++failures;
      });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> errors = ErrorLines::Take();
    ASSERT_EQ(failures.load(), 0) << "round " << round << ": " << (errors.empty() ? "" : errors[0]);
    // Thread 7's record from this round must be stored under its own id.
    EXPECT_EQ(Get("c", (std::to_string(round) + "-7").c_str()).gateway_id,
              std::to_string(round) + "-7");
  }
}

TEST_F(MessageIdTest, ThreadsAndAForkedChildShareTheStore) {
  constexpr int kThreads = 4, kEach = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (!SMSCMessageIdAdd("c", id.c_str(), id.c_str(), "", "", "")) ++failures;
        char g[US_ID_SIZE];
        // Each thread reads back its own id at once; a miss or another value counts as a failure.
        if (!SMSCMessageIdGet("c", id.c_str(), g, nullptr, nullptr, nullptr) || id != g) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << UserStoreLastError();

  // The child must not use the parent's pooled connections, and sees its data.
  int status = InChild([] {
    char g[US_ID_SIZE];
    // "3-199" is the last id written by thread 3, before the fork.
    if (!SMSCMessageIdGet("c", "3-199", g, nullptr, nullptr, nullptr)) return 1;
    if (std::string(g) != "3-199") return 2;
    // Exit status 0 only when the read and the child's own add both worked.
    return SMSCMessageIdAdd("c", "from-child", "child", "", "", "") ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  // The parent sees the record the child added.
  EXPECT_EQ(Get("c", "from-child").gateway_id, "child");
}

// ---- Message status records -------------------------------------------------

namespace status {

// A change holding only the id, the state and the rank; the other fields stay at their defaults.
StatusRecord Change(const char* id, const char* state, int rank) {
  StatusRecord r;
  r.id = id;
  r.state = state;
  r.state_rank = rank;
  return r;
}

// A rank-0 change with every submission field set.
StatusRecord Queued(const char* id) {
  StatusRecord r = Change(id, "queued", 0);
  r.account = "alice";
  r.recipient = "+447700900123";
  r.sender = "Shop";
  r.submitted_at = 1000;
  r.reference = "order-17";
  r.receipt_url = "http://app.example/receipt";
  r.report_mask = 9;
  return r;
}

// A rank-1 change carrying the sent time, the connection and the SMSC id.
StatusRecord Sent(const char* id) {
  StatusRecord r = Change(id, "sent", 1);
  r.sent_at = 1010;
  r.connection = "SMPP - Operator";
  r.smsc_message_id = "0A1B";
  return r;
}

// A rank-2 change carrying the done time and the error text.
StatusRecord Final(const char* id, const char* state, const char* error) {
  StatusRecord r = Change(id, state, 2);
  r.done_at = 1020;
  r.error = error;
  return r;
}

}  // namespace status

TEST_F(MessageIdTest, StatusChangesMergeWhateverOrderTheyArriveIn) {
  using namespace status;
  struct Case {
    const char* name;
    std::vector<StatusRecord> changes;
    const char* state;
    int64_t sent_at, done_at;
    const char* error;
  };
  // Rank -1 adds no progress of its own: this change brings only an error text.
  StatusRecord retry = Change("m", "queued", -1);
  retry.error = "Throttled -- SMPP - Operator";
  // A report that repeats "sent" without a rank.
  StatusRecord enroute = Change("m", "sent", -1);
  const Case cases[] = {
      {"in order",
       {Queued("m"), Sent("m"), Final("m", "delivered", "")},
       "delivered",
       1010,
       1020,
       ""},
      // A receipt resolved on another node before this one wrote the SMSC's answer.
      {"receipt first",
       {Queued("m"), Final("m", "delivered", ""), Sent("m")},
       "delivered",
       1010,
       1020,
       ""},
      // The submission written last (another node's writer was slower).
      {"queued last", {Sent("m"), Queued("m")}, "sent", 1010, 0, ""},
      {"retry notes the error only",
       {Queued("m"), retry},
       "queued",
       0,
       0,
       "Throttled -- SMPP - Operator"},
      {"retry then sent",
       {Queued("m"), retry, Sent("m")},
       "sent",
       1010,
       0,
       "Throttled -- SMPP - Operator"},
      {"intermediate report", {Queued("m"), Sent("m"), enroute}, "sent", 1010, 0, ""},
      {"undeliverable",
       {Queued("m"), Sent("m"), Final("m", "undeliverable", "UNDELIV err:001")},
       "undeliverable",
       1010,
       1020,
       "UNDELIV err:001"},
      {"gateway gives up",
       {Queued("m"), Final("m", "failed", "no route")},
       "failed",
       0,
       1020,
       "no route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StatusRecord> changes = c.changes;
    // The case name becomes the id, so each case writes its own record.
    for (StatusRecord& change : changes) change.id = c.name;  // a record per case
    std::vector<StatusRecord> now;
    ASSERT_TRUE(ApplyStatusChanges(changes, &now)) << UserStoreLastError();
    // One record is handed back for each change, in the order of the changes.
    ASSERT_EQ(now.size(), changes.size());  // each change's record, in order
    StatusRecord r;
    ASSERT_EQ(ReadStatusRecord(c.name, &r), US_ID_FOUND);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(now.back().state, c.state);
    EXPECT_EQ(r.sent_at, c.sent_at);
    EXPECT_EQ(r.done_at, c.done_at);
    EXPECT_EQ(r.error, c.error);
    // The submission fields come only from the rank-0 change, wherever it fell in the list.
    bool queued = c.changes.front().state_rank == 0 || c.changes.back().state_rank == 0;
    EXPECT_EQ(r.account, queued ? "alice" : "");
    EXPECT_EQ(r.report_mask, queued ? 9 : 0);
    EXPECT_EQ(r.submitted_at, queued ? 1000 : 0);
  }
}

// Every field of a record as a statement hands it back, for comparing two.
std::string Fields(const StatusRecord& r, std::string_view id_of) {
  std::string id = r.id;
  if (!id.empty()) id.replace(0, id_of.size(), "<id>");
  return id + "|" + r.account + "|" + r.recipient + "|" + r.sender + "|" + r.state + "|" +
         std::to_string(r.submitted_at) + "|" + std::to_string(r.sent_at) + "|" +
         std::to_string(r.done_at) + "|" + r.smsc_message_id + "|" + r.connection + "|" + r.error +
         "|" + r.reference + "|" + r.receipt_url + "|" + r.report_url + "|" +
         std::to_string(r.report_mask) + "|" + r.files;
}

// Several changes of one record in one batch are merged before they are
// written: the stored record, its rank and the record handed back after
// each change are what applying them one at a time gives.
TEST_F(MessageIdTest, ChangesOfOneRecordInABatchGiveWhatOneByOneGives) {
  using namespace status;
  // Carries the files' place and only updates a record that already exists.
  StatusRecord place = Change("", "queued", -1);  // the files' place (update_only)
  place.files = "alice/m.req\n";
  place.update_only = true;
  StatusRecord retry = Change("", "queued", -1);
  retry.error = "Throttled -- SMPP - Operator";
  StatusRecord receipt = Final("", "delivered", "");
  receipt.update_only = true;
  StatusRecord undeliv = Final("", "undeliverable", "UNDELIV err:001");
  undeliv.update_only = true;
  StatusRecord enroute = Change("", "sent", -1);
  // A second submission of the same id, with another sender, recipient, time and report mask.
  StatusRecord resubmitted = Queued("");
  resubmitted.sender = "Other";
  resubmitted.recipient = "+447700900999";
  resubmitted.submitted_at = 2000;
  resubmitted.report_mask = 0;
  StatusRecord failed = Final("", "failed", "no route");
  failed.connection = "SMPP - Operator";
  struct Case {
    const char* name;
    std::vector<StatusRecord> stored;  // applied before, one at a time
    std::vector<StatusRecord> batch;
  };
  const Case cases[] = {
      {"queued sent", {}, {Queued(""), Sent("")}},
      {"queued place sent", {}, {Queued(""), place, Sent("")}},
      {"to the end", {}, {Queued(""), place, Sent(""), receipt}},
      {"receipt before sent", {}, {Queued(""), receipt, Sent("")}},
      {"queued last", {}, {Sent(""), Queued("")}},
      {"retries", {}, {Queued(""), retry, retry, Sent("")}},
      {"gives up", {}, {Queued(""), retry, failed, Sent("")}},
      {"place before record", {}, {place, Queued(""), place}},
      {"receipts without record", {}, {receipt, undeliv}},
      {"report first", {}, {enroute, Queued(""), Sent("")}},
      {"stored queued", {Queued("")}, {place, Sent(""), undeliv}},
      {"stored delivered", {Queued(""), Sent(""), receipt}, {Sent(""), undeliv, retry}},
      {"stored then resubmitted", {Queued(""), Sent("")}, {resubmitted, place, Sent("")}},
      {"stored receipts only", {Queued("")}, {receipt, undeliv}},
  };
  // Both apply functions must merge a batch the same way.
  for (bool pending : {false, true}) {
    auto apply = pending ? ApplyPendingStatusChanges : ApplyStatusChanges;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pending ? " (pending)" : ""));
      // "p/" keeps the pending runs apart from the others and marks them for the listing at the
      // end.
      std::string prefix = pending ? "p/" : "";
      std::string single = prefix + c.name + "/single", merged = prefix + c.name + "/merged";
      std::vector<StatusRecord> now;
      // The stored changes go one at a time to both ids, so both records start out equal.
      for (const std::string& id : {single, merged}) {
        for (StatusRecord change : c.stored) {
          change.id = id;
          ASSERT_TRUE(apply({change}, &now)) << UserStoreLastError();
        }
      }
      std::vector<std::string> one_by_one;
      // Records what is handed back after each change applied alone, for comparing with the batch.
      for (StatusRecord change : c.batch) {
        change.id = single;
        ASSERT_TRUE(apply({change}, &now)) << UserStoreLastError();
        ASSERT_EQ(now.size(), 1u);
        one_by_one.push_back(Fields(now[0], single));
      }
      // The batch with another record's changes between its own.
      std::vector<StatusRecord> batch;
      // Each change is followed by one for another record, so the merge must pick out its own
      // changes; now[2 * i] is this record and now[2 * i + 1] the other.
      for (StatusRecord change : c.batch) {
        change.id = merged;
        batch.push_back(change);
        batch.push_back(Queued("other"));
      }
      ASSERT_TRUE(apply(batch, &now)) << UserStoreLastError();
      ASSERT_EQ(now.size(), batch.size());
      for (size_t i = 0; i < c.batch.size(); ++i) {
        EXPECT_EQ(Fields(now[2 * i], merged), one_by_one[i]) << "after change " << i;
        EXPECT_EQ(now[2 * i + 1].id, "other");
      }
      // The stored records, then again after changes of each rank (which
      // move the state only as far as the stored rank lets them).
      for (int probe = -1; probe <= 2; ++probe) {
        StatusRecord a, b;
        int found = ReadStatusRecord(single, &a);
        // Both records must be found, or both missing.
        EXPECT_EQ(ReadStatusRecord(merged, &b), found);
        EXPECT_EQ(Fields(b, merged), Fields(a, single)) << "probe " << probe;
        if (probe == 2) break;
        StatusRecord next = Change("", probe == 0 ? "sent" : "delivered", probe + 1);
        for (const std::string& id : {single, merged}) {
          next.id = id;
          ASSERT_TRUE(apply({next}, &now)) << UserStoreLastError();
        }
      }
    }
  }
  // Records kept for the shared store list the same, rank included, both ways.
  std::map<std::string, std::pair<std::string, std::string>> listed;  // single, merged
  // Lists the pending records; only the "p/" ids of this test are kept.
  for (const StatusRecord& r : PendingStatusRecords(1000)) {
    if (!r.id.starts_with("p/")) continue;
    // "p/name/single" is split at the last slash into the case name and which copy it is.
    size_t slash = r.id.rfind('/');
    std::string fields = Fields(r, r.id) + "|" + std::to_string(r.state_rank);
    auto& both = listed[r.id.substr(0, slash)];
    (r.id.substr(slash) == "/single" ? both.first : both.second) = fields;
  }
  // One entry per case, holding both copies.
  EXPECT_EQ(listed.size(), std::size(cases));
  for (const auto& [name, both] : listed) EXPECT_EQ(both.second, both.first) << name;
}

TEST_F(MessageIdTest, StatusRecordsKeepEveryFieldAcrossARestart) {
  using namespace status;
  std::vector<StatusRecord> now;
  // Texts go in as parameters: quotes and SQL stay plain text.
  StatusRecord q = Queued("20261214-0001");
  q.reference = "x'); DROP TABLE message_status; --";
  // The '%' sequences must be stored as plain text too.
  q.report_url = "http://app.example/dlr?type=%d&to=%p";
  ASSERT_TRUE(ApplyStatusChanges({q, Sent("20261214-0001")}, &now));
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].state, "queued");  // the record after each change
  EXPECT_EQ(now[1].state, "sent");
  Restart();
  StatusRecord r;
  ASSERT_EQ(ReadStatusRecord("20261214-0001", &r), US_ID_FOUND);
  EXPECT_EQ(r.id, "20261214-0001");
  EXPECT_EQ(r.account, "alice");
  EXPECT_EQ(r.recipient, "+447700900123");
  EXPECT_EQ(r.sender, "Shop");
  EXPECT_EQ(r.state, "sent");
  EXPECT_EQ(r.submitted_at, 1000);
  EXPECT_EQ(r.sent_at, 1010);
  EXPECT_EQ(r.smsc_message_id, "0A1B");
  EXPECT_EQ(r.connection, "SMPP - Operator");
  EXPECT_EQ(r.reference, "x'); DROP TABLE message_status; --");
  EXPECT_EQ(r.receipt_url, "http://app.example/receipt");
  EXPECT_EQ(r.report_url, "http://app.example/dlr?type=%d&to=%p");
  EXPECT_EQ(r.report_mask, 9);
  EXPECT_EQ(ReadStatusRecord("20261214-0002", &r), US_ID_NOT_FOUND);
  // An empty id finds nothing.
  EXPECT_EQ(ReadStatusRecord("", &r), US_ID_NOT_FOUND);
}

TEST_F(MessageIdTest, StatusRecordsExpireWithTheIds) {
  using namespace status;
  std::vector<StatusRecord> now;
  ASSERT_TRUE(ApplyStatusChanges({Queued("old")}, &now));
  // The same id in the message-id store, to show that both expire together.
  ASSERT_TRUE(SMSCMessageIdAdd("c", "old", "old", "", "", ""));
  StatusRecord r;
  AdvanceDays(14);
  EXPECT_EQ(ReadStatusRecord("old", &r), US_ID_FOUND);
  AdvanceDays(2);  // past the default of 15 days
  // At 16 days, past the retention, the status record is hidden as well.
  EXPECT_EQ(ReadStatusRecord("old", &r), US_ID_NOT_FOUND);
  EXPECT_FALSE(Get("c", "old").ok);
  // The hourly clean-up after a write deletes both for good.
  ASSERT_TRUE(ApplyStatusChanges({Queued("new")}, &now));
  // Raising the retention after the clean-up brings nothing back, so both records were deleted.
  ASSERT_TRUE(SMSIniWriteProfileString("RELAYCFG", "SMPPDataRetainDays", "30"));
  EXPECT_EQ(ReadStatusRecord("old", &r), US_ID_NOT_FOUND);
  EXPECT_FALSE(Get("c", "old").ok);
  EXPECT_EQ(ReadStatusRecord("new", &r), US_ID_FOUND);
}

// A receipt changes only a record that exists and has not expired; it
// never creates one, and the search indexes follow its state.
TEST_F(MessageIdTest, ReceiptChangesOnlyARecordThatExists) {
  using namespace status;
  std::vector<StatusRecord> now;
  ASSERT_TRUE(ApplyStatusChanges({Queued("old")}, &now));
  // Sixteen days old: past the retention, so a receipt must not revive it.
  AdvanceDays(16);  // past the default of 15 days, not yet purged
  StatusRecord receipt = Final("x", "delivered", "");
  receipt.update_only = true;
  // The receipt goes to an existing record, to an id that was never stored, and to the expired
  // record.
  std::vector<StatusRecord> changes = {Queued("m"), Sent("m"), receipt, receipt, receipt};
  changes[2].id = "m";
  changes[3].id = "missing";
  changes[4].id = "old";
  ASSERT_TRUE(ApplyStatusChanges(changes, &now)) << UserStoreLastError();
  ASSERT_EQ(now.size(), 5u);
  EXPECT_EQ(now[2].id, "m");
  EXPECT_EQ(now[2].state, "delivered");
  EXPECT_EQ(now[2].account, "alice");  // the stored fields come back with the change
  EXPECT_EQ(now[2].smsc_message_id, "0A1B");
  EXPECT_EQ(now[2].done_at, 1020);
  // An empty id in the record handed back means the change touched no record.
  EXPECT_EQ(now[3].id, "");
  EXPECT_EQ(now[4].id, "");
  StatusRecord r;
  EXPECT_EQ(ReadStatusRecord("missing", &r), US_ID_NOT_FOUND);
  // A search for "delivered" finds only the record the receipt changed, not the expired one.
  StatusQuery q;
  q.state = "delivered";
  q.limit = 10;
  std::vector<StatusRecord> found;
  ASSERT_TRUE(SearchStatusRecords(q, &found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "m");
  q.state = "sent";
  ASSERT_TRUE(SearchStatusRecords(q, &found));
  // The record left "sent" for "delivered", so no search for "sent" finds it.
  EXPECT_TRUE(found.empty());
}

// A store made before records kept their files' place gets the column on
// first use; its records read back with none and take one later.
TEST_F(MessageIdTest, OlderStoreGainsTheFilesColumn) {
  using namespace status;
  // Restart first, so no pooled connection holds the file that is removed.
  Restart();
  std::remove(db_path().c_str());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
  // The older table has every column but the files; created_ms is the current time in
  // milliseconds, so the row is inside the retention.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE message_status ("
                         "id TEXT PRIMARY KEY NOT NULL, account TEXT NOT NULL, "
                         "recipient TEXT NOT NULL, sender TEXT NOT NULL, state TEXT NOT NULL, "
                         "state_rank INTEGER NOT NULL, submitted_at INTEGER NOT NULL, "
                         "sent_at INTEGER NOT NULL, done_at INTEGER NOT NULL, "
                         "smsc_message_id TEXT NOT NULL, connection TEXT NOT NULL, "
                         "error TEXT NOT NULL, reference TEXT NOT NULL, "
                         "receipt_url TEXT NOT NULL, report_url TEXT NOT NULL, "
                         "report_mask INTEGER NOT NULL, created_ms INTEGER NOT NULL) "
                         "WITHOUT ROWID; "
                         "INSERT INTO message_status VALUES ('old', 'alice', '+44', 'Shop', "
                         "'queued', 0, 1000, 0, 0, '', '', '', '', '', '', 0, "
                         "CAST(strftime('%s','now') AS INTEGER) * 1000)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  StatusRecord r;
  // The first use adds the column; the old row reads back with no files.
  ASSERT_EQ(ReadStatusRecord("old", &r), US_ID_FOUND) << UserStoreLastError();
  EXPECT_EQ(r.account, "alice");
  EXPECT_EQ(r.files, "");
  StatusRecord place = Change("old", "queued", -1);
  place.files = "alice/old.req\n";
  std::vector<StatusRecord> now;
  ASSERT_TRUE(ApplyStatusChanges({place, Sent("old")}, &now)) << UserStoreLastError();
  ASSERT_EQ(ReadStatusRecord("old", &r), US_ID_FOUND);
  EXPECT_EQ(r.files, "alice/old.req\n");  // a change without files keeps them
  EXPECT_EQ(r.state, "sent");
  EXPECT_EQ(r.account, "alice");
}

TEST_F(MessageIdTest, StatusBatchIsOneTransaction) {
  using namespace status;
  std::vector<StatusRecord> now;
  ASSERT_TRUE(ApplyStatusChanges({Queued("a")}, &now));
  // A trigger makes the last change of a batch fail: none of it may stay.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
  // The trigger aborts any insert of the id "bad".
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE INSERT ON message_status "
                         "WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  Restart();  // connections prepared before the trigger existed are gone
  // The update of "a" and the insert of "b" come before the aborted insert and must be undone with
  // it.
  EXPECT_FALSE(ApplyStatusChanges({Sent("a"), Queued("b"), Queued("bad")}, &now));
  // A failed batch hands back no records.
  EXPECT_TRUE(now.empty());
  EXPECT_FALSE(ErrorLines::Take().empty());
  StatusRecord r;
  EXPECT_EQ(ReadStatusRecord("b", &r), US_ID_NOT_FOUND);
  ASSERT_EQ(ReadStatusRecord("a", &r), US_ID_FOUND);
  // "a" keeps the state it had before the batch.
  EXPECT_EQ(r.state, "queued");
  // The store still works afterwards.
  ASSERT_TRUE(ApplyStatusChanges({Sent("a")}, &now)) << UserStoreLastError();
  ASSERT_EQ(ReadStatusRecord("a", &r), US_ID_FOUND);
  EXPECT_EQ(r.state, "sent");
}

}  // namespace
TEST_F(MessageIdTest, StatusSearchFiltersNewestFirstAndPages) {
  using namespace status;
  struct Row {
    const char* id;
    const char* recipient;
    const char* sender;
    const char* account;
    const char* state;
    int64_t at;
  };
  const Row rows[] = {
      {"m1", "+447700900001", "Shop", "alice", "delivered", 100},
      {"m2", "+447700900002", "Shop", "alice", "sent", 200},
      {"m3", "+33612345678", "+447700900001", "bob", "delivered", 300},
      {"m4", "+4477009", "Shop", "bob", "failed", 400},
      {"m5", "+44770\xFF", "Shop", "carol", "queued", 500},
      {"m6", "+44771", "x'; DROP TABLE message_status; --", "carol", "queued", 600},
  };
  std::vector<StatusRecord> changes, now;
  for (const Row& row : rows) {
    // One rank-0 change per row, with its state and submission time.
    StatusRecord r = Change(row.id, row.state, 0);
    r.recipient = row.recipient;
    r.sender = row.sender;
    r.account = row.account;
    r.submitted_at = row.at;
    changes.push_back(r);
  }
  ASSERT_TRUE(ApplyStatusChanges(changes, &now)) << UserStoreLastError();

  struct Case {
    const char* name;
    StatusQuery query;
    std::vector<std::string> ids;
  };
  // Builds a query by applying each setter in order, through a fold expression.
  auto q = [](auto&&... set) {
    StatusQuery query;
    (set(query), ...);
    return query;
  };
  // Makes a setter for the phone filter, which matches the recipient or the sender.
  auto phone = [](const char* v) { return [v](StatusQuery& x) { x.phone = v; }; };
  const Case cases[] = {
      {"everything, newest first", q(), {"m6", "m5", "m4", "m3", "m2", "m1"}},
      {"number as recipient or sender", q(phone("+447700900001")), {"m3", "m1"}},
      {"prefix", q(phone("+44770*")), {"m5", "m4", "m3", "m2", "m1"}},
      {"prefix ending in 0xFF", q(phone("+44770\xFF*")), {"m5"}},
      {"prefix is not a wildcard inside", q(phone("+4477*1")), {}},
      {"a lone star matches everything", q(phone("*")), {"m6", "m5", "m4", "m3", "m2", "m1"}},
      {"quotes are data", q(phone("x'; DROP TABLE message_status; --")), {"m6"}},
      {"SQL wildcards are data", q(phone("+44%")), {}},
      {"account", q([](StatusQuery& x) { x.account = "alice"; }), {"m2", "m1"}},
      {"status and prefix",
       q(phone("+44*"), [](StatusQuery& x) { x.state = "delivered"; }),
       {"m3", "m1"}},
      {"id", q([](StatusQuery& x) { x.id = "m4"; }), {"m4"}},
      {"time range",
       q([](StatusQuery& x) {
         x.from = 200;
         x.to = 400;
       }),
       {"m4", "m3", "m2"}},
      {"page",
       q([](StatusQuery& x) {
         x.offset = 2;
         x.limit = 3;
       }),
       {"m4", "m3", "m2"}},
  };
  for (const Case& c : cases) {
    std::vector<StatusRecord> found;
    ASSERT_TRUE(SearchStatusRecords(c.query, &found)) << c.name << ": " << UserStoreLastError();
    std::vector<std::string> ids;
    for (const StatusRecord& r : found) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  StatusRecord r;
  EXPECT_EQ(ReadStatusRecord("m6", &r), US_ID_FOUND);  // the table is still there
  // The prefix end adds one to the last byte: "ab" gives "ac".
  EXPECT_EQ(StatusPrefixEnd("ab"), "ac");
  // Trailing \xFF bytes are dropped before the add, so "a\xFF\xFF" gives "b".
  EXPECT_EQ(StatusPrefixEnd("a\xFF\xFF"), "b");
  // A prefix of only \xFF bytes has no end, so the result is empty.
  EXPECT_EQ(StatusPrefixEnd("\xFF"), "");
}

TEST_F(MessageIdTest, StatusSearchUsesTheIndexes) {
  // The plan of every kind of search names an index, never a scan of the table.
  std::vector<StatusRecord> now;
  ASSERT_TRUE(ApplyStatusChanges({status::Queued("a")}, &now));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
  const char* filters[] = {
      "(recipient = '1' OR sender = '1')",
      "((recipient >= '+44' AND recipient < '+45') OR (sender >= '+44' AND sender < '+45'))",
      "account = 'a'",
      "state = 'sent'",
      "submitted_at >= 5",
      "id = 'x'"};
  for (const char* filter : filters) {
    // A query shaped like a search: the created_ms filter, one filter from the list, newest first,
    // limit 51.
    std::string sql = std::string(
                          "EXPLAIN QUERY PLAN SELECT id FROM message_status WHERE "
                          "created_ms >= 0 AND ") +
                      filter + " ORDER BY submitted_at DESC, id DESC LIMIT 51";
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << filter;
    std::string plan;
    while (sqlite3_step(s) == SQLITE_ROW)
      plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + "; ";
    sqlite3_finalize(s);
    EXPECT_TRUE(plan.find("INDEX") != std::string::npos ||
                plan.find("PRIMARY KEY") != std::string::npos)
        << filter << ": " << plan;
    // "SCAN message_status;" with the separator after it is a scan of the whole table; a scan
    // through an index names that index instead.
    EXPECT_EQ(plan.find("SCAN message_status;"), std::string::npos) << filter << ": " << plan;
  }
  sqlite3_close(db);
}

TEST_F(MessageIdTest, StatusPrefixSearchGivesTheNewestWhetherMatchesAreDenseOrSparse) {
  // 20100 records, newest last: "+49" only among the oldest 60 and the newest
  // 5, "+44" everywhere else. Either way the newest matches come first.
  constexpr int kCount = 20100;
  std::vector<StatusRecord> batch, now;
  for (int i = 0; i < kCount; ++i) {
    // The ids run from r100000 up and all have the same length, so their text order is their
    // numeric order.
    StatusRecord r = status::Change(("r" + std::to_string(100000 + i)).c_str(), "sent", 0);
    // "+49" goes to i below 60 and i from 20095 up; all others get "+44".
    bool german = i < 60 || i >= kCount - 5;
    r.recipient = (german ? "+4915" : "+4477") + std::to_string(i);
    r.sender = "Shop";
    r.submitted_at = 1000 + i;
    batch.push_back(r);
    // Applied in batches of 1000: twenty full batches and a last one of 100.
    if (batch.size() == 1000 || i + 1 == kCount) {
      ASSERT_TRUE(ApplyStatusChanges(batch, &now)) << UserStoreLastError();
      batch.clear();
    }
  }
  auto ids = [](const char* phone, unsigned offset, unsigned limit) {
    StatusQuery q;
    q.phone = phone;
    q.offset = offset;
    q.limit = limit;
    std::vector<StatusRecord> found;
    EXPECT_TRUE(SearchStatusRecords(q, &found)) << UserStoreLastError();
    std::vector<int> out;
    // Turns each id back into its i.
    for (const StatusRecord& r : found) out.push_back(std::stoi(r.id.substr(1)) - 100000);
    return out;
  };
  auto expected = [](std::initializer_list<std::pair<int, int>> ranges) {
    std::vector<int> out;  // each range from its first down to its last, inclusive
    for (auto [from, to] : ranges)
      for (int i = from; i >= to; --i) out.push_back(i);
    return out;
  };
  // The newest 5, 20099 down to 20095, then the oldest from 59 down to 14: 5 + 46 = 51.
  EXPECT_EQ(ids("+49*", 0, 51), expected({{kCount - 1, kCount - 5}, {59, 14}}));
  // The newest "+44" record is 20094; 51 of them run down to 20044.
  EXPECT_EQ(ids("+44*", 0, 51), expected({{kCount - 6, kCount - 56}}));
  // Skipping 100 from 20094 starts at 19994, and 3 records reach 19992.
  EXPECT_EQ(ids("+44*", 100, 3), expected({{kCount - 106, kCount - 108}}));
  // A page beyond the window is read from the index ranges.
  EXPECT_EQ(ids("+4477*", 19990, 50), expected({{104, 60}}));
}

}  // namespace userstore::testing
