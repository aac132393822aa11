// The connection pool of MSGID.DB; see msgid_pool.h.

#include "userstore/msgid_pool.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "userstore/internal.h"
#include "userstore/userstore.h"

namespace userstore::msgid {
namespace {

constexpr size_t kMaxIdleConnections = 8;

// Adds are small and frequent: checkpoint (the only step that syncs the
// disk) every 10000 pages instead of every 1000, so a busy disk stalls an add
// ten times less often; the journal file is cut back above 64 MiB.
constexpr const char* kPragmas[] = {
    "PRAGMA wal_autocheckpoint=10000",
    "PRAGMA journal_size_limit=67108864",
};

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS smsc_ids ("
    "connection TEXT NOT NULL COLLATE NOCASE, smsc_id TEXT NOT NULL, "
    "gateway_id TEXT NOT NULL, account TEXT NOT NULL, sender TEXT NOT NULL, "
    "recipient TEXT NOT NULL, created_ms INTEGER NOT NULL, "
    "PRIMARY KEY (connection, smsc_id)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS smsc_ids_created ON smsc_ids (created_ms)",
    "CREATE TABLE IF NOT EXISTS mms_notifications ("
    "connection TEXT NOT NULL COLLATE NOCASE, location TEXT NOT NULL, "
    "created_ms INTEGER NOT NULL, PRIMARY KEY (connection, location)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS mms_notifications_created ON mms_notifications (created_ms)",
    // Ids recorded here while the shared store could not take them.
    "CREATE TABLE IF NOT EXISTS pending_ids ("
    "connection TEXT NOT NULL COLLATE NOCASE, smsc_id TEXT NOT NULL, "
    "PRIMARY KEY (connection, smsc_id)) WITHOUT ROWID",
    // Message status records (status_store.h), expired with the ids.
    "CREATE TABLE IF NOT EXISTS message_status ("
    "id TEXT PRIMARY KEY NOT NULL, account TEXT NOT NULL, recipient TEXT NOT NULL, "
    "sender TEXT NOT NULL, state TEXT NOT NULL, state_rank INTEGER NOT NULL, "
    "submitted_at INTEGER NOT NULL, sent_at INTEGER NOT NULL, done_at INTEGER NOT NULL, "
    "smsc_message_id TEXT NOT NULL, connection TEXT NOT NULL, error TEXT NOT NULL, "
    "reference TEXT NOT NULL, receipt_url TEXT NOT NULL, report_url TEXT NOT NULL, "
    "report_mask INTEGER NOT NULL, created_ms INTEGER NOT NULL, "
    "files TEXT NOT NULL DEFAULT '') WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS message_status_created ON message_status (created_ms)",
    // The administration site's message search (SearchStatusRecords): each
    // filter has an index that also yields the newest first.
    "CREATE INDEX IF NOT EXISTS message_status_submitted ON message_status (submitted_at)",
    "CREATE INDEX IF NOT EXISTS message_status_recipient ON message_status "
    "(recipient, submitted_at)",
    "CREATE INDEX IF NOT EXISTS message_status_sender ON message_status (sender, submitted_at)",
    "CREATE INDEX IF NOT EXISTS message_status_account ON message_status (account, submitted_at)",
    "CREATE INDEX IF NOT EXISTS message_status_state ON message_status (state, submitted_at)",
    // Status records kept here while the shared store could not take them.
    "CREATE TABLE IF NOT EXISTS pending_status (id TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID",
};

// A record's columns, numbered as the table's, for a record whose changes
// were merged in memory (status_store.cc): all of them for a new record; for
// a stored one those a send result or receipt can move, or every column when
// its identity changed too (SQLite updates the indexes of the columns a
// statement sets).
constexpr const char* kInsertStatus =
    "INSERT INTO message_status VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";
constexpr const char* kSetStatus =
    "UPDATE message_status SET state = ?5, state_rank = ?6, sent_at = ?8, done_at = ?9, "
    "smsc_message_id = ?10, connection = ?11, error = ?12, reference = ?13, receipt_url = ?14, "
    "report_url = ?15, report_mask = ?16, files = ?18 WHERE id = ?1";
constexpr const char* kSetStatusAll =
    "UPDATE message_status SET account = ?2, recipient = ?3, sender = ?4, state = ?5, "
    "state_rank = ?6, submitted_at = ?7, sent_at = ?8, done_at = ?9, smsc_message_id = ?10, "
    "connection = ?11, error = ?12, reference = ?13, receipt_url = ?14, report_url = ?15, "
    "report_mask = ?16, files = ?18 WHERE id = ?1";

class Pool {
 public:
  kel::Status Acquire(std::unique_ptr<Connection>* out) {
    uint64_t generation = internal::Generation();
    {
      std::lock_guard lock(mu_);
      while (!idle_.empty()) {
        std::unique_ptr<Connection> c = std::move(idle_.back());
        idle_.pop_back();
        if (c->generation == generation) {
          *out = std::move(c);
          return kel::Status::Ok();
        }
        Connection::Drop(std::move(c));
      }
    }
    return Open(generation, out);
  }

