// The SQL id store against a real PostgreSQL: connection strings are logged
// without their password, a silent server costs no more than the deadline,
// ids round-trip byte for byte, the schema is made once and kept, a server
// restart is survived by the pooled sessions, and a database that goes away
// and comes back is survived by the user store without losing an id.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridges/sqlstore/conninfo.h"
#include "bridges/sqlstore/pg_session.h"
#include "bridges/sqlstore/store.h"
#include "tests/support/postgres_server.h"
#include "userstore/account_fields.h"
#include "userstore/userstore.h"

namespace kel::testing {
namespace {

TEST(ConnectionStringTest, PasswordNeverAppearsInTheLoggedForm) {
  struct Case {
    const char* conninfo;
    const char* must_show;
  };
  const Case cases[] = {
      {"host=db1 dbname=ids user=relay password=s3cret", "host='db1'"},
      {"host=db1 password='s3cret with space' user=relay", "user='relay'"},
      {"postgresql://relay:s3cret@db1:5433/ids", "port='5433'"},
      {"postgresql://relay@db1/ids?password=s3cret", "dbname='ids'"},
  };
  for (const Case& c : cases) {
    std::string masked = sqlstore::MaskedConnectionString(c.conninfo);
    EXPECT_EQ(masked.find("s3cret"), std::string::npos) << masked;
    EXPECT_NE(masked.find("password=********"), std::string::npos) << masked;
    EXPECT_NE(masked.find(c.must_show), std::string::npos) << masked;
  }
  std::string bad = sqlstore::MaskedConnectionString("host=db1 password=s3cret broken");
  EXPECT_EQ(bad.find("s3cret"), std::string::npos) << bad;
  EXPECT_FALSE(sqlstore::ConnectionStringParses("host=db1 password=s3cret broken"));
}

// A server that takes the connection and never answers: connecting gives
// up at the deadline with a clear reason instead of hanging.
TEST(PgSessionTest, SilentServerFailsAtTheDeadline) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(fd, 4), 0);  // the kernel completes the handshake; nobody answers
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + " dbname=x user=x";
  sqlstore::PgSession s;
  Status st = s.Connect(sqlstore::MakeConnectParams(conninfo, "pw"),
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("no answer in time"), std::string::npos) << st.message();
  EXPECT_FALSE(s.connected());
  close(fd);
}

std::vector<std::string> g_log;
void Collect(int, const char* line) { g_log.push_back(line); }

class SqlStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why = PostgresServer::Unavailable();
    if (!why.empty()) return;
    std::string error;
    server_ = PostgresServer::Start(&error).release();
    ASSERT_NE(server_, nullptr) << error;
    sqlstore::StoreSettings s = sqlstore::ReadSettings(server_->conninfo(), "");
    ASSERT_TRUE(sqlstore::Open(s, &Collect));
  }
  static void TearDownTestSuite() {
    UserStoreSetMessageIdBackend(nullptr);
    sqlstore::CloseAll();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    std::string why = PostgresServer::Unavailable();
    // The test command installs PostgreSQL: without it this test fails
    // rather than passing unseen.
    if (!why.empty()) GTEST_FAIL() << why;
    ASSERT_NE(server_, nullptr);
  }

  struct Found {
    int rc = 0;
    std::string gateway, account, sender, recipient;
  };
  static Found Get(const char* connection, const char* id) {
    char g[US_ID_SIZE], a[US_ID_SIZE], s[US_ID_SIZE], r[US_ID_SIZE];
    Found f;
    f.rc = sqlstore::GetSmsc(connection, id, g, a, s, r, nullptr);
    f.gateway = g;
    f.account = a;
    f.sender = s;
    f.recipient = r;
    return f;
  }
  static bool WaitAvailable() {
    for (int i = 0; i < 100; ++i) {
      if (Get("probe", "probe").rc != -1) return true;
      usleep(100000);
    }
    return false;
  }

  static PostgresServer* server_;
};
PostgresServer* SqlStoreTest::server_ = nullptr;

