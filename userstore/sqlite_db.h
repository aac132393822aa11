// A small RAII layer over SQLite for the account and message-id databases.
//
// Database opens (creating) one file in WAL mode with synchronous=NORMAL and
// a busy timeout, so readers never block a writer and a writer in another
// process waits briefly instead of failing. Each Database is used by one
// thread at a time (the callers' locks or pools ensure it); SQLite's own
// per-connection mutex is therefore switched off.
//
// Errors become one clear line naming the file: a damaged file or one that is
// not a database says so, and IsDamaged() lets the caller drop a connection
// that met such a file so that the next call looks at the file afresh.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace userstore::sql {

// SQLite result codes used by callers (mirroring sqlite3.h).
inline constexpr int kRow = 100;
inline constexpr int kDone = 101;

bool IsDamaged(const kel::Status& st);

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }
  // Bound text must stay alive until the statement is reset.
  void BindText(int index, std::string_view text);
  void BindInt(int index, int64_t value);
  // kRow, kDone or an SQLite error code.
  int Step();
  std::string_view ColumnText(int index);
  int64_t ColumnInt(int index);
  // Ready for the next use, bindings cleared.
  void Reset();
  void Finalize();
  // Forgets the statement without finalizing it (see Database::Abandon).
  void Abandon() { stmt_ = nullptr; }

 private:
  friend class Database;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends.
class StatementUse {
 public:
  explicit StatementUse(Statement& stmt) : stmt_(stmt) {}
  ~StatementUse() { stmt_.Reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  Statement& stmt_;
};

class Database {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  static kel::Status Open(const std::string& path, std::unique_ptr<Database>* out);

  kel::Status Exec(const char* sql);
  kel::Status Prepare(std::string_view sql, Statement* out);
  // The line for a failed step of `doing` with SQLite code rc.
  kel::Status Error(std::string_view doing, int rc) const;
  int64_t Changes() const;

  const std::string& path() const { return path_; }
  // A connection inherited through fork() must not be closed by the child
  // (SQLite forbids using it there): forget the handle instead. Statements
  // of this connection must be abandoned first.
  void Abandon() { db_ = nullptr; }
  pid_t owner_pid() const { return pid_; }

 private:
  Database() = default;
  sqlite3* db_ = nullptr;
  std::string path_;
  pid_t pid_ = 0;
};

}  // namespace userstore::sql