  void Release(std::unique_ptr<Connection> c, bool broken) {
    if (broken || c->generation != internal::Generation()) return Connection::Drop(std::move(c));
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
  }

  void Reset() {
    std::lock_guard lock(mu_);
    for (auto& c : idle_) Connection::Drop(std::move(c));
    idle_.clear();
  }

 private:
  // A new connection sets the journal mode and creates the tables. Two doing
  // that at once on a file that does not exist yet can find each other's
  // first page half written and take the file for damaged, so this process
  // opens one at a time; one that still finds the file damaged (another
  // process creating it at that moment) tries twice more before saying so.
  kel::Status Open(uint64_t generation, std::unique_ptr<Connection>* out) {
    std::lock_guard lock(opening_);
    kel::Status st;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto c = std::make_unique<Connection>();
      c->generation = generation;
      st = sql::Database::Open(PrivateDataDir() + "MSGID.DB", &c->db);
      if (st.ok()) st = c->Prepare();
      if (st.ok()) {
        *out = std::move(c);
        return st;
      }
      if (!sql::IsDamaged(st)) return st;
    }
    return st;
  }

  std::mutex opening_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
};

// A database made before message_status had its files column gets it
// here (the column ends the row there as in a new table).
kel::Status AddFilesColumn(sql::Database& db) {
  sql::Statement probe;
  if (db.Prepare("SELECT files FROM message_status LIMIT 0", &probe).ok()) return kel::Status::Ok();
  kel::Status st = db.Exec("ALTER TABLE message_status ADD COLUMN files TEXT NOT NULL DEFAULT ''");
  // Another process may have added it in the meantime.
  if (!st.ok() && db.Prepare("SELECT files FROM message_status LIMIT 0", &probe).ok())
    return kel::Status::Ok();
  return st;
}

Pool& ThePool() {
  static auto* pool = new Pool;  // lives as long as the process
  return *pool;
}

}  // namespace

