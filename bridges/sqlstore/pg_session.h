// One libpq connection whose every step has a deadline.
//
// Connecting and running a prepared statement use libpq's non-blocking
// calls and poll() on its socket, so a database that is down, unreachable or
// hung costs at most the time left to the deadline; then the connection is
// closed (a half-finished exchange leaves it unusable) and the caller hears
// why. Used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridges/sqlstore/conninfo.h"
#include "platform/status.h"

struct pg_conn;
struct pg_result;

namespace kel::sqlstore {

using Deadline = std::chrono::steady_clock::time_point;

// Owns one result.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* r) : r_(r) {}
  PgResult(PgResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  PgResult& operator=(PgResult&& o) noexcept;
  ~PgResult();

  int rows() const;
  std::string text(int row, int column) const;
  // A bytea column's octets.
  std::string bytes(int row, int column) const;

 private:
  pg_result* r_ = nullptr;
};

class PgSession {
 public:
  PgSession() = default;
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  Status Connect(const ConnectParams& params, Deadline deadline);
  bool connected() const { return conn_ != nullptr; }
  void Close();

  // A plain command (schema, settings): no parameters, no rows wanted.
  Status Command(const std::string& sql, Deadline deadline);
  Status Prepare(const std::string& name, const std::string& sql, int params, Deadline deadline);
  // Parameters flagged binary are sent as raw octets (bytea), the others
  // as text; results come as text (bytea as "\x" + hex, see HexBytes()).
  struct Param {
    std::string value;
    bool binary = true;
  };
  Status RunPrepared(const std::string& name, const std::vector<Param>& params, Deadline deadline,
                     PgResult* out);

 private:
  Status WaitFor(bool write, Deadline deadline, const char* doing);
  Status Flush(Deadline deadline);
  Status Collect(Deadline deadline, PgResult* out, const char* doing);
  Status Failed(const char* doing, const std::string& why);

  pg_conn* conn_ = nullptr;
};

}  // namespace kel::sqlstore
