// Pooled connections to MSGID.DB, the message-id and MMS notification file
// in the private data directory.
//
// Each connection has its statements prepared once; a Lease takes one from
// the pool (opening a new one when none is idle) for the length of one call
// and gives it back afterwards. A connection that met a damaged file is not
// given back, so the next call opens the file afresh: it reports the problem
// again or, once the file has been replaced, works again. Connections made
// before a fork (in the child) or a test reset are never reused.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/status.h"
#include "userstore/sqlite_db.h"

namespace userstore::msgid {

struct Connection {
  std::unique_ptr<sql::Database> db;
  // Declared after db: destroyed (finalized) before it is closed.
  sql::Statement add_id, get_id, purge_ids, add_note, find_note, purge_notes;
  sql::Statement add_pending, list_pending, drop_pending, count_pending;
  sql::Statement get_status, purge_status;  // status_store.h
  sql::Statement add_pending_status, list_pending_status, drop_pending_status;
  sql::Statement load_status, insert_status, set_status, set_status_all;  // merged in memory
  sql::Statement begin_write, commit;  // prepared once: a batch of status changes is frequent
  uint64_t generation = 0;

  kel::Status Prepare();
  // Lets go of a connection; one inherited through fork() is only forgotten.
  static void Drop(std::unique_ptr<Connection> c);
};

class Lease {
 public:
  Lease();
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Why no connection could be had; check before using the lease.
  const kel::Status& status() const { return status_; }
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  // Turns a failed step into its error line; a damaged file drops the connection.
  kel::Status Fail(std::string_view doing, int rc);

 private:
  kel::Status status_;
  std::unique_ptr<Connection> conn_;
  bool broken_ = false;
};

// Closes the idle connections.
void ResetPool();

// The retention of every record of MSGID.DB in milliseconds, and the wall
// clock in milliseconds.
int64_t RetainMs();
int64_t NowMs();
// Deletes expired records of every table when the hourly turn has come;
// called after a write.
void PurgeIfDue(Lease& lease, int64_t now_ms);

}  // namespace userstore::msgid