TEST_F(SqlStoreTest, IdsRoundTripByteForByteAndConnectionsIgnoreCase) {
  // 8-bit texts that are not UTF-8 (a Windows code page) must store as sent.
  const std::string latin1 = "Caf\xE9 \xFF\x80";
  ASSERT_EQ(
      sqlstore::AddSmsc("SMPP - Operator", "0A1B", "N1-0000002A", "alice", latin1.c_str(), "+4477"),
      1);
  Found f = Get("smpp - operator", "0A1B");
  EXPECT_EQ(f.rc, 1);
  EXPECT_EQ(f.gateway, "N1-0000002A");
  EXPECT_EQ(f.account, "alice");
  EXPECT_EQ(f.sender, latin1);
  EXPECT_EQ(f.recipient, "+4477");
  EXPECT_EQ(Get("SMPP - Operator", "0a1b").rc, 0);  // SMSC ids keep their case
  EXPECT_EQ(Get("SMPP - Other", "0A1B").rc, 0);
  // A second add of the pair replaces the first.
  ASSERT_EQ(sqlstore::AddSmsc("SMPP - Operator", "0A1B", "N2-00000001", "", "", ""), 1);
  EXPECT_EQ(Get("SMPP - Operator", "0A1B").gateway, "N2-00000001");
  // Quotes and SQL in values are data, never SQL.
  const char* nasty = "x'); DROP TABLE smsc_message_ids; --";
  ASSERT_EQ(sqlstore::AddSmsc("c", nasty, nasty, nasty, "", ""), 1);
  EXPECT_EQ(Get("c", nasty).gateway, nasty);
  // MMS ids.
  char g[US_ID_SIZE], v[US_ID_SIZE];
  ASSERT_EQ(sqlstore::AddMms("mms-1@mmsc", "N1-00000007", "vasp-a"), 1);
  EXPECT_EQ(sqlstore::GetMms("mms-1@mmsc", g, v), 1);
  EXPECT_STREQ(g, "N1-00000007");
  EXPECT_STREQ(v, "vasp-a");
  EXPECT_EQ(sqlstore::GetMms("mms-2@mmsc", g, v), 0);
  EXPECT_EQ(sqlstore::AddSmsc("", "id", "g", "", "", ""), 0);
}

// Records are kept for the retention in days (15 by default): a day-old
// record is still found, one older than the retention is not.
TEST_F(SqlStoreTest, RecordsAgeInDays) {
  for (const char* id : {"aged-1d", "aged-16d"}) {
    ASSERT_EQ(sqlstore::AddSmsc("SMPP - Aged", id, id, "", "", ""), 1);
    ASSERT_EQ(sqlstore::AddMms(id, id, ""), 1);
  }
  for (const char* table : {"smsc_message_ids", "mms_message_ids"}) {
    std::string key = std::string(table) == "smsc_message_ids" ? "smsc_id" : "message_id";
    for (const char* age : {"1", "16"}) {
      std::string id = "aged-" + std::string(age) + "d";
      server_->Sql("UPDATE " + std::string(table) + " SET created_at = now() - interval '" + age +
                   " days' WHERE " + key + " = convert_to('" + id + "', 'UTF8')");
    }
  }
  EXPECT_EQ(Get("SMPP - Aged", "aged-1d").gateway, "aged-1d");
  EXPECT_EQ(Get("SMPP - Aged", "aged-16d").rc, 0);
  char g[US_ID_SIZE], v[US_ID_SIZE];
  EXPECT_EQ(sqlstore::GetMms("aged-1d", g, v), 1);
  EXPECT_EQ(sqlstore::GetMms("aged-16d", g, v), 0);
}

TEST_F(SqlStoreTest, SchemaIsVersionedAndMadeOnce) {
  ASSERT_EQ(sqlstore::AddSmsc("c", "schema", "g", "", "", ""), 1);
  EXPECT_EQ(server_->Sql("SELECT string_agg(version::text, ',' ORDER BY version) FROM "
                         "kel_schema_version"),
            "1,2,3,4,5,6\n");
  // New sessions (after closing all) find the schema current and add nothing.
  sqlstore::CloseAll();
  ASSERT_EQ(sqlstore::AddSmsc("c", "schema2", "g", "", "", ""), 1);
  EXPECT_EQ(server_->Sql("SELECT count(*) FROM kel_schema_version"), "6\n");
  EXPECT_EQ(server_->Sql("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes"
                         " WHERE tablename = 'message_status'"),
            "message_status_created,message_status_pkey,message_status_recipient,"
            "message_status_sender,message_status_submitted\n");
}