kel::Status Connection::Prepare() {
  kel::Status st;
  for (const char* pragma : kPragmas) {
    st = db->Exec(pragma);
    if (!st.ok()) return st;
  }
  for (const char* ddl : kSchema) {
    st = db->Exec(ddl);
    if (!st.ok()) return st;
  }
  st = AddFilesColumn(*db);
  if (!st.ok()) return st;
  struct {
    sql::Statement* stmt;
    const char* sql;
  } const statements[] = {
      {&add_id, "INSERT OR REPLACE INTO smsc_ids VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&get_id,
       "SELECT gateway_id, account, sender, recipient, created_ms FROM smsc_ids "
       "WHERE connection = ?1 AND smsc_id = ?2 AND created_ms >= ?3"},
      {&purge_ids, "DELETE FROM smsc_ids WHERE created_ms < ?1"},
      {&add_note, "INSERT OR REPLACE INTO mms_notifications VALUES (?1, ?2, ?3)"},
      {&find_note,
       "SELECT 1 FROM mms_notifications WHERE connection = ?1 AND location = ?2 "
       "AND created_ms >= ?3"},
      {&purge_notes, "DELETE FROM mms_notifications WHERE created_ms < ?1"},
      {&add_pending, "INSERT OR IGNORE INTO pending_ids VALUES (?1, ?2)"},
      {&list_pending,
       "SELECT p.connection, p.smsc_id, s.gateway_id, s.account, s.sender, s.recipient "
       "FROM pending_ids p LEFT JOIN smsc_ids s "
       "ON s.connection = p.connection AND s.smsc_id = p.smsc_id LIMIT ?1"},
      {&drop_pending, "DELETE FROM pending_ids WHERE connection = ?1 AND smsc_id = ?2"},
      {&count_pending, "SELECT count(*) FROM pending_ids"},
      {&get_status,
       "SELECT id, account, recipient, sender, state, submitted_at, sent_at, done_at, "
       "smsc_message_id, connection, error, reference, receipt_url, report_url, report_mask, "
       "files FROM message_status WHERE id = ?1 AND created_ms >= ?2"},
      {&purge_status, "DELETE FROM message_status WHERE created_ms < ?1"},
      {&load_status,
       "SELECT id, account, recipient, sender, state, submitted_at, sent_at, done_at, "
       "smsc_message_id, connection, error, reference, receipt_url, report_url, report_mask, "
       "files, state_rank, created_ms FROM message_status WHERE id = ?1"},
      {&insert_status, kInsertStatus},
      {&set_status, kSetStatus},
      {&set_status_all, kSetStatusAll},
      {&begin_write, "BEGIN IMMEDIATE"},
      {&commit, "COMMIT"},
      {&add_pending_status, "INSERT OR IGNORE INTO pending_status VALUES (?1)"},
      {&list_pending_status,
       "SELECT p.id, s.account, s.recipient, s.sender, s.state, s.submitted_at, s.sent_at, "
       "s.done_at, s.smsc_message_id, s.connection, s.error, s.reference, s.receipt_url, "
       "s.report_url, s.report_mask, s.state_rank, s.id IS NULL "
       "FROM pending_status p LEFT JOIN message_status s ON s.id = p.id LIMIT ?1"},
      {&drop_pending_status, "DELETE FROM pending_status WHERE id = ?1"},
  };
  for (const auto& s : statements) {
    st = db->Prepare(s.sql, s.stmt);
    if (!st.ok()) return st;
  }
  return kel::Status::Ok();
}

void Connection::Drop(std::unique_ptr<Connection> c) {
  if (!c || !c->db || c->db->owner_pid() == getpid()) return;
  for (sql::Statement* s :
       {&c->add_id, &c->get_id, &c->purge_ids, &c->add_note, &c->find_note, &c->purge_notes,
        &c->add_pending, &c->list_pending, &c->drop_pending, &c->count_pending, &c->get_status,
        &c->purge_status, &c->add_pending_status, &c->list_pending_status, &c->drop_pending_status,
        &c->load_status, &c->insert_status, &c->set_status, &c->set_status_all})
    s->Abandon();
  c->db->Abandon();
}

Lease::Lease() { status_ = ThePool().Acquire(&conn_); }

Lease::~Lease() {
  if (conn_) ThePool().Release(std::move(conn_), broken_);
}

kel::Status Lease::Fail(std::string_view doing, int rc) {
  kel::Status st = conn_->db->Error(doing, rc);
  if (sql::IsDamaged(st)) broken_ = true;
  return st;
}

void ResetPool() { ThePool().Reset(); }

}  // namespace userstore::msgid
