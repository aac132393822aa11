/*
 * Holds the database schema as numbered migrations and the text of every prepared statement the
 * store runs, and applies both to a session. Migrate wraps RunInTransaction in BEGIN and COMMIT.
 * Inside, it takes a transaction-scoped advisory lock so nodes starting together migrate one after
 * another, reads the highest recorded version, and runs each newer migration with its version row;
 * any failure rolls the whole transaction back. MigrateWith runs one caller-supplied script under
 * the same lock. Postgres keeps prepared statements per connection, so PrepareAll has to follow
 * each Connect before RunPrepared uses these names.
 */
#include "bridges/sqlstore/schema.h"

#include <array>
#include <string>

namespace kel::sqlstore {
namespace {

// Any constant shared by every node: the key of the migration lock.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(4919231377)";

// Versions ascend, and each one runs at most once per database, after which its number is stored
// in kel_schema_version. A database already at version n skips migrations 1 to n, so editing an
// existing entry changes nothing there. A schema change belongs in a new entry with a higher
// version.
constexpr std::array kMigrations{
    Migration{1,
              "CREATE TABLE smsc_message_ids ("
              " connection bytea NOT NULL, smsc_id bytea NOT NULL,"
              " gateway_id bytea NOT NULL, account bytea NOT NULL,"
              " sender bytea NOT NULL, recipient bytea NOT NULL,"
              " created_at timestamptz NOT NULL DEFAULT now(),"
              " PRIMARY KEY (connection, smsc_id));"
              "CREATE INDEX smsc_message_ids_created ON smsc_message_ids (created_at)"},
    Migration{2,
              "CREATE TABLE mms_message_ids ("
              " message_id bytea PRIMARY KEY, gateway_id bytea NOT NULL, vasp bytea NOT NULL,"
              " created_at timestamptz NOT NULL DEFAULT now());"
              "CREATE INDEX mms_message_ids_created ON mms_message_ids (created_at)"},
    Migration{3,
              "CREATE TABLE message_status ("
              " id bytea PRIMARY KEY, account bytea NOT NULL, recipient bytea NOT NULL,"
              " sender bytea NOT NULL, state text NOT NULL, state_rank integer NOT NULL,"
              " submitted_at bigint NOT NULL, sent_at bigint NOT NULL, done_at bigint NOT NULL,"
              " smsc_message_id bytea NOT NULL, connection bytea NOT NULL, error bytea NOT NULL,"
              " reference bytea NOT NULL, receipt_url bytea NOT NULL, report_url bytea NOT NULL,"
              " report_mask integer NOT NULL, created_at timestamptz NOT NULL DEFAULT now());"
              "CREATE INDEX message_status_created ON message_status (created_at)"},
    // Accounts: the record's field columns are added from the field table
    // (MigrateAccountTable in accounts.cc); name_key is the lower-cased name.
    Migration{4,
              "CREATE TABLE account_records (name_key bytea PRIMARY KEY);"
              "CREATE TABLE account_generation (id integer PRIMARY KEY, n bigint NOT NULL);"
              "INSERT INTO account_generation VALUES (1, 0);"
              "CREATE TABLE account_credits (name_key bytea PRIMARY KEY, balance bigint NOT NULL);"
              "CREATE TABLE account_quota_days (name_key bytea NOT NULL, day integer NOT NULL,"
              " sent bigint NOT NULL, PRIMARY KEY (name_key, day));"
              "CREATE TABLE account_quota_months (name_key bytea NOT NULL, month integer NOT NULL,"
              " sent bigint NOT NULL, PRIMARY KEY (name_key, month))"},
    // Inbound routing: the addresses (patterns) each account takes.
    Migration{5,
              "CREATE TABLE account_routes (name_key bytea PRIMARY KEY,"
              " user_name bytea NOT NULL, addresses bytea NOT NULL)"},
    // The message search: newest first, and by number prefix.
    Migration{6,
              "CREATE INDEX message_status_submitted ON message_status"
              " (submitted_at DESC, id DESC);"
              "CREATE INDEX message_status_recipient ON message_status (recipient);"
              "CREATE INDEX message_status_sender ON message_status (sender)"},
};

// The status searches share their parameters: $1 id, $2 account, $3 state,
// $4 from, $5 to (0: none), $6 days kept, $7 limit, $8 offset, and the number
// as a range: $9 from, $10 before, $11 0 no number, 1 [$9, $10), 2 from $9 on.
// Each starts from the index its query narrows best: the id, the two number
// ranges, or the submission time.
#define KEL_STATUS_COLUMNS                                                               \
  "SELECT id, account, recipient, sender, state, submitted_at, sent_at, done_at,"        \
  " smsc_message_id, connection, error, reference, receipt_url, report_url, report_mask" \
  " FROM message_status WHERE "
// An empty $2 or $3 matches any account or any state. A zero $4 or $5 leaves that end of the time
// window open. Rows created more than $6 days ago are hidden even before purge_status deletes
// them.
#define KEL_STATUS_FILTERS                                                                 \
  " AND ($2 = ''::bytea OR account = $2) AND ($3::text = '' OR state = $3)"                \
  " AND ($4::bigint = 0 OR submitted_at >= $4) AND ($5::bigint = 0 OR submitted_at <= $5)" \
  " AND created_at >= now() - make_interval(days => $6::int)"
// $11 picks the number test: 0 skips it, 2 keeps numbers from $9 upward with no upper end, and 1
// keeps [$9, $10). A row passes when either its recipient or its sender is in range. bytea
// compares bytewise, so ['447', '448') holds every number beginning with 447.
#define KEL_STATUS_ANY_NUMBER                                                     \
  " AND ($11::int = 0 OR (recipient >= $9 AND ($11::int = 2 OR recipient < $10))" \
  " OR (sender >= $9 AND ($11::int = 2 OR sender < $10)))"
// The id tiebreak gives rows with equal submission times a fixed order across LIMIT/OFFSET pages.
// The order matches the message_status_submitted index from migration 6.
#define KEL_STATUS_ORDER " ORDER BY submitted_at DESC, id DESC LIMIT $7::int OFFSET $8::int"

// Used when an id is given: id = $1 narrows the search to at most one row by primary key, and
// every other filter still applies.
constexpr const char* kSearchStatusById =
    KEL_STATUS_COLUMNS "id = $1" KEL_STATUS_FILTERS KEL_STATUS_ANY_NUMBER KEL_STATUS_ORDER;
// The bare OR of two range tests lets the planner use the recipient and sender indexes. $11 = 1
// keeps this query from matching in the other modes, and an empty $1 skips the id test.
constexpr const char* kSearchStatusByNumber = KEL_STATUS_COLUMNS
    "((recipient >= $9 AND recipient < $10) OR (sender >= $9 AND sender < $10))"
    " AND $11::int = 1 AND ($1 = ''::bytea OR id = $1)" KEL_STATUS_FILTERS KEL_STATUS_ORDER;
// Used with neither an id nor a bounded range. The filters decide which rows match, and results
// come in submission order.
constexpr const char* kSearchStatusByTime = KEL_STATUS_COLUMNS
    "($1 = ''::bytea OR id = $1)" KEL_STATUS_FILTERS KEL_STATUS_ANY_NUMBER KEL_STATUS_ORDER;

#undef KEL_STATUS_COLUMNS
#undef KEL_STATUS_FILTERS
#undef KEL_STATUS_ANY_NUMBER
#undef KEL_STATUS_ORDER

// The merge rules of the user store's status_store.h, in one statement: $6
// is the change's rank as given (-1 moves nothing). Texts are bytea.
constexpr const char* kApplyStatus =
    "INSERT INTO message_status (id, account, recipient, sender, state, state_rank,"
    " submitted_at, sent_at, done_at, smsc_message_id, connection, error, reference,"
    " receipt_url, report_url, report_mask)"
    " VALUES ($1, $2, $3, $4, $5, greatest($6::int, 0), $7::bigint, $8::bigint, $9::bigint,"
    " $10, $11, $12, $13, $14, $15, $16::int)"
    " ON CONFLICT (id) DO UPDATE SET"
    " account = CASE WHEN length(EXCLUDED.account) > 0 THEN EXCLUDED.account ELSE "
    "message_status.account END,"
    " recipient = CASE WHEN length(EXCLUDED.recipient) > 0 THEN EXCLUDED.recipient ELSE "
    "message_status.recipient END,"
    " sender = CASE WHEN length(EXCLUDED.sender) > 0 THEN EXCLUDED.sender ELSE "
    "message_status.sender END,"
    " state = CASE WHEN $6::int >= message_status.state_rank THEN EXCLUDED.state"
    " ELSE message_status.state END,"
    " state_rank = greatest($6::int, message_status.state_rank),"
    " submitted_at = CASE WHEN message_status.submitted_at = 0 THEN EXCLUDED.submitted_at"
    " ELSE message_status.submitted_at END,"
    " sent_at = CASE WHEN EXCLUDED.sent_at <> 0 THEN EXCLUDED.sent_at"
    " ELSE message_status.sent_at END,"
    " done_at = CASE WHEN $6::int >= message_status.state_rank AND EXCLUDED.done_at <> 0"
    " THEN EXCLUDED.done_at ELSE message_status.done_at END,"
    " smsc_message_id = CASE WHEN length(EXCLUDED.smsc_message_id) > 0 THEN "
    "EXCLUDED.smsc_message_id ELSE message_status.smsc_message_id END,"
    " connection = CASE WHEN length(EXCLUDED.connection) > 0 THEN EXCLUDED.connection ELSE "
    "message_status.connection END,"
    " error = CASE WHEN length(EXCLUDED.error) > 0 THEN EXCLUDED.error ELSE message_status.error "
    "END,"
    " reference = CASE WHEN length(EXCLUDED.reference) > 0 THEN EXCLUDED.reference ELSE "
    "message_status.reference END,"
    " receipt_url = CASE WHEN length(EXCLUDED.receipt_url) > 0 THEN EXCLUDED.receipt_url ELSE "
    "message_status.receipt_url END,"
    " report_url = CASE WHEN length(EXCLUDED.report_url) > 0 THEN EXCLUDED.report_url ELSE "
    "message_status.report_url END,"
    " report_mask = CASE WHEN EXCLUDED.report_mask <> 0 THEN EXCLUDED.report_mask"
    " ELSE message_status.report_mask END"
    " RETURNING id, account, recipient, sender, state, submitted_at, sent_at, done_at,"
    " smsc_message_id, connection, error, reference, receipt_url, report_url, report_mask";

// $n parameters only; the retention in days is a parameter too. Texts are
// bytea: the gateway's texts are 8-bit in any code page, and a byte sequence
// the database's encoding rejects must never make an id unstorable.
constexpr std::array kStatements{
    PreparedSql{"add_smsc", 6,
                "INSERT INTO smsc_message_ids"
                " (connection, smsc_id, gateway_id, account, sender, recipient)"
                " VALUES ($1, $2, $3, $4, $5, $6)"
                " ON CONFLICT (connection, smsc_id) DO UPDATE SET"
                " gateway_id = EXCLUDED.gateway_id, account = EXCLUDED.account,"
                " sender = EXCLUDED.sender, recipient = EXCLUDED.recipient, created_at = now()"},
    PreparedSql{"get_smsc", 3,
                "SELECT gateway_id, account, sender, recipient,"
                " (extract(epoch FROM created_at) * 1000)::bigint"
                " FROM smsc_message_ids WHERE connection = $1 AND smsc_id = $2"
                " AND created_at >= now() - make_interval(days => $3::int)"},
    PreparedSql{"purge_smsc", 1,
                "DELETE FROM smsc_message_ids"
                " WHERE created_at < now() - make_interval(days => $1::int)"},
    PreparedSql{"add_mms", 3,
                "INSERT INTO mms_message_ids (message_id, gateway_id, vasp) VALUES ($1, $2, $3)"
                " ON CONFLICT (message_id) DO UPDATE SET gateway_id = EXCLUDED.gateway_id,"
                " vasp = EXCLUDED.vasp, created_at = now()"},
    PreparedSql{"get_mms", 2,
                "SELECT gateway_id, vasp FROM mms_message_ids WHERE message_id = $1"
                " AND created_at >= now() - make_interval(days => $2::int)"},
    // Charging: each statement changes one row atomically, with the limit in
    // its WHERE clause, so concurrent charges queue on the row lock and
    // each sees the count the one before it left. $4 < 0: no limit.
    PreparedSql{
        "charge_day", 4,
        "INSERT INTO account_quota_days AS q (name_key, day, sent)"
        " SELECT $1::bytea, $2::int, $3::bigint WHERE $4::bigint < 0 OR $3::bigint <= $4::bigint"
        " ON CONFLICT (name_key, day) DO UPDATE SET sent = q.sent + EXCLUDED.sent"
        " WHERE $4::bigint < 0 OR q.sent + EXCLUDED.sent <= $4::bigint RETURNING q.sent"},
    PreparedSql{
        "charge_month", 4,
        "INSERT INTO account_quota_months AS q (name_key, month, sent)"
        " SELECT $1::bytea, $2::int, $3::bigint WHERE $4::bigint < 0 OR $3::bigint <= $4::bigint"
        " ON CONFLICT (name_key, month) DO UPDATE SET sent = q.sent + EXCLUDED.sent"
        " WHERE $4::bigint < 0 OR q.sent + EXCLUDED.sent <= $4::bigint RETURNING q.sent"},
    PreparedSql{"take_credit", 2,
                "UPDATE account_credits SET balance = balance - $2::bigint"
                " WHERE name_key = $1 AND balance >= $2::bigint RETURNING balance"},
    PreparedSql{"force_credit", 2,
                "UPDATE account_credits SET balance = GREATEST(balance - $2::bigint, 0)"
                " WHERE name_key = $1 RETURNING balance"},
    PreparedSql{"get_credit", 1, "SELECT balance FROM account_credits WHERE name_key = $1"},
    PreparedSql{"add_credit", 2,
                "INSERT INTO account_credits AS c (name_key, balance)"
                " VALUES ($1, LEAST(GREATEST($2::bigint, 0), 2147483647))"
                " ON CONFLICT (name_key) DO UPDATE SET"
                " balance = LEAST(GREATEST(c.balance + $2::bigint, 0), 2147483647)"
                " RETURNING balance"},
    PreparedSql{"init_credit", 2,
                "INSERT INTO account_credits (name_key, balance)"
                " VALUES ($1, LEAST(GREATEST($2::bigint, 0), 2147483647))"
                " ON CONFLICT (name_key) DO NOTHING RETURNING balance"},
    PreparedSql{"refund_day", 3,
                "UPDATE account_quota_days SET sent = GREATEST(sent - $3::bigint, 0)"
                " WHERE name_key = $1 AND day = $2::int"},
    PreparedSql{"refund_month", 3,
                "UPDATE account_quota_months SET sent = GREATEST(sent - $3::bigint, 0)"
                " WHERE name_key = $1 AND month = $2::int"},
    PreparedSql{"refund_credit", 2,
                "UPDATE account_credits SET balance = LEAST(balance + $2::bigint, 2147483647)"
                " WHERE name_key = $1"},
    PreparedSql{"usage", 3,
                "SELECT coalesce((SELECT sent FROM account_quota_days"
                " WHERE name_key = $1 AND day = $2::int), 0),"
                " coalesce((SELECT sent FROM account_quota_months"
                " WHERE name_key = $1 AND month = $3::int), 0)"},
    PreparedSql{"account_generation", 0, "SELECT n FROM account_generation WHERE id = 1"},
    PreparedSql{"account_delete", 1,
                "WITH gone AS (DELETE FROM account_records WHERE name_key = $1 RETURNING 1),"
                " c AS (DELETE FROM account_credits WHERE name_key = $1),"
                " d AS (DELETE FROM account_quota_days WHERE name_key = $1),"
                " m AS (DELETE FROM account_quota_months WHERE name_key = $1),"
                " r AS (DELETE FROM account_routes WHERE name_key = $1)"
                " UPDATE account_generation SET n = n + 1 WHERE id = 1"
                " RETURNING (SELECT count(*) FROM gone)"},
    PreparedSql{"route_list", 0,
                "SELECT user_name, addresses FROM account_routes ORDER BY name_key"},
    PreparedSql{"route_set", 3,
                "INSERT INTO account_routes (name_key, user_name, addresses) VALUES ($1, $2, $3)"
                " ON CONFLICT (name_key) DO UPDATE SET user_name = EXCLUDED.user_name,"
                " addresses = EXCLUDED.addresses RETURNING 1"},
    PreparedSql{"route_set_new", 3,
                "INSERT INTO account_routes (name_key, user_name, addresses) VALUES ($1, $2, $3)"
                " ON CONFLICT (name_key) DO NOTHING RETURNING 1"},
    PreparedSql{"route_delete", 1, "DELETE FROM account_routes WHERE name_key = $1 RETURNING 1"},
    PreparedSql{"purge_mms", 1,
                "DELETE FROM mms_message_ids"
                " WHERE created_at < now() - make_interval(days => $1::int)"},
    PreparedSql{"apply_status", 16, kApplyStatus},
    PreparedSql{"get_status", 2,
                "SELECT id, account, recipient, sender, state, submitted_at, sent_at, done_at,"
                " smsc_message_id, connection, error, reference, receipt_url, report_url,"
                " report_mask FROM message_status WHERE id = $1"
                " AND created_at >= now() - make_interval(days => $2::int)"},
    PreparedSql{"search_status_id", 11, kSearchStatusById},
    PreparedSql{"search_status_number", 11, kSearchStatusByNumber},
    PreparedSql{"search_status_time", 11, kSearchStatusByTime},
    PreparedSql{"purge_status", 1,
                "DELETE FROM message_status"
                " WHERE created_at < now() - make_interval(days => $1::int)"},
};

// Runs inside the caller's transaction. *version ends as the highest version applied; after a
// failed migration it holds the last one that succeeded, even though Migrate's rollback then
// undoes those too.
Status RunInTransaction(PgSession& s, Deadline deadline, int* version) {
  // The advisory lock is held until COMMIT or ROLLBACK. A second node therefore blocks here until
  // the first finishes, and then sees the versions the first one recorded.
  Status st = s.Command(kMigrationLock, deadline);
  // IF NOT EXISTS lets the first run create the version table and every later run pass over it.
  if (st.ok())
    st = s.Command(
        "CREATE TABLE IF NOT EXISTS kel_schema_version ("
        " version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())",
        deadline);
  if (!st.ok()) return st;
  // max() over an empty table gives NULL, so coalesce makes a fresh database read as version 0.
  st = s.Prepare("schema_version", "SELECT coalesce(max(version), 0) FROM kel_schema_version", 0,
                 deadline);
  PgResult r;
  if (st.ok()) st = s.RunPrepared("schema_version", {}, deadline, &r);
  if (!st.ok()) return st;
  *version = r.rows() ? std::stoi(r.text(0, 0)) : 0;
  // Migrations run in array order. Each version row is inserted in the same transaction, so a
  // migration and its record commit or roll back together.
  for (const Migration& m : kMigrations) {
    if (m.version <= *version) continue;
    // A migration may hold several statements separated by semicolons; Command sends them all as
    // one simple query.
    st = s.Command(m.sql, deadline);
    if (st.ok())
      st = s.Command(
          "INSERT INTO kel_schema_version (version) VALUES (" + std::to_string(m.version) + ")",
          deadline);
    if (!st.ok()) return st;
    *version = m.version;
  }
  return Status::Ok();
}

}  // namespace

// Both functions expose spans over the constant tables, which stay valid for the whole program.
std::span<const Migration> Migrations() { return kMigrations; }
// charge_day and charge_month return the new count, or no row when the charge would pass the limit
// $4. With 95 sent and a limit of 100, charging 10 returns nothing and leaves 95, while charging 5
// returns 100. take_credit returns no row when the balance is short, force_credit floors the
// balance at 0, and add_credit clamps it to 0..2147483647. apply_status moves state only when $6
// is at least the stored rank, so rank 2 after rank 3 keeps the state. An empty text keeps the
// stored one.
std::span<const PreparedSql> Statements() { return kStatements; }

// BEGIN comes first so the lock, the migrations and the version rows form one transaction. If any
// migration fails, none of this run's changes stay.
Status Migrate(PgSession& s, Deadline deadline, int* version) {
  Status st = s.Command("BEGIN", deadline);
  if (!st.ok()) return st;
  st = RunInTransaction(s, deadline, version);
  if (!st.ok()) {
    // A transport failure has already closed the session, so ROLLBACK is sent only while it is
    // still connected. Its own status is ignored so that the first error reaches the caller.
    if (s.connected()) (void)s.Command("ROLLBACK", deadline);
    return st;
  }
  return s.Command("COMMIT", deadline);
}

// sql runs in one transaction under the same advisory lock as Migrate, so it cannot interleave
// with another node's migration. Nothing records that it ran, so it runs on every call.
Status MigrateWith(PgSession& s, Deadline deadline, const std::string& sql) {
  Status st = s.Command("BEGIN", deadline);
  if (st.ok()) st = s.Command(kMigrationLock, deadline);
  if (st.ok()) st = s.Command(sql, deadline);
  if (!st.ok()) {
    if (s.connected()) (void)s.Command("ROLLBACK", deadline);
    return st;
  }
  return s.Command("COMMIT", deadline);
}

// Prepares the statements in table order, stopping at the first failure and returning its status.
Status PrepareAll(PgSession& s, Deadline deadline) {
  for (const PreparedSql& p : kStatements) {
    Status st = s.Prepare(p.name, p.sql, p.params, deadline);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

}  // namespace kel::sqlstore