// Status records in the shared store follow the same merge rules as the
// local store: changes arriving out of order leave the right record, a
// receipt for a message without a record changes nothing, and texts
// round-trip byte for byte.
struct StatusChange {
  std::string id, account, state, smsc_id, error;
  int rank;
  int64_t sent_at = 0, done_at = 0;
  bool update_only = false;
};

std::vector<std::optional<std::vector<std::string>>> g_rows;
void CollectRows(void*, unsigned index, const SqlStatusRecord* r) {
  if (index >= g_rows.size()) g_rows.resize(index + 1);
  if (r)
    g_rows[index] = std::vector<std::string>{r->id,
                                             r->account,
                                             r->state,
                                             r->smsc_message_id,
                                             r->error,
                                             std::to_string(r->sent_at),
                                             std::to_string(r->done_at),
                                             std::to_string(r->report_mask)};
}

int Apply(const std::vector<StatusChange>& changes) {
  std::vector<SqlStatusRecord> c;
  for (const StatusChange& s : changes) {
    SqlStatusRecord r{};
    r.id = s.id.c_str();
    r.account = s.account.c_str();
    r.recipient = r.sender = r.connection = r.reference = r.receipt_url = r.report_url = "";
    r.state = s.state.c_str();
    r.state_rank = s.rank;
    r.sent_at = s.sent_at;
    r.done_at = s.done_at;
    r.smsc_message_id = s.smsc_id.c_str();
    r.error = s.error.c_str();
    r.report_mask = s.account.empty() ? 0 : 9;
    r.update_only = s.update_only;
    c.push_back(r);
  }
  g_rows.clear();
  return sqlstore::ApplyStatus(c.data(), static_cast<unsigned>(c.size()), &CollectRows, nullptr);
}

TEST_F(SqlStoreTest, StatusRecordsMergeWhateverOrderTheyArriveIn) {
  const std::string latin1 = "Caf\xE9 \xFF";
  // Queued, then the receipt's outcome, then the SMSC's answer (late).
  ASSERT_EQ(Apply({{"st-1", latin1, "queued", "", "", 0},
                   {"st-1", "", "delivered", "", "", 2, 0, 1020},
                   {"st-1", "", "sent", "S1", "", 1, 1010}}),
            1);
  ASSERT_EQ(g_rows.size(), 3u);
  ASSERT_TRUE(g_rows[2]);
  EXPECT_EQ(*g_rows[2],
            (std::vector<std::string>{"st-1", latin1, "delivered", "S1", "", "1010", "1020", "9"}));
  // A receipt for a message without a record: nothing stored, null handed back.
  ASSERT_EQ(Apply({{"st-none", "", "delivered", "", "", 2, 0, 1020, true},
                   {"st-1", "", "sent", "", "ENROUTE", -1, 0, 0, true}}),
            1);
  ASSERT_EQ(g_rows.size(), 2u);
  EXPECT_FALSE(g_rows[0]);
  ASSERT_TRUE(g_rows[1]);
  EXPECT_EQ((*g_rows[1])[2], "delivered");  // an intermediate report moves nothing
  g_rows.clear();
  EXPECT_EQ(sqlstore::GetStatus("st-none", &CollectRows, nullptr), 0);
  EXPECT_EQ(sqlstore::GetStatus("st-1", &CollectRows, nullptr), 1);
  ASSERT_EQ(g_rows.size(), 1u);
  EXPECT_EQ((*g_rows[0])[1], latin1);
  // Quotes and SQL in values are data.
  const char* nasty = "x'); DROP TABLE message_status; --";
  ASSERT_EQ(Apply({{nasty, nasty, "queued", "", "", 0}}), 1);
  EXPECT_EQ(sqlstore::GetStatus(nasty, &CollectRows, nullptr), 1);
  EXPECT_EQ(server_->Sql("SELECT count(*) FROM message_status"), "2\n");
}

