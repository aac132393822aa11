// The process's connection to the account file, USERS.DB in the private data
// directory, and its cached snapshot of all accounts.
//
// One SQLite table, one row per account (see account_table.h), one
// connection per process guarded by a mutex. Current() asks SQLite whether
// any other connection (this process's or another's) committed since the
// snapshot was read ("PRAGMA data_version") and re-reads all records only
// then, sorted by name ignoring case; opening the store around every login
// therefore stays cheap. Each change is one statement committed at once, so
// another process never sees half a record.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "userstore/sqlite_db.h"
#include "userstore/userstore.h"

namespace userstore::accounts {

// The registered shared store, or null.
const USAccountBackend* Backend();
void SetBackend(const USAccountBackend* backend);

using Snapshot = std::vector<SMSUserRecord>;

class AccountDb {
 public:
  static AccountDb& Instance();

  // All accounts as committed now, sorted by name ignoring case; from the
  // registered shared store when there is one (userstore.h).
  kel::Status Current(std::shared_ptr<const Snapshot>* out);
  // Stores the record, replacing the one whose name equals ignoring case.
  kel::Status Upsert(const SMSUserRecord& record);
  kel::Status Delete(std::string_view name, bool* found);
  // Sets the password hash of the named account to `replacement` only while
  // it still is `expected`, so a password changed meanwhile is kept.
  kel::Status ReplacePasswordHash(std::string_view name, std::string_view expected,
                                  std::string_view replacement, bool* replaced);

  // USERS.DB itself, whatever store is registered.
  kel::Status LocalCurrent(std::shared_ptr<const Snapshot>* out);
  // Whether USERS.DB records that its accounts were copied to a shared
  // store, and recording it.
  kel::Status CopiedToShared(bool* copied);
  kel::Status MarkCopiedToShared();
  // Closes the connection (the next call opens the file again).
  void Reset();

 private:
  kel::Status EnsureOpenLocked();
  kel::Status SharedCurrent(const USAccountBackend& backend, std::shared_ptr<const Snapshot>* out);
  kel::Status FailLocked(kel::Status st);
  void FinalizeStatements(bool close);
  void DropLocked();

  std::mutex mu_;
  // All guarded by mu_.
  std::unique_ptr<sql::Database> db_;
  uint64_t generation_ = 0;
  sql::Statement select_all_, upsert_, delete_, replace_hash_, data_version_;
  std::shared_ptr<const Snapshot> cached_;
  int64_t cached_version_ = -1;
  // The shared store's accounts as last read, and their change counter.
  std::mutex shared_mu_;
  std::shared_ptr<const Snapshot> shared_cached_;  // guarded by shared_mu_
  int64_t shared_generation_ = -1;                 // guarded by shared_mu_
};

}  // namespace userstore::accounts
