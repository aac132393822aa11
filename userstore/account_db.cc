// The account file's connection and snapshot; see account_db.h.

#include "userstore/account_db.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <string>

#include "platform/text.h"
#include "userstore/account_table.h"
#include "userstore/internal.h"

namespace userstore::accounts {
namespace {

// Reads the name field bounded to one byte less than its size.
std::string_view NameOf(const SMSUserRecord& r) {
  return internal::FieldText(r.UserName, sizeof r.UserName - 1);
}

// Case-insensitive order, used to sort both the local and the shared snapshots so they come out in
// the same order.
bool NameLess(const SMSUserRecord& a, const SMSUserRecord& b) {
  return kel::CompareNoCase(NameOf(a), NameOf(b)) < 0;
}

// Columns added to the record after a file was created are added to it.
kel::Status AddMissingColumns(sql::Database& db) {
  // table_info yields one row per existing column, with the column name in field 1. Names are
  // lowercased on both sides so a column is matched ignoring case. The first failing ALTER stops
  // the loop; columns already added by then stay added.
  sql::Statement info;
  kel::Status st = db.Prepare(std::string("PRAGMA table_info(") + kTable + ")", &info);
  if (!st.ok()) return st;
  std::set<std::string> present;
  int rc;
  while ((rc = info.Step()) == sql::kRow) present.insert(kel::ToLowerAscii(info.ColumnText(1)));
  // The loop ends on any result other than a row; only kDone means the whole layout was read.
  if (rc != sql::kDone) return db.Error("read the table layout", rc);
  for (const Column& c : kColumns) {
    if (present.count(kel::ToLowerAscii(c.name))) continue;
    st = db.Exec(AddColumnSql(c).c_str());
    if (!st.ok()) return st;
  }
  return kel::Status::Ok();
}

// The registered backend is copied here, so the caller's struct need not outlive SetBackend.
// g_backend points at this copy, or holds null.
USAccountBackend g_backend_copy;
std::atomic<const USAccountBackend*> g_backend{nullptr};

kel::Status Unavailable(const char* doing) {
  return kel::Status::Error(EAGAIN, std::string("user store: cannot ") + doing +
                                        ": the shared account store is unavailable");
}

}  // namespace

const USAccountBackend* Backend() { return g_backend.load(std::memory_order_acquire); }

// A backend lacking any of its four callbacks is treated as none, and every call then falls back
// to USERS.DB.
void SetBackend(const USAccountBackend* backend) {
  if (backend == nullptr || !backend->generation || !backend->list || !backend->put ||
      !backend->remove) {
    g_backend.store(nullptr, std::memory_order_release);
    return;
  }
  g_backend_copy = *backend;
  // The release store pairs with the acquire load in Backend(), so a caller that sees the pointer
  // also sees the copied fields.
  g_backend.store(&g_backend_copy, std::memory_order_release);
}

AccountDb& AccountDb::Instance() {
  // Never deleted, so the connection stays usable during static destruction.
  static auto* db = new AccountDb;  // lives as long as the process
  return *db;
}

kel::Status AccountDb::Current(std::shared_ptr<const Snapshot>* out) {
  if (const USAccountBackend* backend = Backend()) return SharedCurrent(*backend, out);
  return LocalCurrent(out);
}

// Each callback signals success by returning 1. If the change counter cannot be read, the last
// snapshot is served, and EAGAIN is returned only when there is none. An unchanged counter reuses
// the cache.
kel::Status AccountDb::SharedCurrent(const USAccountBackend& backend,
                                     std::shared_ptr<const Snapshot>* out) {
  std::lock_guard lock(shared_mu_);
  int64_t generation = -1;
  if (backend.generation(&generation) != 1) {
    if (!shared_cached_) return Unavailable("read the accounts");
    *out = shared_cached_;  // the accounts as last read serve meanwhile
    return kel::Status::Ok();
  }
  if (shared_cached_ && generation == shared_generation_) {
    *out = shared_cached_;
    return kel::Status::Ok();
  }
  auto snapshot = std::make_shared<Snapshot>();
  // Captureless, so it converts to the function pointer the backend takes; the context is the
  // snapshot being filled.
  auto add = [](void* context, const SMSUserRecord* record) {
    static_cast<Snapshot*>(context)->push_back(*record);
  };
  // list writes the generation again, so the stored counter matches the records actually listed.
  // For example, if the earlier read gave 9 but list reports 10, then 10 is cached.
  if (backend.list(add, snapshot.get(), &generation) != 1) {
    if (!shared_cached_) return Unavailable("read the accounts");
    *out = shared_cached_;
    return kel::Status::Ok();
  }
  std::sort(snapshot->begin(), snapshot->end(), NameLess);
  shared_cached_ = std::move(snapshot);
  shared_generation_ = generation;
  *out = shared_cached_;
  return kel::Status::Ok();
}

kel::Status AccountDb::LocalCurrent(std::shared_ptr<const Snapshot>* out) {
  std::lock_guard lock(mu_);
  kel::Status st = EnsureOpenLocked();
  if (!st.ok()) return st;
  int64_t version = 0;
  {
    sql::StatementUse use(data_version_);
    int rc = data_version_.Step();
    if (rc != sql::kRow) return FailLocked(db_->Error("read the data version", rc));
    version = data_version_.ColumnInt(0);
  }
  // data_version changes only on commits by other connections. That is why this process's own
  // writes clear cached_ instead of relying on this check.
  if (cached_ && version == cached_version_) {
    *out = cached_;
    return kel::Status::Ok();
  }
  auto snapshot = std::make_shared<Snapshot>();
  {
    sql::StatementUse use(select_all_);
    int rc;
    while ((rc = select_all_.Step()) == sql::kRow) {
      // Each row is appended first and then filled in place by ReadRecord.
      snapshot->emplace_back();
      ReadRecord(select_all_, &snapshot->back());
    }
    // On a read error the partial snapshot is discarded, and cached_ and its version stay as they
    // were.
    if (rc != sql::kDone) return FailLocked(db_->Error("read the accounts", rc));
  }
  std::sort(snapshot->begin(), snapshot->end(), NameLess);
  cached_ = std::move(snapshot);
  cached_version_ = version;
  *out = cached_;
  return kel::Status::Ok();
}

kel::Status AccountDb::Upsert(const SMSUserRecord& record) {
  if (const USAccountBackend* backend = Backend()) {
    // Sends one record; any result other than 1 is reported as the store being unavailable.
    if (backend->put(&record, 1) != 1) return Unavailable("store an account");
    return kel::Status::Ok();
  }
  std::lock_guard lock(mu_);
  kel::Status st = EnsureOpenLocked();
  if (!st.ok()) return st;
  sql::StatementUse use(upsert_);
  BindRecord(upsert_, record);
  int rc = upsert_.Step();
  if (rc != sql::kDone) return FailLocked(db_->Error("store an account", rc));
  cached_.reset();  // our own commits do not change data_version
  return kel::Status::Ok();
}

kel::Status AccountDb::Delete(std::string_view name, bool* found) {
  if (const USAccountBackend* backend = Backend()) {
    // A negative result is a failure, 1 means the account was removed, and any other value means
    // it was not found. found is written only on success.
    int rc = backend->remove(std::string(name).c_str());
    if (rc < 0) return Unavailable("delete an account");
    *found = rc == 1;
    return kel::Status::Ok();
  }
  std::lock_guard lock(mu_);
  kel::Status st = EnsureOpenLocked();
  if (!st.ok()) return st;
  sql::StatementUse use(delete_);
  delete_.BindText(1, name);
  int rc = delete_.Step();
  if (rc != sql::kDone) return FailLocked(db_->Error("delete an account", rc));
  *found = db_->Changes() > 0;
  cached_.reset();
  return kel::Status::Ok();
}

kel::Status AccountDb::ReplacePasswordHash(std::string_view name, std::string_view expected,
                                           std::string_view replacement, bool* replaced) {
  *replaced = false;
  if (const USAccountBackend* backend = Backend()) {
    // The shared store has no compare-and-set of one field: the record is
    // read and stored again only while it still holds the expected hash.
    std::shared_ptr<const Snapshot> all;
    kel::Status st = SharedCurrent(*backend, &all);
    if (!st.ok()) return st;
    // Only the first name matching case-insensitively is examined. Its hash is compared over the
    // whole field, and the record is stored again with only the hash changed.
    for (const SMSUserRecord& r : *all) {
      if (kel::CompareNoCase(NameOf(r), name) != 0) continue;
      if (internal::FieldText(r.PasswordHash, sizeof r.PasswordHash) != expected)
        return kel::Status::Ok();
      SMSUserRecord changed = r;
      internal::CopyToBuffer(replacement, changed.PasswordHash, sizeof changed.PasswordHash);
      if (backend->put(&changed, 1) != 1) return Unavailable("store a password hash");
      *replaced = true;
      return kel::Status::Ok();
    }
    return kel::Status::Ok();
  }
  // Locally, a single UPDATE whose WHERE names both the account and the expected hash does the
  // comparison and the write in one statement. Placeholders 1 to 3 are the new hash, the name and
  // the old hash, in the order built in EnsureOpenLocked.
  std::lock_guard lock(mu_);
  kel::Status st = EnsureOpenLocked();
  if (!st.ok()) return st;
  sql::StatementUse use(replace_hash_);
  replace_hash_.BindText(1, replacement);
  replace_hash_.BindText(2, name);
  replace_hash_.BindText(3, expected);
  int rc = replace_hash_.Step();
  if (rc != sql::kDone) return FailLocked(db_->Error("store a password hash", rc));
  *replaced = db_->Changes() > 0;
  cached_.reset();
  return kel::Status::Ok();
}

kel::Status AccountDb::CopiedToShared(bool* copied) {
  std::lock_guard lock(mu_);
  kel::Status st = EnsureOpenLocked();
  if (!st.ok()) return st;
  sql::Statement q;
  // Prepared on each call rather than cached; any row in the table means the accounts were copied.
  st = db_->Prepare("SELECT count(*) FROM copied_to_shared", &q);
  if (!st.ok()) return st;
  int rc = q.Step();
  if (rc != sql::kRow) return FailLocked(db_->Error("read the copy mark", rc));
  *copied = q.ColumnInt(0) > 0;
  return kel::Status::Ok();
}

kel::Status AccountDb::MarkCopiedToShared() {
  std::lock_guard lock(mu_);
  kel::Status st = EnsureOpenLocked();
  if (!st.ok()) return st;
  // Adds a row on every call; repeated marks do no harm because CopiedToShared only checks for a
  // count above zero.
  return db_->Exec("INSERT INTO copied_to_shared (at) VALUES (datetime('now'))");
}

void AccountDb::Reset() {
  std::lock_guard lock(mu_);
  DropLocked();
}

// Reopens the file when there is no connection, or when internal::Generation() differs from the
// one recorded at opening. Each step runs only if all earlier ones succeeded, and generation_ is
// recorded only once all of them have.
kel::Status AccountDb::EnsureOpenLocked() {
  uint64_t generation = internal::Generation();
  if (db_ && generation_ == generation) return kel::Status::Ok();
  DropLocked();
  std::unique_ptr<sql::Database> db;
  kel::Status st = sql::Database::Open(PrivateDataDir() + "USERS.DB", &db);
  if (st.ok()) st = db->Exec(CreateTableSql().c_str());
  // When (if ever) the accounts were copied to a shared store.
  if (st.ok()) st = db->Exec("CREATE TABLE IF NOT EXISTS copied_to_shared (at TEXT NOT NULL)");
  if (st.ok()) st = AddMissingColumns(*db);
  if (st.ok()) st = db->Prepare(SelectAllSql(), &select_all_);
  if (st.ok()) st = db->Prepare(UpsertSql(), &upsert_);
  if (st.ok())
    st = db->Prepare(std::string("DELETE FROM ") + kTable + " WHERE " + kColumns[0].name + " = ?",
                     &delete_);
  if (st.ok())
    st = db->Prepare(std::string("UPDATE ") + kTable + " SET " + kColumns[1].name + " = ? WHERE " +
                         kColumns[0].name + " = ? AND " + kColumns[1].name + " = ?",
                     &replace_hash_);
  if (st.ok()) st = db->Prepare("PRAGMA data_version", &data_version_);
  if (!st.ok()) {
    // On failure the new connection, if any, is destroyed on return. Statements are finalized only
    // when that connection exists and belongs to this process; otherwise they are abandoned.
    FinalizeStatements(db && db->owner_pid() == getpid());
    return st;
  }
  db_ = std::move(db);
  generation_ = generation;
  return kel::Status::Ok();
}

kel::Status AccountDb::FailLocked(kel::Status st) {
  // Only a damaged-database error drops the connection; any other error leaves it open.
  if (sql::IsDamaged(st)) DropLocked();  // look at the file afresh next time
  return st;
}

// close finalizes all five prepared statements through the library; otherwise each one is only
// abandoned.
void AccountDb::FinalizeStatements(bool close) {
  for (sql::Statement* s : {&select_all_, &upsert_, &delete_, &replace_hash_, &data_version_}) {
    if (close) {
      s->Finalize();
    } else {
      s->Abandon();
    }
  }
}

// A connection whose owner pid is not this process's is abandoned rather than closed, together
// with its statements. The cache is cleared and its version set to -1, so the next LocalCurrent
// reads every record again.
void AccountDb::DropLocked() {
  bool ours = db_ && db_->owner_pid() == getpid();
  FinalizeStatements(ours || !db_);
  if (db_ && !ours) db_->Abandon();
  db_.reset();
  cached_.reset();
  cached_version_ = -1;
}

}  // namespace userstore::accounts