// The search takes the same filters as the local store's: a number matches
// the recipient or the sender, exactly or by prefix; the newest come first.
TEST_F(SqlStoreTest, StatusSearchFiltersAndPagesNewestFirst) {
  struct Row {
    std::string id, account, recipient, sender, state;
    int64_t submitted_at;
  };
  const Row rows[] = {
      {"s1", "alice", "+447700900001", "Shop", "delivered", 100},
      {"s2", "alice", "+447700900002", "Shop", "failed", 200},
      {"s3", "bob", "+447700900011", "+447700900001", "delivered", 300},
      {"s4", "bob", "+3361234", "Shop", "queued", 400},
      {"s5", "alice", "\xFF\xFF", "Shop", "delivered", 500},
  };
  (void)server_->Sql("DELETE FROM message_status");  // the records of earlier tests
  std::vector<SqlStatusRecord> changes;
  for (const Row& r : rows) {
    SqlStatusRecord c{};
    c.id = r.id.c_str();
    c.account = r.account.c_str();
    c.recipient = r.recipient.c_str();
    c.sender = r.sender.c_str();
    c.state = r.state.c_str();
    c.submitted_at = r.submitted_at;
    c.smsc_message_id = c.connection = c.error = c.reference = c.receipt_url = c.report_url = "";
    changes.push_back(c);
  }
  ASSERT_EQ(sqlstore::ApplyStatus(changes.data(), static_cast<unsigned>(changes.size()), nullptr,
                                  nullptr),
            1);
  struct Case {
    const char* phone = "";
    const char* id = "";
    const char* account = "";
    const char* state = "";
    int64_t from = 0, to = 0;
    unsigned offset = 0, limit = 50;
    std::string found;  // ids in order
  };
  const Case cases[] = {
      {.found = "s5 s4 s3 s2 s1"},
      {.phone = "+447700900001", .found = "s3 s1"},  // as recipient and as sender
      {.phone = "+447700900001*", .found = "s3 s1"},
      {.phone = "+4477009000*", .found = "s3 s2 s1"},
      {.phone = "+4477009000*", .account = "bob", .found = "s3"},
      {.phone = "+33*", .found = "s4"},
      {.phone = "\xFF*", .found = "s5"},  // a prefix without an end
      {.phone = "*", .found = "s5 s4 s3 s2 s1"},
      {.phone = "+4477009000", .found = ""},  // no star: exact only
      {.phone = "x' OR '1'='1*", .found = ""},
      {.state = "delivered", .found = "s5 s3 s1"},
      {.account = "alice", .from = 150, .to = 500, .found = "s5 s2"},
      {.from = 200, .to = 300, .found = "s3 s2"},
      {.id = "s2", .found = "s2"},
      {.id = "s2", .state = "delivered", .found = ""},
      {.phone = "+447700900002", .id = "s2", .found = "s2"},
      {.phone = "+447700900001", .id = "s2", .found = ""},
      {.offset = 1, .limit = 2, .found = "s4 s3"},
  };
  for (const Case& c : cases) {
    SqlStatusQuery q{c.phone, c.id, c.account, c.state, c.from, c.to, c.offset, c.limit};
    g_rows.clear();
    ASSERT_EQ(sqlstore::SearchStatus(&q, &CollectRows, nullptr), 1) << c.phone;
    std::string found;
    for (const auto& row : g_rows)
      if (row) found += (found.empty() ? "" : " ") + (*row)[0];
    EXPECT_EQ(found, c.found) << "phone=" << c.phone << " id=" << c.id << " account=" << c.account
                              << " state=" << c.state << " offset=" << c.offset;
  }
}

