// SQLite connections and statements; see sqlite_db.h.

#include "userstore/sqlite_db.h"

#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace userstore::sql {
namespace {

constexpr int kBusyTimeoutMs = 5000;

bool IsDamagedCode(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// SQLite's memory statistics take one process-wide mutex around every
// allocation it makes, and nothing here reads them. Turned off before the
// library's first use; when something else in the process has already
// started SQLite the call is refused and the statistics stay on.
void ConfigureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

bool IsDamaged(const kel::Status& st) { return !st.ok() && IsDamagedCode(st.code()); }

Statement::~Statement() { Finalize(); }

void Statement::Finalize() {
  if (stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

void Statement::BindText(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void Statement::BindInt(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

int Statement::Step() { return sqlite3_step(stmt_); }

std::string_view Statement::ColumnText(int index) {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

int64_t Statement::ColumnInt(int index) { return sqlite3_column_int64(stmt_, index); }

void Statement::Reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

kel::Status Database::Open(const std::string& path, std::unique_ptr<Database>* out) {
  ConfigureLibrary();
  std::unique_ptr<Database> db(new Database);
  db->path_ = path;
  db->pid_ = getpid();
  int rc =
      sqlite3_open_v2(path.c_str(), &db->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return db->Error("open", rc);
  sqlite3_busy_timeout(db->db_, kBusyTimeoutMs);
  // journal_mode reads the file header, so a file that is not a database is
  // found here, at open.
  kel::Status st = db->Exec("PRAGMA journal_mode=WAL");
  if (st.ok()) st = db->Exec("PRAGMA synchronous=NORMAL");
  if (!st.ok()) return st;
  *out = std::move(db);
  return kel::Status::Ok();
}

kel::Status Database::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Error(sql, rc);
  return kel::Status::Ok();
}

kel::Status Database::Prepare(std::string_view sql, Statement* out) {
  out->Finalize();
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &out->stmt_, nullptr);
  if (rc != SQLITE_OK) return Error("prepare", rc);
  return kel::Status::Ok();
}

kel::Status Database::Error(std::string_view doing, int rc) const {
  std::string detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if (IsDamagedCode(rc)) {
    return kel::Status::Error(
        rc, "user store: " + path_ + " is damaged or is not a database (" + detail + ")");
  }
  return kel::Status::Error(
      rc, "user store: " + path_ + ": " + std::string(doing) + " failed: " + detail);
}

int64_t Database::Changes() const { return sqlite3_changes64(db_); }

}  // namespace userstore::sql