// Charges in turn against one account: each limit refuses exactly what would
// pass it and changes nothing, a refund gives back counters and credits,
// and a forced charge (messages accepted while the store was away) goes
// through any limit without taking the balance below 0.
TEST_F(SqlStoreTest, ChargesHoldEveryLimitAndRefundsGiveBack) {
  const int32_t day = 20261214, month = 202612;
  int64_t balance = 0;
  ASSERT_EQ(sqlstore::AccountAddCredits("Ida", 5, false, &balance), 1);
  EXPECT_EQ(balance, 5);
  EXPECT_EQ(sqlstore::AccountAddCredits("IDA", 99, true, &balance), 0);  // has one already
  struct Step {
    int32_t count;
    int64_t day_limit, month_limit;
    int want;
    int64_t balance_after;
  };
  const Step steps[] = {
      {2, 3, 10, SQLSTORE_CHARGED, 3},         {2, 3, 10, SQLSTORE_OVER_DAY_LIMIT, 3},  // 2 + 2 > 3
      {1, 3, 2, SQLSTORE_OVER_MONTH_LIMIT, 3},                                          // 2 + 1 > 2
      {1, 3, 10, SQLSTORE_CHARGED, 2},         {3, -1, -1, SQLSTORE_OVER_CREDIT, 2},
      {2, -1, -1, SQLSTORE_CHARGED, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(sqlstore::AccountCharge("ida", s.count, day, s.day_limit, month, s.month_limit, false,
                                      &balance),
              s.want)
        << s.count;
    int64_t now = -1;
    ASSERT_EQ(sqlstore::AccountCredits("ida", &now), 1);
    EXPECT_EQ(now, s.balance_after);
  }
  int64_t today = 0, in_month = 0;
  ASSERT_EQ(sqlstore::AccountUsage("ida", day, month, &today, &in_month), 1);
  EXPECT_EQ(today, 5);
  EXPECT_EQ(in_month, 5);
  ASSERT_EQ(sqlstore::AccountRefund("ida", 2, day, month, true), 1);
  ASSERT_EQ(sqlstore::AccountUsage("ida", day, month, &today, &in_month), 1);
  EXPECT_EQ(today, 3);
  ASSERT_EQ(sqlstore::AccountCredits("ida", &balance), 1);
  EXPECT_EQ(balance, 2);
  EXPECT_EQ(sqlstore::AccountCharge("ida", 9, day, 1, month, 1, true, &balance), SQLSTORE_CHARGED);
  EXPECT_EQ(balance, 0);
  // Without a balance only the counters are charged.
  EXPECT_EQ(sqlstore::AccountCharge("jon", 4, day, -1, month, -1, false, &balance),
            SQLSTORE_CHARGED);
  EXPECT_EQ(balance, -1);
  EXPECT_EQ(sqlstore::AccountCredits("jon", &balance), 0);
}

// Many threads charging one balance at once spend it exactly.
TEST_F(SqlStoreTest, ConcurrentChargesSpendABalanceExactly) {
  int64_t balance = 0;
  ASSERT_EQ(sqlstore::AccountAddCredits("kim", 100, false, &balance), 1);
  std::atomic<int> charged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        int64_t left = 0;
        if (sqlstore::AccountCharge("kim", 1, 20261214, 150, 202612, -1, false, &left) ==
            SQLSTORE_CHARGED)
          ++charged;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(charged.load(), 100);
  ASSERT_EQ(sqlstore::AccountCredits("kim", &balance), 1);
  EXPECT_EQ(balance, 0);
}

// Accounts round-trip every field; a put that must not replace keeps the
// stored record; names compare ignoring case.
TEST_F(SqlStoreTest, AccountsRoundTripAndAreNeverOverwrittenByACopy) {
  SMSUserRecord r{};
  snprintf(r.UserName, sizeof r.UserName, "Lena");
  snprintf(r.PasswordHash, sizeof r.PasswordHash, "scheme$1$ab$cd");
  snprintf(r.FullName, sizeof r.FullName, "Caf\xE9");
  r.MessageLimitPerDay = -7;
  r.MessageLimitPerMonth = 70000;
  r.EnableSmppLogin = 1;
  r.WebOptions = 180;
  snprintf(r.ThrottleSpeed, sizeof r.ThrottleSpeed, "5/1/2");
  int64_t before = 0, after = 0;
  ASSERT_EQ(sqlstore::AccountGeneration(&before), 1);
  ASSERT_EQ(sqlstore::AccountPut(&r, true), 1);
  SMSUserRecord other = r;
  snprintf(other.UserName, sizeof other.UserName, "LENA");
  snprintf(other.PasswordHash, sizeof other.PasswordHash, "other");
  EXPECT_EQ(sqlstore::AccountPut(&other, false), 0);
  ASSERT_EQ(sqlstore::AccountGeneration(&after), 1);
  EXPECT_EQ(after, before + 1);
  std::vector<SMSUserRecord> all;
  auto each = [](void* context, const SMSUserRecord* record) {
    static_cast<std::vector<SMSUserRecord>*>(context)->push_back(*record);
  };
  ASSERT_EQ(sqlstore::AccountList(each, &all, &after), 1);
  auto lena = std::find_if(all.begin(), all.end(), [](const SMSUserRecord& x) {
    return std::string(x.UserName) == "Lena";
  });
  ASSERT_NE(lena, all.end());
  for (const userstore::accounts::Column& c : userstore::accounts::kColumns)
    EXPECT_EQ(
        memcmp(userstore::accounts::FieldAt(*lena, c), userstore::accounts::FieldAt(r, c), c.size),
        0)
        << c.name;
  EXPECT_EQ(sqlstore::AccountDelete("lena"), 1);
  EXPECT_EQ(sqlstore::AccountDelete("lena"), 0);
}

// Sessions pooled before a server restart are stale; the first call after
// it is served on a fresh session instead of failing.
TEST_F(SqlStoreTest, ServerRestartIsServedOnAFreshSession) {
  ASSERT_EQ(sqlstore::AddSmsc("c", "pooled", "g1", "", "", ""), 1);
  ASSERT_TRUE(server_->Stop());
  ASSERT_TRUE(server_->Restart());
  EXPECT_EQ(sqlstore::AddSmsc("c", "fresh", "g2", "", "", ""), 1);
  EXPECT_EQ(Get("c", "pooled").gateway, "g1");
  EXPECT_TRUE(sqlstore::Available());
}

// With the store registered in the user store: ids added while the database
// is down are kept locally (and resolve on this node), look-ups of other
// ids say "unavailable", and once it is back the pending ids reach it.
TEST_F(SqlStoreTest, DatabaseAwayAndBackLosesNoId) {
  USMessageIdBackend backend{&sqlstore::AddSmsc, &sqlstore::GetSmsc};
  UserStoreSetMessageIdBackend(&backend);
  ASSERT_TRUE(SMSCMessageIdAdd("SMPP - X", "before", "N1-1", "u", "s", "r"));
  ASSERT_TRUE(server_->Stop());
  g_log.clear();
  ASSERT_TRUE(SMSCMessageIdAdd("SMPP - X", "during", "N1-2", "u", "s", "r"));
  EXPECT_FALSE(sqlstore::Available());
  bool warned = false;
  for (const std::string& line : g_log) warned |= line.find("SQL store unavailable") == 0;
  EXPECT_TRUE(warned);
  char g[US_ID_SIZE];
  EXPECT_EQ(SMSCMessageIdLookup("SMPP - X", "during", g, nullptr, nullptr, nullptr, nullptr),
            US_ID_FOUND);
  EXPECT_STREQ(g, "N1-2");
  EXPECT_EQ(SMSCMessageIdLookup("SMPP - X", "before", g, nullptr, nullptr, nullptr, nullptr),
            US_ID_UNAVAILABLE);
  EXPECT_EQ(SMSCMessageIdGet2("SMPP - X", "before", g, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_GE(SMSCMessageIdSync(100), 1u);  // still away: stays pending
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(WaitAvailable());
  EXPECT_EQ(SMSCMessageIdSync(100), 0u);
  EXPECT_EQ(Get("SMPP - X", "during").gateway, "N1-2");
  EXPECT_EQ(Get("SMPP - X", "before").gateway, "N1-1");
  EXPECT_EQ(SMSCMessageIdLookup("SMPP - X", "before", g, nullptr, nullptr, nullptr, nullptr),
            US_ID_FOUND);
  UserStoreSetMessageIdBackend(nullptr);
}

}  // namespace
}  // namespace kel::testing
